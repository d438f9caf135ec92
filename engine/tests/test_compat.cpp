// Files written by the engine are read by other xBase tools, and files of
// other FoxPro-format writers are read by the engine.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/convert.h"
#include "util/words.h"
#include "util/date.h"
#include "engine_test_util.h"
#include "foxpro_fixtures.h"

namespace {

// Tools are looked up at fixed paths, and each test skips rather than fails when its program or
// Python module is absent.
const char* const kPython = "/usr/bin/python3";
const char* const kDbfDump = "/usr/bin/dbf_dump";

class Compat : public EngineTest {
 protected:
  // Runs a Python script with the system interpreter; skips when a module is missing.
  std::string python(const std::string& script, int* status) {
    const std::string file = path("script.py");
    write_file(file, script);
    // The script's path becomes sys.argv[0], which each script rewrites to find its table in the
    // same directory; 2>&1 puts any traceback into the returned text that failed assertions print.
    return run(std::string(kPython) + " " + file + " 2>&1", status);
  }

  // False when the interpreter itself is missing; otherwise the exit status of a one-line import
  // decides, with its error output thrown away.
  bool python_has(const char* module) {
    if (!have_program(kPython)) return false;
    int status = -1;
    run(std::string(kPython) + " -c 'import " + module + "' 2>/dev/null", &status);
    return status == 0;
  }

  // Letters from 'a' in steps of 7 modulo 26, so the text repeats every 26 bytes and holds no
  // spaces, colons or newlines; the first five are a, h, o, v, c, the 'ahovc' the readers are
  // checked for.
  std::string text_of(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
  }

  // A table of every type with deleted records, long C fields, blank dates and memos
  // of 0, 1, 600 and 70,000 bytes.
  void write_all_types() {
    // Record i (0 to 3) gets NAME "namei", LONGTEXT of 290 'L' followed by the digit i (291 bytes
    // in a 300-byte field), AMT -12.5*i, RATE 1.125*i, OK true for odd i and a NOTES memo of
    // sizes[i] bytes.
    Table* t = create("all", {{"NAME", 'C', 20, 0},
                              {"LONGTEXT", 'C', 300, 0},
                              {"AMT", 'N', 10, 2},
                              {"RATE", 'F', 8, 3},
                              {"BORN", 'D', 8, 0},
                              {"OK", 'L', 1, 0},
                              {"NOTES", 'M', 10, 0},
                              {"PIC", 'G', 10, 0},
                              {"RAW", 'B', 10, 0}});
    ASSERT_NE(t, nullptr);
    const size_t sizes[] = {0, 1, 600, 70000};
    for (int i = 0; i < 4; i++) {
      const std::string name = "name" + std::to_string(i);
      const std::string longtext = std::string(290, 'L') + std::to_string(i);
      const std::string memo = text_of(sizes[i]);
      // Each record is begun, blanked, filled field by field and only then appended; blanking
      // first is what leaves record 2's BORN empty, since its date is never set.
      ASSERT_EQ(table_begin_append(t, 0), 0);
      table_blank(t);
      field_assign_str(field_by_name(t, "NAME"), name.c_str());
      field_assign_str(field_by_name(t, "LONGTEXT"), longtext.c_str());
      field_put_double(field_by_name(t, "AMT"), -12.5 * i);
      field_put_double(field_by_name(t, "RATE"), 1.125 * i);
      // 2451604 is 2000-02-29 (see the date tests), so records 0, 1 and 3 get 29 Feb, 1 Mar and 3
      // Mar 2000.
      if (i != 2) field_put_long(field_by_name(t, "BORN"), 2451604 + i);  // record 3: blank date
      field_assign_str(field_by_name(t, "OK"), i % 2 ? "T" : "F");
      memo_assign(field_by_name(t, "NOTES"), memo.data(), static_cast<int32_t>(memo.size()));
      memo_assign(field_by_name(t, "PIC"), "pic", 3);
      memo_assign(field_by_name(t, "RAW"), "raw\x01", 4);
      // Deleting before table_append stores record 1 with its deletion mark, so readers list it
      // apart from the live records.
      if (i == 1) table_delete(t);
      ASSERT_EQ(table_append(t), 0);
    }
    ASSERT_EQ(table_close(t), 0);
  }
};

TEST_F(Compat, DbfreadReadsEveryTypeWeWrite) {
  if (!python_has("dbfread")) GTEST_SKIP() << "python3-dbfread not installed";
  write_all_types();
  int status = -1;
  // The script prints one 'R' line per live record, with the long field's length and last
  // character so that trimmed padding shows, and one 'D' line per deleted record.
  const std::string out = python(R"(
import dbfread, sys
t = dbfread.DBF(sys.argv[0].replace('script.py', 'all.dbf'), load=True, raw=False)
for r in t.records:
    print('R', r['NAME'], len(r['LONGTEXT']), r['LONGTEXT'][-1], r['AMT'], r['RATE'], r['BORN'], r['OK'],
          len(r['NOTES'] or ''), (r['NOTES'] or '')[:5], r['PIC'], r['RAW'])
for r in t.deleted:
    print('D', r['NAME'])
)",
                                 &status);
  ASSERT_EQ(status, 0) << out;
  // For record 0 the empty memo gives length 0 and an empty prefix, hence the two spaces; the
  // general and binary memos come back as bytes.
  EXPECT_NE(out.find("R name0 291 0 0.0 0.0 2000-02-29 False 0  b'pic' b'raw\\x01'"),
            std::string::npos)
      << out;
  // Record 2 has no date, which dbfread gives as None; its memo starts 'ahovc' like every text_of
  // value.
  EXPECT_NE(out.find("R name2 291 2 -25.0 2.25 None False 600 ahovc"), std::string::npos) << out;
  EXPECT_NE(out.find("R name3 291 3 -37.5 3.375 2000-03-03 True 70000 ahovc"), std::string::npos)
      << out;
  EXPECT_NE(out.find("D name1"), std::string::npos) << out;
  // Record 1 was deleted, so it must appear only among t.deleted.
  EXPECT_EQ(out.find("R name1"), std::string::npos) << out;
}

TEST_F(Compat, PerlXBaseDumpsWhatWeWrite) {
  if (!have_program(kDbfDump)) GTEST_SKIP() << "dbf_dump not installed";
  write_all_types();
  int status = -1;
  const std::string out = run(std::string(kDbfDump) + " " + path("all.dbf") + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  // One line a record, fields separated by ':', values trimmed; deleted records are left out.
  std::vector<std::vector<std::string>> rows;
  std::stringstream lines(out);
  // Splitting on newlines and ':' is exact here only because no value written holds either:
  // text_of gives letters only and the binary memo is 'raw' and byte 1.
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> row;
    std::stringstream fields(line);
    for (std::string value; std::getline(fields, value, ':');) row.push_back(value);
    rows.push_back(row);
  }
  // Four records were written and record 1 is deleted, so three rows remain: rows[1] is record 2
  // and rows[2] is record 3.
  ASSERT_EQ(rows.size(), 3u) << out.substr(0, 500);
  const std::string longtext = std::string(290, 'L');
  // Record 0 as dbf_dump prints it: zero amounts as '0', the date as CCYYMMDD, false as '0' and
  // the empty memo as an empty value.
  const std::vector<std::string> first{"name0", longtext + "0", "0",      "0", "20000229", "0",
                                       "",      "pic",          "raw\x01"};
  EXPECT_EQ(rows[0], first);
  ASSERT_GE(rows[1].size(), 8u);
  // Record 2: -12.5*2 prints as -25 and 1.125*2 as 2.25, without trailing zeros.
  EXPECT_EQ(rows[1][2], "-25");
  EXPECT_EQ(rows[1][3], "2.25");
  EXPECT_EQ(rows[1][4], "");  // blank date
  EXPECT_EQ(rows[1][6], text_of(600));
  ASSERT_GE(rows[2].size(), 8u);
  EXPECT_EQ(rows[2][1], longtext + "3");
  EXPECT_EQ(rows[2][6], text_of(70000));
}

TEST_F(Compat, PythonDbfReadsTheTypesItKnows) {
  if (!python_has("dbf")) GTEST_SKIP() << "python3-dbf not installed";
  // No 'B' field here, only the types this reader is checked on; NAME is 255 bytes wide.
  Table* t = create("known", {{"NAME", 'C', 255, 0},
                              {"AMT", 'N', 10, 2},
                              {"RATE", 'F', 8, 3},
                              {"BORN", 'D', 8, 0},
                              {"OK", 'L', 1, 0},
                              {"NOTES", 'M', 10, 0},
                              {"PIC", 'G', 10, 0}});
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(append(t, {"alpha", "12.50", "1.250", "20260102", "T", "hello", "g"}), 0);
  // The second record has blank RATE, BORN and memos and is deleted right after it is appended.
  ASSERT_EQ(append(t, {"beta", "-3", "", "", "F", "", ""}), 0);
  table_delete(t);
  ASSERT_EQ(table_close(t), 0);
  int status = -1;
  const std::string out = python(R"(
import dbf, sys
t = dbf.Table(sys.argv[0].replace('script.py', 'known.dbf'))
t.open()
for r in t:
    print(repr(r.name.strip()), r.amt, r.rate, r.born, r.ok, repr(r.notes), dbf.is_deleted(r))
t.close()
)",
                                 &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("'alpha' 12.5 1.25 2026-01-02 True 'hello' False"), std::string::npos) << out;
  EXPECT_NE(out.find("'beta' -3.0"), std::string::npos) << out;
  // alpha's line ends in False, its deletion flag, so only beta's line can end in True followed by
  // a newline.
  EXPECT_NE(out.find("True\n"), std::string::npos) << out;
}

TEST_F(Compat, WeReadAndExtendPythonDbfTables) {
  if (!python_has("dbf") || !python_has("dbfread")) GTEST_SKIP() << "python3-dbf not installed";
  int status = -1;
  // The script makes py.dbf in the FoxPro flavour with memo and general fields, two records with
  // the second deleted and given a 700-byte memo, and plain.dbf with no memo field and no records.
  std::string out = python(R"(
import dbf, datetime, sys
t = dbf.Table(sys.argv[0].replace('script.py', 'py.dbf'),
              'name C(20); amt N(10,2); rate F(8,3); born D; ok L; notes M; pic G', dbf_type='fp')
t.open(dbf.READ_WRITE)
t.append(('alpha', 12.5, 1.25, datetime.date(2026, 1, 2), True, 'hello memo', b'gen'))
t.append(('beta', -3, 0, None, False, 'x' * 700, b''))
dbf.delete(t[1])
t.close()
dbf.Table(sys.argv[0].replace('script.py', 'plain.dbf'), 'name C(10); qty N(5,0)', dbf_type='fp')
)",
                           &status);
  ASSERT_EQ(status, 0) << out;
  // Version byte 0 for a table without memo fields: read and extend it all the same.
  Table* plain = table_open(&s_, path("plain").c_str());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->version, 0);
  // plain.dbf has no records yet, so positioning at the top reports ENG_EOF.
  EXPECT_EQ(table_top(plain), ENG_EOF);
  ASSERT_EQ(append(plain, {"one", "1"}), 0);
  ASSERT_EQ(table_close(plain), 0);
  Table* t = table_open(&s_, path("py").c_str());
  ASSERT_NE(t, nullptr);
  // A 32-byte header, one 32-byte descriptor for each of the 7 fields, the terminating byte and a
  // 263-byte area: 520 bytes.
  EXPECT_EQ(t->header_length, 32 + 7 * 32 + 1 + 263);  // the backlink area
  EXPECT_EQ(t->memo_file.block_size, 128);
  ASSERT_EQ(table_top(t), 0);
  // NAME is C(20), so 'alpha' comes back padded with 15 spaces.
  EXPECT_EQ(field_string(t, "NAME"), "alpha" + std::string(15, ' '));
  EXPECT_DOUBLE_EQ(field_get_double(field_by_name(t, "AMT")), 12.5);
  EXPECT_EQ(field_get_long(field_by_name(t, "BORN")), vexadate("20260102"));
  EXPECT_EQ(std::string(memo_value(field_by_name(t, "NOTES"))), "hello memo");
  // Record 2 is the deleted one with the 700-byte memo; the memo_assign below rewrites that
  // record's memo.
  ASSERT_EQ(table_skip(t, 1), 0);
  EXPECT_EQ(table_deleted(t), 1);
  EXPECT_EQ(memo_length(field_by_name(t, "NOTES")), 700);
  // Change a memo and add a record with our own writes.
  FieldDesc* notes = field_by_name(t, "NOTES");
  ASSERT_EQ(memo_assign(notes, "rewritten", 9), 0);
  // The new record gets a 300-byte memo, more than one 128-byte block.
  ASSERT_EQ(append(t, {"gamma", "7", "0.5", "19991231", "T", std::string(300, 'm').c_str(), "z"}),
            0);
  ASSERT_EQ(table_close(t), 0);
  // dbfread skips deleted records, so only alpha, gamma and the appended plain record are printed;
  // slicing to 12 characters shows all of alpha's 10-character memo.
  out = python(R"(
import dbfread, sys
for r in dbfread.DBF(sys.argv[0].replace('script.py', 'py.dbf'), load=True).records:
    print(r['NAME'], r['AMT'], r['BORN'], r['NOTES'][:12], len(r['NOTES']))
for r in dbfread.DBF(sys.argv[0].replace('script.py', 'plain.dbf'), load=True).records:
    print('plain', r['NAME'], r['QTY'])
)",
               &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("alpha 12.5 2026-01-02 hello memo 10"), std::string::npos) << out;
  EXPECT_NE(out.find("gamma 7 1999-12-31 mmmmmmmmmmmm 300"), std::string::npos) << out;
  EXPECT_NE(out.find("plain one 1"), std::string::npos) << out;
}

// ---- FoxPro fixtures ----

std::string escape_memo(const char* value, int32_t length) {
  // Renders memo bytes on one line: CR, LF, tab, backslash and double quote get backslash escapes,
  // other bytes below 32 or from 127 up become \xNN in lower-case hex, e.g. byte 200 becomes \xc8;
  // hex has room for those four characters and the NUL.
  std::string out;
  char hex[8];
  for (int32_t i = 0; i < length; i++) {
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (c < 32 || c >= 127) {
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// One record in the fixtures' dump format.
std::string format_record(Table* t) {
  // A line starts with the record number and '*' for a deleted record or a space for a live one,
  // e.g. 3| |NAME="Bob  " for live record 3 with one C(5) field.
  std::string line = std::to_string(table_recno(t)) + "|" + (table_deleted(t) ? "*" : " ");
  // Fields are numbered from 1; each adds |NAME= and a value built from the raw record bytes, so
  // padding is kept.
  for (int32_t i = 1; i <= table_field_count(t); i++) {
    FieldDesc* f = field_by_number(t, i);
    const std::string raw(field_ptr(f), f->length);
    line += std::string("|") + f->name + "=";
    switch (f->type) {
      case 'C':
        line += "\"" + raw + "\"";
        break;
      case 'D':
        line += "D:" + raw;
        break;
      case 'L':
        // Only a first byte of T, t, Y or y counts as true.
        line += std::strchr("TtYy", raw[0]) ? ".T." : ".F.";
        break;
      case 'M': {
        const int32_t n = memo_length(f);
        // A memo prints as its length, a colon and the escaped text in quotes, so an empty memo
        // shows as 0:"".
        line += std::to_string(n) + ":\"" + escape_memo(memo_value(f), n) + "\"";
        break;
      }
      default:
        // N, F and other types print their stored text unchanged, leading spaces included.
        line += raw;
        break;
    }
  }
  return line;
}

class Fixtures : public EngineTest {
 protected:
  void check_table(const std::string& name, bool with_memo) {
    // Skips when the fixture table is absent; the memo file is copied only for tables that have
    // one.
    SKIP_WITHOUT_FOXPRO_FIXTURE(name + ".dbf");
    const std::string source = foxpro_fixtures() + "/" + name;
    std::filesystem::copy_file(source + ".dbf", path(name + ".dbf"));
    if (with_memo) std::filesystem::copy_file(source + ".fpt", path(name + ".fpt"));
    s_.open_production_index = 0;
    s_.read_only = 1;
    Table* t = table_open(&s_, path(name).c_str());
    ASSERT_NE(t, nullptr) << engine_get_error(&s_);
    std::ifstream expected(source + "_records.txt");
    std::string line;
    int compared = 0;
    int rc = table_top(t);
    // Blank and '#' lines are skipped; every other line must match the current record, and rc must
    // still be 0 before each one, so a table shorter than the file fails.
    while (std::getline(expected, line)) {
      if (line.empty() || line[0] == '#') continue;
      ASSERT_EQ(rc, 0) << line;
      std::string ours = format_record(t);
      // Only on a mismatch are both sides brought to lower-case hex: the two characters after each
      // \x are lowered, and the search resumes past them.
      if (ours != line) {
        // Escapes may be upper- or lower-case hex.
        for (auto* s : {&ours, &line}) {
          for (size_t p = s->find("\\x"); p != std::string::npos; p = s->find("\\x", p + 2)) {
            for (size_t k = p + 2; k < p + 4 && k < s->size(); k++)
              (*s)[k] = static_cast<char>(std::tolower((*s)[k]));
          }
        }
      }
      ASSERT_EQ(ours, line);
      compared++;
      rc = table_skip(t, 1);
    }
    // After the last expected line the table must be at its end, and the lines compared must equal
    // the record count, so extra records fail too.
    EXPECT_EQ(rc, ENG_EOF);
    EXPECT_EQ(compared, table_reccount(t));
    EXPECT_EQ(table_close(t), 0);
  }
};

TEST_F(Fixtures, CustomersWithMemosMatchTheirDump) { check_table("cust", true); }

TEST_F(Fixtures, BigTableMatchesItsDump) { check_table("big", false); }

}  // namespace
