// Creating tables: from FieldSpec/TagSpec arrays (vexaCreate) or from their textual
// definitions (vexaCreateDBF).
//
// CREATE request data:
//   0            16  alias, NUL-padded
//  16             4  field count n, little-endian
//  20             4  tag count m, little-endian
//  24          19·n  FieldSpec records (name[16], type, length, decimals)
//  24 + 19·n  510·m  TagSpec records (name[16], expr[246], filter[246], unique, descending)
// The reply carries the table handle in Command, the record length in Parm1 and the
// field list as the server built it (lengths and offsets as the engine fixed them).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/vexaerr.h"
#include "client/handles.h"
#include "client/transport.h"
#include "util/memory.h"
#include "util/words.h"

using namespace vexa_client;

namespace {

constexpr int32_t MAX_CREATE_DATA = 4096;

// Records up to the first one whose name (its first bytes) is empty.
int32_t count_named(size_t stride, const void* records) {
  if (!records) return 0;
  int32_t n = 0;
  for (const char* p = static_cast<const char*>(records); p[0] != '\0'; p += stride) n++;
  return n;
}

// The n-th definition of a ';'-separated list as written: a ';' inside double quotes
// does not split, and the quotes stay (they delimit string constants in expressions).
std::string definition(const char* text, int n) {
  int pos = wordpos(n, text, ";");
  if (pos < 0) return {};
  std::string out;
  bool quoted = false;
  for (const char* p = text + pos; *p && (quoted || *p != ';'); ++p) {
    if (*p == '"') quoted = !quoted;
    out += *p;
  }
  return out;
}

std::string trimmed(std::string s) {
  trim(s.data());
  s.resize(std::strlen(s.c_str()));
  return s;
}

// The parts of a definition between ':' by position (an empty part keeps its place); a
// ':' inside double quotes does not split.
std::vector<std::string> split_parts(const std::string& inner) {
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (char c : inner) {
    if (c == '"') quoted = !quoted;
    if (c == ':' && !quoted)
      parts.emplace_back();
    else
      parts.back() += c;
  }
  for (auto& part : parts) part = trimmed(part);
  return parts;
}

// A decimal count from a definition: `fallback` when empty, -1 when not a number.
long parse_count(const std::string& text, long fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  return (*end == '\0' && v >= 0) ? v : -1;
}

// Fails a textual definition: -410 for an unusable text, -1012 for a value the request
// cannot carry (lengths above 255, names and expressions longer than their slots).
bool refuse(int32_t code) {
  vexa_errno = code;
  return false;
}

// NAME(T:LEN:DEC) into a FieldSpec.
bool parse_field(const std::string& def, FieldSpec* f) {
  size_t open = def.find('(');
  std::string name = trimmed(def.substr(0, open));
  if (name.empty()) return refuse(ERR_EXPR_INCOMPLETE);
  if (name.size() > 15) return refuse(ERR_BAD_PARAMETERS);
  std::memset(f, 0, sizeof *f);
  std::memcpy(f->name, name.data(), name.size());
  f->type = 'N';
  long length = 10, decimals = 0;
  if (open != std::string::npos) {
    size_t close = def.find(')', open);
    std::string inner =
        def.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    std::vector<std::string> parts = split_parts(inner);
    if (!parts[0].empty())
      f->type = static_cast<char>(std::toupper(static_cast<unsigned char>(parts[0][0])));
    length = parse_count(parts.size() > 1 ? parts[1] : std::string(), 10);
    decimals = parse_count(parts.size() > 2 ? parts[2] : std::string(), 0);
  }
  if (length < 0 || decimals < 0) return refuse(ERR_EXPR_INCOMPLETE);
  if (length > 255 || decimals > 255) return refuse(ERR_BAD_PARAMETERS);
  f->length = static_cast<uint8_t>(length);
  f->decimals = static_cast<uint8_t>(decimals);
  return true;
}

bool put_text(char* slot, size_t size, const std::string& text) {
  if (text.size() >= size) return refuse(ERR_BAD_PARAMETERS);
  std::memcpy(slot, text.data(), text.size());
  return true;
}

// TAG(EXPR:FILTER:UNIQUE:DESCENDING) into a TagSpec.
bool parse_tag(const std::string& def, TagSpec* t) {
  size_t open = def.find('(');
  if (open == std::string::npos) return refuse(ERR_EXPR_INCOMPLETE);
  std::string name = trimmed(def.substr(0, open));
  if (name.empty()) return refuse(ERR_EXPR_INCOMPLETE);
  std::string inner = def.substr(open + 1);
  if (!inner.empty() && inner.back() == ')') inner.pop_back();
  std::memset(t, 0, sizeof *t);
  std::vector<std::string> parts = split_parts(inner);
  const std::string& expr = parts[0];
  if (expr.empty()) return refuse(ERR_EXPR_INCOMPLETE);
  if (!put_text(t->name, sizeof t->name, name) || !put_text(t->expr, sizeof t->expr, expr))
    return false;
  if (parts.size() > 1 && !put_text(t->filter, sizeof t->filter, parts[1])) return false;
  t->unique = (parts.size() > 2 && !parts[2].empty()) ? 1 : 0;
  t->descending = (parts.size() > 3 && !parts[3].empty()) ? 1 : 0;
  return true;
}

// Splits definitions at ';' and parses each; the array ends with a zeroed record.
template <typename Spec, typename Parse>
bool parse_definitions(const char* text, std::vector<Spec>* out, Parse parse) {
  int n = wordcnt(text, ";");
  for (int i = 1; i <= n; i++) {
    Spec record;
    if (!parse(definition(text, i), &record)) return false;
    out->push_back(record);
  }
  out->push_back(Spec{});
  return true;
}

}  // namespace

extern "C" {

ClientTable* vexaCreate(int socket, const char* name, const FieldSpec* fields,
                        const TagSpec* tags) {
  vexa_errno = 0;
  vexa_procedure = 0;
  if (!fields || !name || !*name) {
    vexa_errno = ERR_PARAMETER;
    return nullptr;
  }
  if (!name_fits(name)) return nullptr;
  if (!begin_call(socket)) return nullptr;
  int32_t nfields = count_named(sizeof(FieldSpec), fields);
  int32_t ntags = count_named(sizeof(TagSpec), tags);
  int64_t length = CREATE_SPECS_OFFSET + static_cast<int64_t>(sizeof(FieldSpec)) * nfields +
                   static_cast<int64_t>(sizeof(TagSpec)) * ntags;
  if (length > MAX_CREATE_DATA) {
    vexa_errno = ERR_PACKET_TOO_BIG;
    return nullptr;
  }
  TagName alias(name);
  std::vector<unsigned char> data(static_cast<size_t>(length), 0);
  std::memcpy(data.data() + CREATE_ALIAS_OFFSET, alias.text, sizeof alias.text);
  put_le32(data.data() + CREATE_FIELDS_COUNT_OFFSET, nfields);
  put_le32(data.data() + CREATE_TAGS_COUNT_OFFSET, ntags);
  unsigned char* p = data.data() + CREATE_SPECS_OFFSET;
  if (nfields) std::memcpy(p, fields, sizeof(FieldSpec) * nfields);
  if (ntags) std::memcpy(p + sizeof(FieldSpec) * nfields, tags, sizeof(TagSpec) * ntags);
  clear_header();
  pkt.h.Command = CMD_CREATE;
  set_data(data.data(), static_cast<int32_t>(length));
  if (!transact(socket) || reply_failed()) return nullptr;
  ClientTable* t = new_handle(socket, pkt.h.Command, pkt.h.Parm1, alias.text);
  if (!t) return nullptr;
  // The engine may change a field (D is 8 bytes, L 1, M 10), so the server's field list
  // is the truth; a reply without one cannot be used.
  if (pkt.h.PktLen / 28 != nfields || !load_fields(t, pkt.data, pkt.h.PktLen)) {
    if (vexa_errno == 0) vexa_errno = ERR_INFO;
    free_handle(t);
    return nullptr;
  }
  if (ntags) {
    t->taginfo = static_cast<TagSpec*>(vexaAlloc(sizeof(TagSpec) * (ntags + 1)));
    if (t->taginfo) {
      std::memcpy(t->taginfo, tags, sizeof(TagSpec) * ntags);
      t->ntags = ntags;
    }
  }
  list_add(&dbs, t);
  return t;
}

ClientTable* vexaCreateDBF(int socket, const char* name, const char* field_definitions,
                           const char* tag_definitions) {
  vexa_errno = 0;
  vexa_procedure = 0;
  if (!field_definitions || wordcnt(field_definitions, ";") == 0) {
    vexa_errno = ERR_PARAMETER;
    return nullptr;
  }
  std::vector<FieldSpec> fields;
  if (!parse_definitions(field_definitions, &fields, parse_field)) return nullptr;
  std::vector<TagSpec> tags;
  bool with_tags = tag_definitions && wordcnt(tag_definitions, ";") > 0;
  if (with_tags && !parse_definitions(tag_definitions, &tags, parse_tag)) return nullptr;
  return vexaCreate(socket, name, fields.data(), with_tags ? tags.data() : nullptr);
}

}  // extern "C"
