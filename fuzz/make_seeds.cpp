// Writes the seed corpora of the fuzz targets into <dir>/<target>/: tables, memo files and
// indexes as the engine writes them, and reply streams as the server frames them. Run by
// hand after a format change (fuzz/run.sh does not need it):
//
//   build-fuzz/fuzz/make_seeds fuzz/corpus
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cdx_index.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "fuzz/fuzz_common.h"
#include "proto/protocol.h"
#include "server/base/tts_log.h"

namespace {

// Set once by main from its only argument; every seed file goes under it.
std::string out_dir;

// Each target gets its own subdirectory, and mkdir's result is ignored, so a directory left from
// an earlier run is reused. An existing seed with the same name is overwritten.
void save(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = out_dir + "/" + target;
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

// Reads a whole file in binary mode. A file that does not open gives an empty string, so its
// length prefix in a table seed becomes 0.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Least-significant byte first, e.g. 0x01020304 gives the bytes 04 03 02 01. This is the length
// prefix of the table seeds.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

// Most-significant byte first, e.g. 300 gives 00 00 01 2C. The shift is done on the unsigned
// value, so a negative number keeps its two's-complement bytes.
std::string be32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++)
    s[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(v) >> (24 - 8 * i));
  return s;
}

// --- tables ---------------------------------------------------------------------------

void table_seed(EngineSettings* s, const std::string& name, const std::vector<FieldDef>& fields,
                const std::vector<TagDef>& tags,
                const std::vector<std::vector<const char*>>& rows) {
  // The table is built in the scratch directory with the engine's own writer, then copied into the
  // corpus as one input.
  const std::string base = fuzz::scratch_path(name.c_str());
  std::vector<FieldDef> defs = fields;
  // An all-null entry closes the field list, and another closes the tag list below.
  defs.push_back({nullptr, 0, 0, 0});
  std::vector<TagDef> tag_defs = tags;
  tag_defs.push_back({nullptr, nullptr, nullptr, 0, 0});
  // A table without tags is created with a null tag list rather than a list that holds only the
  // closing entry.
  Table* t = table_create(s, base.c_str(), defs.data(), tags.empty() ? nullptr : tag_defs.data());
  if (t == nullptr) std::abort();
  for (const auto& row : rows) {
    // Values are assigned in order from field 1. A memo field takes the value's strlen as its
    // length, so an empty string gives a memo of length 0. Fields beyond the row's values stay as
    // table_blank left them.
    table_begin_append(t, 0);
    table_blank(t);
    int32_t i = 1;
    for (const char* v : row) {
      FieldDesc* f = field_by_number(t, i++);
      if (f->memo != nullptr)
        memo_assign(f, v, static_cast<int32_t>(std::strlen(v)));
      else
        field_assign_str(f, v);
    }
    if (table_append(t) != 0) std::abort();
  }
  // The table is closed before its files are read back, so the copies hold everything written.
  table_close(t);
  const std::string dbf = slurp(base + ".dbf"), fpt = slurp(base + ".fpt"),
                    cdx = slurp(base + ".cdx");
  // Layout read by fuzz_table: le32 length of the .dbf, the .dbf, le32 length of the .fpt, the
  // .fpt, then the .cdx as the rest with no length.
  save("table", name,
       le32(static_cast<uint32_t>(dbf.size())) + dbf + le32(static_cast<uint32_t>(fpt.size())) +
           fpt + cdx);
}

// Three tables: "people" with character, numeric, date, logical and memo fields and three
// differently defined tags, "plain" with no tags, and "split" with 300 keys in one tag.
void tables() {
  EngineSettings s;
  settings_init(&s);
  index_module_install();
  // Row 4 has a date of blanks and row 2 an empty memo, so the seeds include empty values as the
  // engine stores them.
  table_seed(&s, "people",
             {{"NAME", 'C', 12, 0},
              {"AMT", 'N', 9, 2},
              {"BORN", 'D', 8, 0},
              {"OK", 'L', 1, 0},
              {"NOTE", 'M', 10, 0}},
             {{"NAME", "UPPER(NAME)", nullptr, 0, 0},
              {"BORN", "DTOS(BORN)+STR(AMT,9,2)", "OK", 0, 1},
              {"AMT", "AMT", "", 20, 0}},
             {{"Smith", "12.50", "19700101", "T", "a memo"},
              {"jones", "-3", "20011231", "F", ""},
              {"Brown", "99999.99", "19991231", "T", "a longer memo value that spans some bytes"},
              {"smith", "0", "        ", "F", "x"}});
  table_seed(&s, "plain", {{"CODE", 'C', 4, 0}, {"QTY", 'N', 5, 0}}, {},
             {{"A1", "1"}, {"B2", "22"}, {"C3", "333"}});
  std::vector<std::vector<const char*>> many;
  // Static storage keeps the 300 strings alive while `many` holds only pointers to them. It also
  // keeps the 2400 bytes off the stack.
  static char names[300][8];
  for (int i = 0; i < 300; i++) {
    // Because 7919 is prime, i*7919 mod 1000 differs for every i below 1000, so the keys are
    // distinct and arrive out of order. For example, i=1 gives "K00919" and i=2 gives "K00838".
    // Each key is 6 characters plus the NUL, within 8.
    std::snprintf(names[i], sizeof names[i], "K%05d", (i * 7919) % 1000);
    many.push_back({names[i]});
  }
  table_seed(&s, "split", {{"KEY", 'C', 6, 0}}, {{"KEY", "KEY", nullptr, 0, 0}}, many);
  // The error state is cleared before the settings are released.
  engine_set_error(&s, 0);
  settings_release(&s);
}

// --- expressions and patterns ---------------------------------------------------------

void texts() {
  // One expression per file, e0 to e22, as bare text without a terminating NUL.
  const char* exprs[] = {
      "NAME",
      "UPPER(NAME)+DTOS(BORN)",
      "AMT*2+RATE/3",
      "IIF(OK,NAME,\"none\")",
      "SUBSTR(NAME,2,3)",
      "STR(AMT,10,2)",
      "VAL(NAME)",
      "DTOC(BORN)",
      "CTOD(\"12/31/99\")",
      "DELETED() .OR. .NOT. OK",
      "RECNO()>1 .AND. AMT<>0",
      "\"abc\"$NAME",
      "LEFT(LONGTEXT,5)",
      "TRIM(NAME)-\"x\"",
      "DATE()-BORN",
      "YEAR(BORN)",
      "NOTE",
      "people.NAME",
      "people->AMT",
      "(((AMT)))",
      "-AMT",
      "STOD(\"20000229\")",
      "RECCOUNT()",
  };
  int i = 0;
  for (const char* e : exprs) save("expr", "e" + std::to_string(i++), e);
  // Each seed is laid out as fuzz_regex reads it: a flag byte, the pattern, a NUL, then the text.
  // The flag alternates 0 and 1, so odd seeds are case-insensitive. Bit 1 is never set, so the
  // large code buffer is always used.
  const char* patterns[] = {
      "\\.dbf$",   "^f",        "a\\{2,3\\}",           "[^a]", "\\(a*\\)b\\1", "\\Cabc",
      "a*a*a*a*b", "[a-z]+\\d", "\\(x\\)\\(y\\)\\2\\1", ".*=",  "a?b+c*",
  };
  i = 0;
  for (const char* p : patterns) {
    std::string seed(1, static_cast<char>(i % 2));
    seed += p;
    seed.push_back('\0');
    seed += "file.dbf aab XYZ abc 123 aaaa=b";
    save("regex", "p" + std::to_string(i++), seed);
  }
}

// --- configuration files and transaction logs ----------------------------------------

void configs() {
  // Three configuration texts. The last mixes spacing around "=", a quoted path with a space, a
  // CRLF line ending and a rule block.
  save("config", "sample",
       "# Sample configuration of vexad.\nlog_level = 1\nalias = people data/people.dbf\n"
       "access_allow = joe\ncreate_allow = joe\ntrust_allow = joe@localhost\n");
  save("config", "admin",
       "alias = people data/people.dbf\nalias = fresh data/fresh.dbf\n"
       "alias = ro data/ro.dbf\nread_only = ro, joe\ncreate_allow = joe\n"
       "drop_allow = joe\nexchange_allow = joe\naccess_allow = nobody\n"
       "trust_allow = nobody@127.0.0.1\n");
  save("config", "settings",
       "shadow = 1\nuse_fsync = 1\nreplica_close=1\nflush_count = 8\n"
       "schedule_interval = 0\ngroup_allow = 1\n"
       "replica_server = replica.example, 7000, 0.5\nevent ev\n"
       "procedure = p1, proc.sl\nprocedure p3 proc.sl\n"
       "alias t = \"my data/t.dbf\"\nopen_deny = t, @*.example\r\n"
       "after_update in t call p.sl {\nflush_count = 5\n}\naccess_allow=joe\n");
}

void logs() {
  // Builds one log record: the fixed header encoded by tts_encode into TTS_RECORD_SIZE bytes,
  // followed by the body. Length is taken from the body, so the header always matches what
  // follows. TableNo is always 1 and Time is fixed.
  auto record = [](int16_t mode, int16_t id, int32_t connection, int32_t pid, const char* alias,
                   int32_t command, int32_t recno, const std::string& body) {
    LogRecord r{};
    r.Mode = mode;
    r.ID = id;
    r.Connection = connection;
    r.Pid = pid;
    std::snprintf(r.Alias, sizeof r.Alias, "%s", alias);
    r.Command = command;
    r.Recno = recno;
    r.TableNo = 1;
    r.Length = static_cast<int32_t>(body.size());
    r.Time = 1700000000;
    unsigned char head[TTS_RECORD_SIZE];
    tts_encode(r, head);
    return std::string(reinterpret_cast<char*>(head), sizeof head) + body;
  };
  const std::string header(TTS_HEADER_SIZE, '\0');
  const std::string image = " SMITH        20";
  save("tts", "committed",
       header + record(1, 1, 4242, 4242, "people", 6, 0, image) +
           record(1, 1, 2, 4242, "people", 7, 2, image) +
           record(0, 2, 3, 4243, "people", 16, 1, ""));
  // The second record is cut to its first 30 bytes, so the log ends partway through a record.
  save("tts", "torn",
       header + record(2, 5, 9, 9, "events", 17, 3, "") +
           record(1, 5, 1, 9, "events", 7, 1, image).substr(0, 30));

  // Logs for the rollforward target's home (fuzz_home.h): "people" (NAME C20, AGE N3, NOTES M10).
  const std::string person = std::string(" ") + "ADAMS               " + " 44" + "          ";
  // Append, update of record 2, then delete and recall of record 3, all on the home's "people"
  // table.
  save("rollforward", "committed",
       header + record(1, 1, 4242, 4242, "people", CMD_APPEND, 0, person) +
           record(1, 1, 2, 4242, "people", CMD_UPDATE, 2, person) +
           record(1, 1, 2, 4242, "people", CMD_DELETE, 3, "") +
           record(1, 1, 2, 4242, "people", CMD_RECALL, 3, ""));
  // The final record is cut to 50 bytes, leaving a partial record at the end of the log.
  save("rollforward", "uncommitted",
       header + record(1, 3, 7, 4300, "people", CMD_UPDATE, 1, person) +
           record(2, 4, 4301, 4301, "other", CMD_RECALL, 2, "") +
           record(2, 4, 4301, 4301, "other", CMD_APPEND, 0, person).substr(0, 50));
  // The second record names an alias, "nosuch", that the home does not have.
  save("rollforward", "applied",
       header + record(0, 2, 4243, 4243, "people", CMD_APPEND, 4, person) +
           record(1, 2, 4243, 4243, "nosuch", CMD_UPDATE, 1, person));
}

// --- reply streams --------------------------------------------------------------------

std::string packet(int32_t command, int32_t parm1, int32_t parm2, int32_t recno, const char* tag,
                   const std::string& data) {
  // PktLen is taken from the data, so the header always announces exactly the bytes appended after
  // the PKT_HEADER_SIZE wire header.
  PacketHeader h{};
  h.PktLen = static_cast<int32_t>(data.size());
  h.Command = command;
  h.Parm1 = parm1;
  h.Parm2 = parm2;
  h.Recno = recno;
  header_set_tag(&h, tag);
  unsigned char wire[PKT_HEADER_SIZE];
  header_to_wire(&h, wire);
  return std::string(reinterpret_cast<char*>(wire), sizeof wire) + data;
}

// Builds a 28-byte entry. The name starts at byte 0, the big-endian length is at 16–17, the type
// at 19, the be32 offset at 20 and a be32 1 at 24. Byte 18 stays zero.
std::string field_entry(const char* name, uint16_t length, char type, int32_t offset) {
  std::string e(28, '\0');
  std::memcpy(e.data(), name, std::strlen(name));
  e[16] = static_cast<char>(length >> 8);
  e[17] = static_cast<char>(length);
  e[19] = type;
  e.replace(20, 4, be32(offset));
  e.replace(24, 4, be32(1));
  return e;
}

// Builds a 510-byte entry with the name at byte 0 and the key expression at byte 16. The CREATE
// request below uses the same layout.
std::string tag_entry(const char* name, const char* key) {
  std::string e(510, '\0');
  std::memcpy(e.data(), name, std::strlen(name));
  std::memcpy(e.data() + 16, key, std::strlen(key));
  return e;
}

// Builds a 16-byte name, the be32 record number, the be32 value length, then the value itself.
std::string result_item(const char* name, int32_t recno, const std::string& value) {
  std::string e(16, '\0');
  std::memcpy(e.data(), name, std::strlen(name));
  return e + be32(recno) + be32(static_cast<int32_t>(value.size())) + value;
}

void replies() {
  // A leading byte followed by NAME (10), AMT (6) and NOTE (10) gives 27 bytes. The field offsets
  // 1, 11 and 17 below are the running sums: 1+10 = 11 and 11+6 = 17.
  const int32_t reclen = 1 + 10 + 6 + 10;
  const std::string fields = field_entry("NAME", 10, 'C', 1) + field_entry("AMT", 6, 'N', 11) +
                             field_entry("NOTE", 10, 'M', 17);
  const std::string record = std::string(" Smith        12.5         1");
  // Parm2 is 3, matching the three field entries carried in the data.
  const std::string open = packet(1, reclen, 3, -1, "PEOPLE", fields);
  const std::string go = packet(0, reclen, 0, 1, "", record);
  const std::string tags =
      packet(CMD_TAG_LIST, 0, 2, 0, "", tag_entry("NAME", "UPPER(NAME)") + tag_entry("AMT", "AMT"));
  const std::string memo = packet(CMD_GETMEMO, 0, 0, 1, "NOTE", "memo text");
  const std::string call =
      packet(2, 0, 0, 0, "PROC", result_item("A", 1, "one") + result_item("B", 0, ""));
  const std::string aliases = packet(CMD_ALIAS_LIST, 0, 0, 0, "", " PEOPLE, _ORDERS, ");
  const std::string event = packet(CMD_EVENT, 0, 0, 0, "changed", "");
  const std::string error = packet(-1, -330, 0, 0, "", "");
  const std::string begin = packet(1, 0, 0, 0, "", "");
  const std::string zero = packet(0, 0, 0, 0, "", "");
  // One stream read by the reply target's calls, in order: open, records, tag list, memo,
  // procedure results, alias list and begin.
  save("reply", "session",
       open + go + go + tags + go + go + zero + zero + memo + go + call + aliases + begin + zero);
  // The same sequence with event packets and an error packet mixed in.
  save("reply", "events",
       event + open + event + go + error + go + tags + event + go + go + zero + zero + memo + go +
           call + aliases + begin + zero);
  save("reply", "errors", error + error + error + call + error + aliases);
  // A single reply carrying 602 result items, numbered 0 to 601, all with empty values.
  save("reply", "many_items", packet(602, 0, 0, 0, "PROC", [] {
         std::string items;
         for (int i = 0; i < 602; i++) items += result_item("I", i, "");
         return items;
       }()));
}

// Seeds for the dispatch target: request streams that each begin by opening "people".
void requests() {
  const std::string record = std::string(" ADAMS               50") + std::string(10, ' ');
  const std::string open = packet(CMD_OPEN, 0, 0, 0, "people", "");
  const std::string browse =
      open + packet(CMD_TOP, 1, 0, 0, "NAME", "") + packet(CMD_SKIP, 1, 1, 1, "NAME", "") +
      packet(CMD_SEEK, 1, 0, 0, "NAME", "JONES") + packet(CMD_GOTO, 1, 0, 2, "", "") +
      packet(CMD_BOTTOM, 1, 0, 0, "AGE", "") + packet(CMD_GETPOSITION, 1, 0, 2, "NAME", "") +
      packet(CMD_SETPOSITION, 1, 0, 50, "", "") + packet(CMD_TAG_LIST, 1, 0, 0, "", "") +
      packet(CMD_FIELD_LIST, 1, 0, 0, "", "") + packet(CMD_RECORD_COUNT, 1, 0, 0, "", "") +
      packet(CMD_ALIAS_LIST, 0, 0, 0, "", "");
  save("dispatch", "browse", browse);
  const std::string write =
      open + packet(CMD_APPEND, 1, 0, 0, "", record) + packet(CMD_UPDATE, 1, 0, 1, "", record) +
      packet(CMD_LOCK, 1, 0, 2, "", "") + packet(CMD_SETMEMO, 1, 0, 1, "NOTES", "new memo") +
      packet(CMD_GETMEMO, 1, 0, 1, "NOTES", "") + packet(CMD_DELETE, 1, 0, 2, "", "") +
      packet(CMD_RECALL, 1, 0, 2, "", "") + packet(CMD_UNLOCK_ALL, 1, 0, 0, "", "") +
      packet(CMD_SET_FILTER, 1, 0, 0, "", "AGE>25") +
      packet(CMD_LOCATE_FIRST, 1, 0, 0, "NAME", "B|.T.|AGE>0") +
      packet(CMD_LOCATE_NEXT, 1, 0, 0, "NAME", ".T.|.T.");
  save("dispatch", "write", write);
  const std::string tts =
      open + packet(CMD_BEGIN, 0, 0, 0, "", "") + packet(CMD_UPDATE, 1, 0, 1, "", record) +
      packet(CMD_SEEK, 1, 0, 0, "NAME", "ADAMS") + packet(CMD_COMMIT, 0, 0, 0, "", "") +
      packet(CMD_BEGIN, 0, 0, 0, "", "") + packet(CMD_ABORT, 0, 0, 0, "", "");
  save("dispatch", "transaction", tts);
  // A 24-byte head holds the alias at byte 0, the little-endian field count at 16 and the tag
  // count at 20. It is followed by 19-byte field specs with the name at 0, the type at 16 and the
  // length at 17, then a 510-byte tag spec.
  std::string create(24, '\0');
  std::memcpy(create.data(), "fresh", 5);
  create[16] = 2;  // two fields, little-endian
  create[20] = 1;  // one tag
  std::string f1(19, '\0'), f2(19, '\0'), tag(510, '\0');
  std::memcpy(f1.data(), "CODE", 4), f1[16] = 'C', f1[17] = 8;
  std::memcpy(f2.data(), "QTY", 3), f2[16] = 'N', f2[17] = 6, f2[18] = 2;
  std::memcpy(tag.data(), "CODE", 4), std::memcpy(tag.data() + 16, "UPPER(CODE)", 11);
  const std::string admin =
      packet(CMD_NEW_ALIAS, 0, 0, 0, "fresh", "data/fresh") +
      packet(CMD_CREATE, 0, 0, 0, "", create + f1 + f2 + tag) + packet(CMD_ZAP, 3, 0, 0, "", "") +
      packet(CMD_REINDEX, 0, 0, 0, "", "people@data/people.cdx") +
      packet(CMD_EXCHANGE, 0, 0, 0, "other", "data/people") +
      packet(CMD_DROP, 0, 0, 0, "other", "") + packet(CMD_CALL, 0, 0, 0, "nothing", "a b") +
      packet(CMD_REGISTER_EVENT, 0, 0, 0, "changed", "") +
      packet(CMD_RAISE_EVENT, 0, 0, 0, "changed", "data") + packet(CMD_ONOFF, 2, 1, 0, "", "");
  save("dispatch", "admin", admin);
}

// The naming target's inputs (fuzz_names.cpp): pairs of an operation byte (0 NEW_ALIAS,
// 1 EXCHANGE, 2 CREATE, 3 DROP, 4 OPEN, 5 CLOSE_ALL) and an alias number; NEW_ALIAS and
// EXCHANGE then a piece count and the pieces of the path.
void names() {
  // Trace of the first input: op 0 is NEW_ALIAS, alias 2 is "pp", and count byte 1 gives 1+1%6 = 2
  // pieces. Pieces 0 and 4 are "data/" and "People", giving "data/People".
  const unsigned char case_fold[] = {0, 2, 1, 0, 4,  // NEW_ALIAS pp data/People
                                     2, 2, 0,        // CREATE pp
                                     3, 2, 4, 0};    // DROP pp, OPEN people
  const unsigned char mixed[] = {0, 4, 1, 0, 8,      // NEW_ALIAS mixa data/MixA
                                 2, 4, 1, 2, 4, 0, 3, 4, 4, 4};
  // Trace of the first input: op 1 is EXCHANGE on alias 0, "people". Count byte 2 gives 3 pieces,
  // which are "../", "outside/" and "o".
  const unsigned char outside[] = {1, 0, 2, 1, 2,  16,      // EXCHANGE people ../outside/o
                                   1, 0, 2, 0, 3,  16,      // EXCHANGE people data/link/o
                                   0, 7, 3, 0, 1,  2,  16,  // NEW_ALIAS far data/../outside/o
                                   0, 6, 1, 0, 15, 2,  6,
                                   1, 3, 6};  // NEW_ALIAS lnk data/lnk, CREATE, DROP
  save("names", "case_fold",
       std::string(reinterpret_cast<const char*>(case_fold), sizeof case_fold));
  save("names", "mixed", std::string(reinterpret_cast<const char*>(mixed), sizeof mixed));
  save("names", "outside", std::string(reinterpret_cast<const char*>(outside), sizeof outside));
}

}  // namespace

// --- administration requests ----------------------------------------------------------

void http() {
  // The credentials of the user the http target sets up.
  const std::string auth = "Authorization: Basic ZnV6ejpmdXp6\r\n";  // fuzz:fuzz
  save("http", "index", "GET / HTTP/1.0\r\n" + auth + "User-Agent: seed\r\n\r\n");
  save("http", "page", "GET /index.html?x=1 HTTP/1.0\r\n" + auth + "\r\n");
  save("http", "head", "HEAD /vexa.gif HTTP/1.0\r\n" + auth + "\r\n");
  save("http", "log", "GET /cgi-bin/3 HTTP/1.0\r\n" + auth + "\r\n");
  // The 39 in Content-Length is exactly the body's length. The request carries an Origin of its
  // own, so with_site_headers passes it through unchanged. Its command 1010 starts with '1'
  // followed by a digit, so it is not the excluded command 1.
  save("http", "post",
       "POST /cgi-bin/1010 HTTP/1.0\r\n" + auth +
           "Origin: http://127.0.0.1:7980\r\nContent-Length: 39\r\n\r\n"
           "key=log_level&value=2&submit=Save+value");
  save("http", "unauthorised",
       "GET /index.html HTTP/1.0\r\nAuthorization: Basic Zm9vOmJhcg==\r\n\r\n");
  // The configuration forms (the target adds a same-site Origin): a rule, a number, a
  // removal, then the write.
  auto post = [&](const std::string& path, const std::string& body) {
    // These requests carry no Origin or Referer, so the target inserts its same-site Host and
    // Origin. Content-Length always follows the body.
    return "POST " + path + " HTTP/1.0\r\n" + auth +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  save("http", "rule",
       post("/9?e", "data0=people&data0=%7B+1+%3D%3D+0+%7D%0D%0Aaccess_allow+%3D+x"));
  save("http", "number", post("/10?3", "data3=abc"));
  save("http", "remove", post("/8?b,1", "confirm=yes"));
  save("http", "write", post("/7", "file=vexa.conf"));
}

// Takes exactly one argument, the output directory, and exits with 2 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  out_dir = argv[1];
  // Only the last path component is created; its parent must already exist. An existing directory
  // is fine.
  mkdir(out_dir.c_str(), 0755);
  tables();
  texts();
  replies();
  configs();
  logs();
  names();
  requests();
  http();
  return 0;
}
