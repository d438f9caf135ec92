// The table requests of a connection: open, close and table information; navigation and
// search; writes, record locks and memos. Every handler works on its request (the packet
// holds the reply when it returns) and the connection state (conn) and returns the
// dispatch result: 0 when the caller writes the packet as the reply, anything else when
// no reply is to be written. The table handle in Parm1 has already been checked by the
// request check of the frame.
#pragma once

#include <cstdint>

struct Request;

struct Table;

// ---- open, close and table information ---------------------------------------------------
int open_request(Request& rq);          // 2, 102
int close_request(Request& rq);         // 533
int close_all_request(Request& rq);     // 534
int tag_list_request(Request& rq);      // 18
int field_list_request(Request& rq);    // 53
int alias_list_request(Request& rq);    // 35
int record_count_request(Request& rq);  // 38
int set_filter_request(Request& rq);    // 60
int flush_request(Request& rq);         // 531

// Closes handle h of the connection: the table, its filter, read-only flag, session entry
// and open-mode byte; `release_locks` also clears its entries in the shared lock table.
void close_handle(int h, int release_locks);

// Makes the packet data the field list of `table` (FieldListEntry x fields), PktLen set.
void append_stru(Request& rq, Table* table, int handle);
// Makes the packet data the tag list of `table` (TagSpec x tags); Parm2 the tag count.
void append_tag(Request& rq, Table* table);

// ---- navigation and search ---------------------------------------------------------------
int top_request(Request& rq);           // 30
int bottom_request(Request& rq);        // 31
int goto_request(Request& rq);          // 5
int skip_request(Request& rq);          // 8
int seek_request(Request& rq);          // 4, 104
int getposition_request(Request& rq);   // 48
int setposition_request(Request& rq);   // 49
int locate_first_request(Request& rq);  // 57
int locate_next_request(Request& rq);   // 58

// The condition search behind LOCATE (also used by the in-process API): on handle h with
// the tag `tag_name` (may be empty), compile `for_cond` and, when not empty, `while_cond`;
// with `from_top`, seek `start_key` in the tag (or go to the top), else start at the
// current record; walk forward until the for condition holds. Returns 0 with the table on
// the found record, or a negative ErrorCode (-410 for a condition that does not compile,
// -105 when the while condition ends the walk, -103 at the end of the table).
int32_t locate_search(int h, const char* tag_name, const char* start_key, const char* while_cond,
                      const char* for_cond, int from_top);

// ---- writes, record locks and memos ------------------------------------------------------
int append_request(Request& rq);  // 6, 106
int update_request(Request& rq);  // 7, 107
int delete_request(Request& rq);  // 16, 116
int recall_request(Request& rq);  // 17, 117
int lock_request(Request& rq);    // 9
// The handle whose row of the shared lock table holds the locks of the table of `handle`:
// the lowest-numbered alias naming the same file, as found when the table was opened (a
// table is its file), else `handle` itself. Every lock function goes through it.
int lock_row_of(int handle);
// Takes the whole-file lock of the table of `handle` through `take` (table_lock_all,
// table_lock_file) with the connection's wait mark on the table while it waits, so that
// new record locks of other connections hold back. The result of `take`.
int lock_whole_table(int handle, Table* table, int (*take)(Table*));
// LOCK -1: the whole table (table_lock_all) as lock_whole_table takes it, but never while
// another connection's commit guard is on the table (a commit between its log sync and
// its writes, or one the master is finishing): then it is given back and tried again
// within the connection's lock wait. 0 or the engine's result (ENG_LOCKED when busy).
int lock_table_for_client(int handle, Table* table);
int unlock_request(Request& rq);      // 529
int unlock_all_request(Request& rq);  // 532
int setmemo_request(Request& rq);     // 51
int getmemo_request(Request& rq);     // 52
int zap_request(Request& rq);         // 537

// ---- where the rules plug in (they live in the script library above) --------------------
// Each pointer is null until the rules module installs it; null means "not there".
//
// check_rules_hook (handle, kind): the table's rules, kind -command before a write (deny
// rules: non-zero refuses it) and +command after it (after-rules).
extern int (*check_rules_hook)(Request& rq, int handle, int kind);
// bind_rules_hook (alias, handle): gives the rules of the table `alias` the handle after
// OPEN; returns how many rules were bound (kept as the handle's rule count).
extern int (*bind_rules_hook)(const char* alias, int handle);
