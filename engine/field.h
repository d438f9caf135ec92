// Field access on a table's record buffer and memo values in memory.
#pragma once

#include <cstdint>

#include "engine/table.h"

int32_t field_number(Table* table, const char* name);
FieldDesc* field_by_name(Table* table, const char* name);
FieldDesc* field_by_number(Table* table, int32_t n);
int32_t field_length(const FieldDesc* field);

char* field_ptr(const FieldDesc* field);
char* field_ptr_write(FieldDesc* field);
void field_assign(FieldDesc* field, const char* text, int32_t length);
void field_assign_str(FieldDesc* field, const char* text);
int32_t field_copy_out(const FieldDesc* field, char* buffer, int32_t size);
// The field's bytes NUL-terminated in the settings' field_text_buffer (valid
// until the next call); null while an error is pending or on allocation failure.
const char* field_text(FieldDesc* field);

double field_get_double(const FieldDesc* field);
void field_put_double(FieldDesc* field, double value);
int32_t field_get_long(const FieldDesc* field);
void field_put_long(FieldDesc* field, int32_t value);
void field_copy(FieldDesc* destination, const FieldDesc* source);

int memo_assign(FieldDesc* field, const char* text, int32_t length);
// memo_assign, and the write of the value takes the blocks from `block` on: the place
// another memo file gave the same value (a replica's copy of its primary's write). The
// write refuses (ERR_MEMO_PLACE, nothing written) blocks that may hold another value: they
// must be the record's own, whose entry the value fits, or lie at the end of the allocated
// blocks (from the next free block on, or the last ones before it that the value fills
// exactly: an allocation of the value whose writer ended before its record was written).
int memo_assign_at(FieldDesc* field, const char* text, int32_t length, int32_t block);
// The memo block number the current record's memo field holds (0: no value).
int32_t memo_block(const FieldDesc* field);
int32_t memo_length(FieldDesc* field);
const char* memo_value(FieldDesc* field);
int memo_reserve(FieldDesc* field, int32_t length);
int memo_load(FieldDesc* field);
// Reads the current record's memo value straight into `buffer` (`capacity` bytes) when it
// fits, the field keeping no copy: a large value costs one buffer, the caller's. `*length`
// gets the value's length either way. 0 read, 1 longer than `capacity` (nothing read), or
// the negative error.
int memo_read_into(FieldDesc* field, char* buffer, int32_t capacity, int32_t* length);
int memo_reload(FieldDesc* field);
void memo_reset(FieldDesc* field);
void memo_free(FieldDesc* field);
int memo_save(FieldDesc* field);
int memo_flush(FieldDesc* field);
// True for field types whose value lives in the memo file (M, G, B).
bool field_is_memo_type(int32_t type);
