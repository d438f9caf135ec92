// Record operations and navigation of a Table: moves, reads, appends, writes,
// deletes and recalls, counts, flush and commit. With a tag selected,
// navigation follows the tag through the index hooks (engine/index_hooks.h).
#pragma once

#include <cstdint>

#include "engine/table.h"

int32_t table_recno(const Table* table);
int table_eof(const Table* table);
int table_deleted(const Table* table);
void table_delete(Table* table);
void table_recall(Table* table);
void table_blank(Table* table);
int32_t table_reccount(Table* table);
// Whether record n exists: a record number this process has seen the table reach needs no
// look at the file (a table shared with others only grows; ZAP and PACK need it
// exclusively); a larger one is checked against the record count.
int table_has_record(Table* table, int32_t n);
int table_read_record(Table* table, int32_t n);
int table_load_old(Table* table, int32_t n);
// Makes sure old_record holds record recno's disk image read under its lock
// (memo block numbers then come from the disk).
int table_keep_old(Table* table);

int table_goto(Table* table, int32_t n);
int table_top(Table* table);
int table_bottom(Table* table);
int table_go_end(Table* table);
int table_skip(Table* table, int32_t n);
int table_seek(Table* table, const char* key, int32_t length);
int table_seek_string(Table* table, const char* key);
double table_position(Table* table);
int table_position_set(Table* table, double fraction);

// 0 when `image` may be written as record n (n < 1: a new record): its deletion byte and
// field values pass the record codec's checks (dbf_format.h dbf_check_record), a value
// left as record n holds it on disk passing as it is. Otherwise the refusal's code (-245
// deletion byte, -246 field value), with `field` (when given) the offending field's name
// or "". Records nothing.
int32_t table_check_record(Table* table, const char* image, int32_t n, const char** field);

int table_begin_append(Table* table, int carry_memo);
int table_append(Table* table);
int table_write_pending(Table* table, int release);
int table_write_record(Table* table, int32_t n);
int table_update_keys(Table* table, int32_t n);
// Sets aside the space that `appends` new records and the key changes of `keyed` record
// writes may take, in the data file and every index file, so that a full disk is found
// before any of the writes is made (the caller holds the table whole, so nobody else
// takes the space meanwhile). 0, -1 with ERR_WRITE recorded (a full disk) or with
// ERR_TABLE_FULL (the appends would pass the last record number), or the condition of an
// index lock that was not granted.
int table_reserve_writes(Table* table, int32_t appends, int32_t keyed);
int table_flush(Table* table);
int table_commit_data(Table* table);
int table_commit(Table* table);
