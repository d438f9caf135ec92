/* proto/protocol.h compiles as C and its codecs give the documented wire bytes. */
#include "proto/protocol.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  PacketHeader h;
  unsigned char wire[PKT_HEADER_SIZE];
  memset(&h, 0, sizeof h);
  h.PktLen = 0x01020304;
  h.Command = CMD_ZAP;
  h.Parm1 = -2;
  header_set_tag(&h, "alias");
  header_to_wire(&h, wire);
  if (wire[0] != 1 || wire[3] != 4 || wire[10] != 0x02 || wire[11] != 0x19 || wire[12] != 0xFF ||
      wire[15] != 0xFE || memcmp(wire + 24, "alias", 6) != 0) {
    puts("header bytes differ");
    return 1;
  }
  PacketHeader back;
  header_from_wire(wire, &back);
  if (memcmp(&h, &back, sizeof h) != 0) {
    puts("header round trip differs");
    return 1;
  }
  /* The command registry's accessors are C too. */
  if (strcmp(command_name(CMD_RECORD_COUNT), "RECCOUNT") != 0 || command_name(3) != NULL ||
      !command_names_table(CMD_SKIP) ||
      command_flags(CMD_EVENT) != (COMMAND_INTERNAL | COMMAND_NO_REPLY)) {
    puts("command registry differs");
    return 1;
  }
  return 0;
}
