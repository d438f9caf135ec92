// Record images through APPEND and UPDATE hold only what each field's type allows: a bad
// value of an L, N, F or D field is refused with the code that names the field, a good one
// is stored; a table that already holds bad bytes still opens and reads, and a record
// whose bad value is left as it was can still be written.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "table_fixture.h"

using namespace vexatest;

namespace {

// TYPED: LOG L, NUM N(6,0), FLT F(8,2), DAY D; record length 24.
constexpr size_t kLog = 1, kNum = 2, kFlt = 8, kDay = 16, kReclen = 24;

std::string typed_record(const std::string& log, const std::string& num, const std::string& flt,
                         const std::string& day) {
  return " " + log + num + flt + day;
}
const std::string kGood = typed_record("T", "    12", "   -1.50", "20240229");

struct ValueCase {
  const char* field;
  size_t offset;
  std::string bytes;
  bool stored;
};

const ValueCase kCases[] = {
    {"LOG", kLog, "X", false},
    {"LOG", kLog, std::string(1, '\0'), false},
    {"LOG", kLog, "1", false},
    {"LOG", kLog, "y", true},
    {"LOG", kLog, "?", true},
    {"LOG", kLog, " ", true},
    {"NUM", kNum, "   --1", false},
    {"NUM", kNum, " 1 2  ", false},
    {"NUM", kNum, "  1e5 ", false},
    {"NUM", kNum, "    1-", false},
    {"NUM", kNum, std::string(6, '\0'), false},
    {"NUM", kNum, "   -12", true},
    {"NUM", kNum, "      ", true},
    {"NUM", kNum, "******", true},
    {"FLT", kFlt, "  1.2.3 ", false},
    {"FLT", kFlt, "     -. ", false},
    {"FLT", kFlt, "   +3.25", true},
    {"DAY", kDay, "20241399", false},
    {"DAY", kDay, "20240230", false},
    {"DAY", kDay, "2024 1 1", false},
    {"DAY", kDay, "00000000", false},
    {"DAY", kDay, "20241231", true},
    {"DAY", kDay, "        ", true},
};

class FieldValues : public TwoClientTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerHome>("alias = typed data/typed.dbf\n");
    const FieldDef fields[] = {{"LOG", 'L', 1, 0},
                               {"NUM", 'N', 6, 0},
                               {"FLT", 'F', 8, 2},
                               {"DAY", 'D', 8, 0},
                               {nullptr, 0, 0, 0}};
    ASSERT_TRUE(make_table(server_->path("data/typed.dbf"), fields, nullptr, {kGood, kGood}));
  }
  static void expect_refused(const Reply& r, const char* field, const std::string& what) {
    ASSERT_TRUE(r.ok) << what;
    EXPECT_EQ(r.h.Command, -1) << what;
    EXPECT_EQ(r.h.Parm1, ERR_FIELD_VALUE) << what;
    EXPECT_STREQ(r.h.Tag, field) << what;
  }
};

TEST_F(FieldValues, AppendAndUpdateStoreOnlyWhatEachTypeHolds) {
  ASSERT_NO_FATAL_FAILURE(start_and_log_in());
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "typed").h.Command, 1);
  ASSERT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "typed").h.Command, 1);
  int32_t count = 2;
  for (bool in_transaction : {false, true}) {
    if (in_transaction) {
      ASSERT_EQ(a_.request(CMD_BEGIN, 0).h.Command, 1);
    }
    for (const ValueCase& c : kCases) {
      std::string image = kGood;
      image.replace(c.offset, c.bytes.size(), c.bytes);
      ASSERT_EQ(image.size(), kReclen);
      const std::string what =
          std::string(c.field) + " '" + c.bytes + "'" + (in_transaction ? " in a transaction" : "");
      Reply appended = a_.request(CMD_APPEND, 1, 0, 0, "", image);
      Reply updated = a_.request(CMD_UPDATE, 1, 1, 0, "", image);
      if (!c.stored) {
        expect_refused(appended, c.field, "append " + what);
        expect_refused(updated, c.field, "update " + what);
        continue;
      }
      ASSERT_EQ(appended.h.Command, 0) << "append " << what << " " << appended.h.Parm1;
      ASSERT_EQ(updated.h.Command, 0) << "update " << what << " " << updated.h.Parm1;
      count++;
      if (!in_transaction) {
        EXPECT_EQ(b_.request(CMD_GOTO, 1, appended.h.Recno).data, image) << what;
        EXPECT_EQ(b_.request(CMD_GOTO, 1, 1).data, image) << what;
      }
      ASSERT_EQ(a_.request(CMD_UPDATE, 1, 1, 0, "", kGood).h.Command, 0) << what;
    }
    if (in_transaction) {
      ASSERT_EQ(a_.request(CMD_COMMIT, 0).h.Command, 0);
    }
    EXPECT_EQ(b_.request(CMD_RECORD_COUNT, 1).h.Parm2, count);
    EXPECT_EQ(b_.request(CMD_GOTO, 1, 1).data, kGood);
    EXPECT_EQ(b_.request(CMD_GOTO, 1, 2).data, kGood);
  }
}

// Bytes another program left in record 2 (a logic X, a number with two signs, the 30th of
// February) are read as they stand; an update that leaves them as they are is written, one
// that changes a bad value into another bad one is refused.
TEST_F(FieldValues, BadBytesAlreadyStoredStillReadAndKeep) {
  const std::string bad = typed_record("X", "   --1", "   -1.50", "20240230");
  {
    const std::string file = server_->path("data/typed.dbf");
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const size_t header = static_cast<unsigned char>(bytes[8]) |
                          static_cast<size_t>(static_cast<unsigned char>(bytes[9])) << 8;
    ASSERT_GE(bytes.size(), header + 2 * kReclen);
    bytes.replace(header + kReclen, kReclen, bad);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good());
  }
  ASSERT_NO_FATAL_FAILURE(start_and_log_in());
  ASSERT_EQ(a_.request(CMD_OPEN, 0, 0, 0, "typed").h.Command, 1);
  EXPECT_EQ(a_.request(CMD_GOTO, 1, 2).data, bad);
  std::string kept = bad;
  kept.replace(kFlt, 8, "    7.00");
  ASSERT_EQ(a_.request(CMD_UPDATE, 1, 2, 0, "", kept).h.Command, 0);
  EXPECT_EQ(b_.request(CMD_OPEN, 0, 0, 0, "typed").h.Command, 1);
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 2).data, kept);
  std::string worse = kept;
  worse.replace(kLog, 1, "Z");
  expect_refused(a_.request(CMD_UPDATE, 1, 2, 0, "", worse), "LOG", "another bad logic");
  EXPECT_EQ(b_.request(CMD_GOTO, 1, 2).data, kept);
}

}  // namespace
