// Byte codec of the .dbf header and field descriptors (see dbf_format.cpp).
#pragma once

#include <climits>
#include <cstdint>

#include "engine/table.h"

constexpr int DBF_HEADER_SIZE = 32;
constexpr int DBF_DESCRIPTOR_SIZE = 32;
constexpr int DBF_FIELD_NAME_SIZE = 11;  // descriptor bytes 0-10: the name, NUL-padded
constexpr uint8_t DBF_HEADER_END = 0x0D;
constexpr uint8_t DBF_FILE_END = 0x1A;
constexpr uint8_t DBF_VERSION_PLAIN = 0x03;
constexpr uint8_t DBF_VERSION_MEMO = 0xF5;
constexpr int DBF_PRODUCTION_OFFSET = 28;
// The most records a table holds: record numbers are signed 32-bit, and the position
// after the last record (count + 1) must still be one. A longer file counts this many,
// and an APPEND to a table that has them is refused.
constexpr int32_t DBF_MAX_RECORDS = INT32_MAX - 1;

struct DbfHeader {
  uint8_t version;
  uint8_t update_date[3];
  uint32_t count;
  uint16_t header_length;
  uint16_t record_length;
  uint8_t flags;  // byte 28
};

void dbf_decode_header(const uint8_t* bytes, DbfHeader* header);
void dbf_encode_header(const DbfHeader& header, uint8_t* bytes);
// Writes bytes 0-9 (version, date, count, header length) into `bytes`.
void dbf_encode_header_prefix(const DbfHeader& header, uint8_t* bytes);

// The stored length of a field of the type (fixed types ignore the given length).
int32_t dbf_field_length(char type, int32_t length);
// 0, or -220 for a type letter or length the engine cannot store and read back.
int dbf_check_field_def(const FieldDef& def);
// Whether a field name follows the dBASE rule: an ASCII letter, then letters, digits and
// '_', at most 10 characters (trailing blanks are not part of the name).
bool dbf_field_name_ok(const char* name);
void dbf_encode_field(const FieldDef& def, uint8_t* bytes);
// 0 when the record image may be written: a deletion byte ' ' or '*', and each field a
// value its type allows (util/field_type.h). With `old` (the record's image on disk), a
// byte range equal to the old one passes as it is: a record that another writer filled
// stays writable. Otherwise -245 or -246, `*bad` the offending field (null for the
// deletion byte).
int dbf_check_record(const Table* table, const char* image, const char* old, const FieldDesc** bad);
// Fills name, type, length and decimals; 0, or -1 for a descriptor that breaks
// the rules of its type (fixed lengths of D, L, M, G, B; lengths at least 1).
int dbf_decode_field(const uint8_t* bytes, FieldDesc* field);
