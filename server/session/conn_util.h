// Small routines that a connection process uses around its requests.
#pragma once

#include <sys/types.h>

struct Request;

struct Table;

// Forces a file's data to disk (fdatasync) when use_fsync is on.
void sync_file(int fd);
// The alias's table handle and its data-file path in `path_out` (at least 124 bytes; the
// alias itself when unknown). 0 with Parm1 -1024 in the reply when the alias is unknown.
int get_alias(Request& rq, const char* alias, char* path_out);
// Moves a file, replacing the destination: a rename, or across file systems a synced copy
// under a temporary name beside the destination ("<destination>.copy<pid>", locked while
// it is written), renamed over it, and the source removed (the destination's name never
// stands for a part of the copy; engine/table_swap.h's file_move). 0, or -1 when the
// source does not exist or the move failed.
int move_file(const char* source, const char* destination);
// True while the process exists and has not ended (a zombie, or one whose /proc entry is
// already gone while it is reaped, counts as ended), whoever owns it (EPERM counts as alive).
bool process_running(pid_t pid);
// The number of tags of an open table over all its index files (0 for no table).
int count_tags(Table* table);
// Writes back every index file of the table (fsync'ed with use_fsync); a failing file
// does not stop the others. Nothing for no table.
void index_flush(Table* table);
