/* Gives S-Lang's string tables (slstring.o's zero-filled data: the string hash table and
   the string cache, about 1.1 MB) a 2 MiB-aligned section of their own, padded to 2 MiB,
   so that the gateway can ask for one huge page for them (populate_zero_data in
   cgi_main.cpp). The segment's alignment makes the kernel load the program at a 2 MiB
   boundary, so the section stays aligned in memory. Added after .bss: nothing else moves. */
SECTIONS
{
  .vexa_strings (NOLOAD) : ALIGN(0x200000)
  {
    vexa_strings_start = .;
    *libslang.a:slstring.o(.bss .bss.* COMMON)
    vexa_strings_used = .;
    . = ALIGN(0x200000);
    vexa_strings_end = .;
  }
}
INSERT AFTER .bss;
