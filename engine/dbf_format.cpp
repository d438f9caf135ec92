// The .dbf file layout (all integers little-endian).
//
// Header, 32 bytes:
//   0   1  version: 0x03 plain, 0xF5 with memo fields (bit 7: a memo file exists)
//   1   3  date of last update: year - 1900, month, day
//   4   4  record count (unsigned)
//   8   2  header length: 32 * fields + 33 (records start here)
//   10  2  record length: 1 + sum of field lengths
//   12 16  zero
//   28  1  flags: 0x01 production index (.cdx of the same name); other bits ignored
//   29  3  zero
// Then one 32-byte descriptor per field, then 0x0D; the records; 0x1A at the end.
//
// Field descriptor, 32 bytes:
//   0  11  name, up to 10 ASCII characters upper case, NUL-padded
//   11  1  type letter
//   12  4  zero
//   16  1  length (type C: low byte of the length)
//   17  1  decimals for N and F; type C: high byte of the length; else 0
//   18 14  zero
//
// A record is one deletion byte (' ' present, '*' deleted) and the fields, each the text
// its type allows (util/field_type.h); dbf_check_record holds every writer to that.
#include "engine/dbf_format.h"
#include "engine/table_impl.h"
#include "util/byteorder.h"
#include "util/field_type.h"

#include <cstring>

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

void dbf_decode_header(const uint8_t* bytes, DbfHeader* header) {
  header->version = bytes[0];
  std::memcpy(header->update_date, bytes + 1, 3);
  header->count = get_le32(bytes + 4);
  header->header_length = get_le16(bytes + 8);
  header->record_length = get_le16(bytes + 10);
  header->flags = bytes[DBF_PRODUCTION_OFFSET];
}

void dbf_encode_header_prefix(const DbfHeader& header, uint8_t* bytes) {
  bytes[0] = header.version;
  std::memcpy(bytes + 1, header.update_date, 3);
  put_le32(bytes + 4, header.count);
  put_le16(bytes + 8, header.header_length);
}

void dbf_encode_header(const DbfHeader& header, uint8_t* bytes) {
  std::memset(bytes, 0, DBF_HEADER_SIZE);
  dbf_encode_header_prefix(header, bytes);
  put_le16(bytes + 10, header.record_length);
  bytes[DBF_PRODUCTION_OFFSET] = header.flags;
}

int32_t dbf_field_length(char type, int32_t length) { return field_type_length(type, length); }

int dbf_check_field_def(const FieldDef& def) {
  const FieldTypeInfo* type = field_type_info(def.type);
  if (type == nullptr) return ERR_FIELD_TYPE;
  if (type->fixed_length) return 0;  // whatever length the caller gave, the type decides it
  if (def.length < 1 || def.length > type->max_length) return ERR_FIELD_TYPE;
  if (!type->decimals) return 0;
  return def.decimals >= 0 && (def.decimals == 0 || def.decimals < def.length) ? 0 : ERR_FIELD_TYPE;
}

bool dbf_field_name_ok(const char* name) {
  if (name == nullptr) return false;
  size_t n = std::strlen(name);
  while (n > 0 && name[n - 1] == ' ') n--;
  if (n == 0 || n > 10) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(name[0])) return false;
  for (size_t i = 1; i < n; i++)
    if (!letter(name[i]) && !(name[i] >= '0' && name[i] <= '9') && name[i] != '_') return false;
  return true;
}

int dbf_check_record(const Table* t, const char* image, const char* old, const FieldDesc** bad) {
  *bad = nullptr;
  if (image[0] != ' ' && image[0] != '*' && !(old != nullptr && old[0] == image[0]))
    return ERR_DELETION_BYTE;
  for (int32_t i = 0; i < t->field_count; i++) {
    const FieldDesc* f = &t->fields[i];
    const char* value = image + f->offset;
    if (field_value_allowed(static_cast<char>(f->type), value, f->length)) continue;
    if (old != nullptr && std::memcmp(value, old + f->offset, static_cast<size_t>(f->length)) == 0)
      continue;
    *bad = f;
    return ERR_FIELD_VALUE;
  }
  return 0;
}

void dbf_encode_field(const FieldDef& def, uint8_t* bytes) {
  std::memset(bytes, 0, DBF_DESCRIPTOR_SIZE);
  size_t n = 0;
  while (n < 10 && def.name[n] != '\0') n++;
  while (n > 0 && def.name[n - 1] == ' ') n--;
  for (size_t i = 0; i < n; i++) bytes[i] = static_cast<uint8_t>(upper(def.name[i]));
  const char type = upper(def.type);
  bytes[11] = static_cast<uint8_t>(type);
  const int32_t length = dbf_field_length(type, def.length);
  const FieldTypeInfo* info = field_type_info(type);
  if (info == nullptr) return;  // an unknown letter keeps length and decimals zero
  bytes[16] = static_cast<uint8_t>(length & 0xFF);
  if (info->wide_length) bytes[17] = static_cast<uint8_t>((length >> 8) & 0xFF);
  if (info->decimals) bytes[17] = static_cast<uint8_t>(def.decimals);
}

int dbf_decode_field(const uint8_t* bytes, FieldDesc* field) {
  std::memset(field->name, 0, sizeof field->name);
  for (int i = 0; i < 10 && bytes[i] != 0; i++) field->name[i] = static_cast<char>(bytes[i]);
  const char type = upper(static_cast<char>(bytes[11]));
  field->type = static_cast<uint8_t>(type);
  field->decimals = 0;
  const FieldTypeInfo* info = field_type_info(type);
  if (info != nullptr && info->decimals) {
    field->length = bytes[16];
    field->decimals = bytes[17];
  } else if (info != nullptr && info->fixed_length) {
    field->length = bytes[16];
    if (field->length != info->fixed_length) return -1;
  } else {
    field->length = bytes[16] + 256 * bytes[17];  // C, and any letter no row describes
  }
  return field->length >= 1 ? 0 : -1;
}
