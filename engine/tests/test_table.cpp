#include <cstring>

#include "util/date.h"
#include "engine/table_impl.h"
#include "engine/dbf_format.h"
#include "engine/index_hooks.h"
#include "engine/lock.h"
#include "engine_test_util.h"

namespace {

class Tables : public EngineTest {
 protected:
  // Writes a .dbf of raw bytes and tries to open it; returns the table or null.
  Table* open_bytes(const std::string& bytes) {
    write_file(path("raw.dbf"), bytes);
    return table_open(&s_, path("raw").c_str());
  }

  std::string small_table_bytes() {
    Table* t = create("good", {{"NAME", 'C', 10, 0}, {"AMT", 'N', 6, 2}});
    EXPECT_NE(t, nullptr);
    append(t, {"alpha", "1.5"});
    table_close(t);
    return read_file(path("good.dbf"));
  }
};

TEST_F(Tables, CreateSizesRecordAndHeaderAndWritesDescriptorsAndMemoFile) {
  Table* t = create("t", {{"name", 'C', 300, 0},
                          {"AMT", 'N', 10, 2},
                          {"BORN", 'D', 8, 0},
                          {"OK", 'L', 1, 0},
                          {"NOTES", 'M', 10, 0}});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->record_length, 330);
  EXPECT_EQ(t->header_length, 193);
  EXPECT_EQ(t->version, 0xF5);
  EXPECT_EQ(t->recno, -1);
  table_close(t);
  const std::string bytes = read_file(path("t.dbf"));
  ASSERT_EQ(bytes.size(), 194u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[32 + 16]), 44);  // 300 = 44 + 256
  EXPECT_EQ(static_cast<uint8_t>(bytes[32 + 17]), 1);
  EXPECT_EQ(bytes.substr(32, 5), std::string("NAME\0", 5));
  EXPECT_EQ(static_cast<uint8_t>(bytes[193 - 1]), 0x0D);
  EXPECT_EQ(static_cast<uint8_t>(bytes[193]), 0x1A);
  EXPECT_EQ(bytes[28], 0);
  EXPECT_TRUE(std::filesystem::exists(path("t.fpt")));
  EXPECT_EQ(std::filesystem::file_size(path("t.fpt")), 512u);
}

TEST_F(Tables, EmptyFieldListGivesA34ByteFile) {
  std::vector<FieldDef> none{{nullptr, 0, 0, 0}};
  Table* t = table_create(&s_, path("e").c_str(), none.data(), nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->record_length, 1);
  table_close(t);
  const std::string bytes = read_file(path("e.dbf"));
  ASSERT_EQ(bytes.size(), 34u);
  EXPECT_EQ(bytes[8], 33);
  EXPECT_EQ(bytes[10], 1);
}

TEST_F(Tables, CreateRefusesWhatItCouldNotOpenAgain) {
  struct Case {
    FieldDef def;
    ErrorCode expected;
  } cases[] = {
      {{"X", 'Q', 5, 0}, ERR_FIELD_TYPE},        {{"X", 'C', 0, 0}, ERR_FIELD_TYPE},
      {{"X", 'N', 256, 0}, ERR_FIELD_TYPE},      {{"X", 'N', 5, 5}, ERR_FIELD_TYPE},
      {{"X", 'I', 4, 0}, ERR_FIELD_TYPE},        {{"  ", 'C', 5, 0}, ERR_FIELD_NAME},
      {{"X", 'C', 65535, 0}, ERR_RECORD_LENGTH},
  };
  for (const auto& c : cases) {
    FieldDef defs[] = {c.def, {nullptr, 0, 0, 0}};
    EXPECT_EQ(table_create(&s_, path("bad").c_str(), defs, nullptr), nullptr);
    EXPECT_EQ(engine_set_error(&s_, 0), c.expected) << c.def.type << c.def.length;
    EXPECT_FALSE(std::filesystem::exists(path("bad.dbf")));
  }
}

// Field lookups by name stop at the first match, so a second field under the same stored
// name (case and the 10-character cut-off included) could never be read or written.
TEST_F(Tables, CreateRefusesDuplicateFieldNames) {
  struct Case {
    const char* first;
    const char* second;
    bool refused;
  } cases[] = {
      {"A", "A", true},
      {"name", "NAME", true},
      {"AMOUNT  ", "AMOUNT", true},
      {"Name_01", "NAME_01", true},
      {"A", "B", false},
      {"LONGNAME_0", "LONGNAME_1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    FieldDef defs[] = {
        {c.first, 'C', 4, 0}, {"OTHER", 'N', 5, 0}, {c.second, 'C', 6, 0}, {nullptr, 0, 0, 0}};
    Table* t = table_create(&s_, path("dup").c_str(), defs, nullptr);
    if (c.refused) {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(engine_set_error(&s_, 0), ERR_FIELD_DUPLICATE);
      EXPECT_FALSE(std::filesystem::exists(path("dup.dbf")));
    } else {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->field_count, 3);
      table_close(t);
      std::filesystem::remove(path("dup.dbf"));
    }
  }
}

// Field names follow the dBASE rule; anything else would be written into the header as
// given (or cut), and other readers could not name the field.
TEST_F(Tables, CreateRefusesFieldNamesOutsideTheDbaseRule) {
  struct Case {
    const char* name;
    bool good;
  } cases[] = {
      {"1BAD", false}, {"A B", false},    {"_X", false},        {"ABCDEFGHIJK", false},
      {"A-B", false},  {"\xC4LT", false}, {"A\tB", false},      {"LONGNAME_01", false},
      {"A", true},     {"a_1", true},     {"ABCDEFGHIJ", true}, {"Z9_ ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FieldDef defs[] = {{"OTHER", 'N', 5, 0}, {c.name, 'C', 4, 0}, {nullptr, 0, 0, 0}};
    Table* t = table_create(&s_, path("names").c_str(), defs, nullptr);
    if (!c.good) {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(engine_set_error(&s_, 0), ERR_FIELD_NAME_FORM);
      EXPECT_STREQ(s_.error_subject, c.name);  // the refusal names the field
      EXPECT_FALSE(std::filesystem::exists(path("names.dbf")));
    } else {
      ASSERT_NE(t, nullptr);
      table_close(t);
      std::filesystem::remove(path("names.dbf"));
    }
  }
}

// Clients send a default length with every field; D, L and M take their own lengths.
TEST_F(Tables, FixedLengthTypesIgnoreTheGivenLength) {
  Table* t = create("fixed", {{"D", 'D', 6, 0}, {"L", 'L', 10, 0}, {"M", 'M', 3, 0}});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->record_length, 1 + 8 + 1 + 10);
  table_close(t);
}

TEST_F(Tables, MixedCasePathCreatesLowerCaseNameAndOpensIt) {
  Table* t = create("Orders", {{"A", 'C', 3, 0}, {"M", 'M', 10, 0}});
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->alias, "orders");
  table_close(t);
  EXPECT_TRUE(std::filesystem::exists(path("orders.dbf")));
  EXPECT_TRUE(std::filesystem::exists(path("orders.fpt")));
}

TEST_F(Tables, CorruptHeadersGiveNotATable) {
  const std::string good = small_table_bytes();
  ASSERT_NE(open_bytes(good), nullptr);
  settings_close_all(&s_);

  auto with = [&](size_t at, uint8_t value) {
    std::string b = good;
    b[at] = static_cast<char>(value);
    return b;
  };
  const std::string cases[] = {
      good.substr(0, 20),  // truncated inside the header
      good.substr(0, 70),  // truncated inside the descriptors
      with(8, 32),         // header length too small
      with(8, 0xF0),       // header length beyond the file
      with(10, 18),        // record length lies (descriptors sum to 17)
      with(32 + 16, 0),    // C field of length 0
      with(64 + 11, 'D'),  // D field that is not 8 long
      with(64 + 11, 'M'),  // M field that is not 10 long
      std::string(),       // empty file
  };
  for (const auto& bytes : cases) {
    EXPECT_EQ(open_bytes(bytes), nullptr);
    EXPECT_EQ(engine_set_error(&s_, 0), ERR_NOT_TABLE);
    EXPECT_EQ(s_.tables.count, 0);
  }
}

TEST_F(Tables, UnknownTypeLetterOpensWithTwoByteLength) {
  std::string b = small_table_bytes();
  b[32 + 11] = 'X';
  Table* t = open_bytes(b);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->fields[0].type, 'X');
  EXPECT_EQ(t->fields[0].length, 10);
}

TEST_F(Tables, HeaderByte28OnlyBitOneMeansProductionIndex) {
  index_hooks_install(nullptr);  // no index module in this program
  std::string b = small_table_bytes();
  b[28] = 0x02;  // memo mark of other writers
  Table* t = open_bytes(b);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(table_has_production(t));
  EXPECT_EQ(table_record_lock_offset(t, 1), LOCK_RECORD_BASE + t->header_length);
  table_close(t);
  b[28] = 0x03;
  // Without an index module a table with an index must not be opened for writing.
  EXPECT_EQ(open_bytes(b), nullptr);
  EXPECT_EQ(engine_set_error(&s_, 0), ERR_INDEX_FILE);
  s_.open_production_index = 0;
  t = open_bytes(b);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(table_has_production(t));
  EXPECT_EQ(t->indexes.count, 0);
  EXPECT_EQ(table_record_lock_offset(t, 1), 0x7FFFFFFD);
}

TEST_F(Tables, HeaderCountIsNeverTheUnknownMarker) {
  Table* t = create("c", {{"A", 'C', 4, 0}});
  ASSERT_NE(t, nullptr);
  append(t, {"a"});
  append(t, {"b"});
  ASSERT_EQ(t->count, -1);  // no lock held: the count is unknown in memory
  ASSERT_EQ(table_header_write(t, 1, 1), 0);
  table_close(t);
  const std::string bytes = read_file(path("c.dbf"));
  EXPECT_EQ(static_cast<uint8_t>(bytes[4]), 2);
  EXPECT_EQ(bytes.substr(5, 3), std::string(3, '\0'));
}

TEST_F(Tables, ExclusiveAppendsReachTheHeaderCountAtFlushCommitAndClose) {
  s_.exclusive = 1;
  Table* t = create("x", {{"A", 'C', 4, 0}});
  ASSERT_NE(t, nullptr);
  auto header_count = [&] {
    const std::string bytes = read_file(path("x.dbf"));
    return static_cast<uint8_t>(bytes[4]) | static_cast<uint8_t>(bytes[5]) << 8;
  };
  struct Step {
    const char* after;
    int (*finish)(Table*);
  } steps[] = {
      // The block cache (when a test run turns it on) holds its write-behind until asked.
      {"flush", [](Table* x) { return table_flush(x) != 0 ? -1 : file_flush(&x->file, 0); }},
      {"commit", table_commit},
      {"close", table_close}};
  int appended = 0;
  for (const Step& step : steps) {
    for (int i = 0; i < 3; ++i, ++appended) ASSERT_EQ(append(t, {"a"}), 0);
    EXPECT_EQ(table_reccount(t), appended) << step.after;
    ASSERT_EQ(step.finish(t), 0) << step.after;
    EXPECT_EQ(header_count(), appended) << step.after;
  }
}

TEST_F(Tables, CloseWritesTheUpdateDate) {
  Table* t = create("d", {{"A", 'C', 4, 0}});
  ASSERT_NE(t, nullptr);
  std::string bytes = read_file(path("d.dbf"));
  bytes[1] = 1;  // pretend an old date
  write_file(path("d.dbf"), bytes);
  ASSERT_EQ(table_goto(t, 1), ERR_READ);  // no record yet
  engine_set_error(&s_, 0);
  append(t, {"x"});
  table_close(t);
  bytes = read_file(path("d.dbf"));
  uint8_t today[3];
  today_ymd(today);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), today[0]);
}

TEST_F(Tables, SetProductionChangesTheLockSchemeOnDisk) {
  Table* t = create("p", {{"A", 'C', 4, 0}});
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(table_set_production(t, 1), 0);
  EXPECT_TRUE(table_has_production(t));
  EXPECT_EQ(read_file(path("p.dbf"))[28], 1);
  ASSERT_EQ(table_set_production(t, 0), 0);
  EXPECT_EQ(read_file(path("p.dbf"))[28], 0);
}

}  // namespace
