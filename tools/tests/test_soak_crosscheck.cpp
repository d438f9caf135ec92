// The soak's cross-check script (python3-dbf, dbfread and Perl XBase's index_dump) on a soak
// home filled here with the engine and ledgers that match it: it agrees with a sound home
// and reports each kind of damage a soak must catch (a committed value lost, a memo
// changed, an ID stored twice, a deletion mark wrong, a tag that no longer matches its
// records, a counter outside its ledger range). Skipped when python3-dbf is not installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "tool_run.h"
#include "tools/soak/soak.h"

namespace {

namespace fs = std::filesystem;

using tooltest::Outcome;
using tooltest::run;

bool python_has(const char* module) {
  return access("/usr/bin/python3", X_OK) == 0 &&
         run(std::string("/usr/bin/python3 -c 'import ") + module + "'").status == 0;
}

// One item of the filled home: its ID, VAL, memo (n copies of a byte) and deletion mark.
struct Item {
  std::string id;
  int owner, val, memo_length;
  char memo_byte;
  bool deleted;
};

const Item kItems[] = {
    {"c000-0000001", 0, 10, 0, 'a', false}, {"c000-0000002", 0, -5, 300, 'b', false},
    {"c001-0000001", 1, 10, 0, 'a', true},  {"c001-0000002", 1, 77, 1200, 'q', false},
    {"c000-0000003", 0, 3, 5, 'z', false},  {"c001-0000003", 1, 99999, 0, 'a', false},
};

class SoakCrosscheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!python_has("dbf")) GTEST_SKIP() << "python3-dbf not installed";
    setup_.clients = 2;
    std::string why;
    ASSERT_EQ(soak::make_home(&setup_, "/tmp", &why), 0) << why;
    fill();
  }
  void TearDown() override {
    if (!setup_.home.empty()) fs::remove_all(setup_.home);
  }
  std::string data(const char* name) const { return setup_.home + "/data/" + name; }

  // The items, client 0's and 1's counters, and ledgers that say exactly that.
  void fill() {
    EngineSettings s;
    settings_init(&s);
    index_module_install();
    Table* t = table_open(&s, data("items.dbf").c_str());
    ASSERT_NE(t, nullptr);
    std::ofstream ledger[2] = {std::ofstream(setup_.home + "/ledger.0"),
                               std::ofstream(setup_.home + "/ledger.1")};
    int32_t recno = 0;
    for (const Item& it : kItems) {
      ASSERT_EQ(table_begin_append(t, 0), 0);
      table_blank(t);
      field_assign_str(field_by_name(t, "ID"), it.id.c_str());
      field_put_long(field_by_name(t, "OWNER"), it.owner);
      field_put_long(field_by_name(t, "VAL"), it.val);
      const std::string memo((size_t)it.memo_length, it.memo_byte);
      if (it.memo_length > 0) {
        ASSERT_EQ(memo_assign(field_by_name(t, "NOTES"), memo.data(), it.memo_length), 0);
      }
      if (it.deleted) table_delete(t);
      ASSERT_EQ(table_append(t), 0) << engine_get_error(&s);
      ledger[it.owner] << "I " << it.id << ' ' << ++recno << ' ' << it.val << ' ' << it.deleted
                       << ' ' << it.memo_length << ' ' << it.memo_byte << " 1\n";
    }
    ledger[0] << "N c000-0000009\n";
    ASSERT_EQ(table_flush(t), 0);
    table_close(t);
    // Shared counter 1 was incremented 4 or 5 times (one answer lost), client 1's own 2 times.
    Table* c = table_open(&s, data("ctr.dbf").c_str());
    ASSERT_NE(c, nullptr);
    for (auto [row, cnt] : {std::pair{1, 5}, std::pair{soak::kSharedCounters + 2, 2}}) {
      ASSERT_EQ(table_goto(c, row), 0);
      field_put_long(field_by_name(c, "CNT"), cnt);
      ASSERT_EQ(table_write_pending(c, 1), 0);
    }
    ASSERT_EQ(table_flush(c), 0);
    table_close(c);
    settings_release(&s);
    ledger[0] << "C 1 2 3\n";
    ledger[1] << "C 1 2 2\nC " << soak::kSharedCounters + 2 << " 2 2\n";
  }

  Outcome crosscheck() const {
    return run("/usr/bin/python3 " VEXA_SOAK_CROSSCHECK " '" + setup_.home + "' " +
               std::to_string(setup_.clients));
  }

  // Changes one byte range of record `recno` of a .dbf behind the engine's back (no tag
  // follows): the kind of damage a torn or stray write leaves.
  void poke(const char* table, int32_t recno, int offset, const std::string& bytes) const {
    ASSERT_TRUE(tooltest::poke_record(data(table), recno, offset, bytes));
  }
  void add_ledger_line(int client, const std::string& line) const {
    std::ofstream(setup_.home + "/ledger." + std::to_string(client), std::ios::app) << line << '\n';
  }
  void engine_edit(const std::function<void(Table*)>& edit) const {
    EngineSettings s;
    settings_init(&s);
    Table* t = table_open(&s, data("items.dbf").c_str());
    ASSERT_NE(t, nullptr);
    edit(t);
    ASSERT_EQ(table_flush(t), 0);
    table_close(t);
    settings_release(&s);
  }

  soak::Setup setup_;
};

TEST_F(SoakCrosscheck, SoundHomeAgrees) {
  const Outcome o = crosscheck();
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("6 committed items (3 memos), 6 records, 2 counters"), std::string::npos)
      << o.out;
  if (access("/usr/bin/index_dump", X_OK) == 0) {
    EXPECT_NE(o.out.find("4 tags: 0 findings"), std::string::npos) << o.out;
  }
}

struct Damage {
  const char* name;
  std::function<void(SoakCrosscheck*)> damage;
  const char* finding;
  bool needs_index_dump;
};

class SoakCrosscheckDamage : public SoakCrosscheck, public ::testing::WithParamInterface<int> {
 public:
  void poke_public(const char* t, int32_t r, int o, const std::string& b) const {
    poke(t, r, o, b);
  }
  void ledger_public(int c, const std::string& l) const { add_ledger_line(c, l); }
  void edit_public(const std::function<void(Table*)>& e) const { engine_edit(e); }
};

// Offsets in an items record: deletion mark 0, ID 1, OWNER 13, VAL 17, NOTES 27.
const Damage kDamages[] = {
    {"CommittedValueLost",
     [](SoakCrosscheck* t) {
       static_cast<SoakCrosscheckDamage*>(t)->edit_public([](Table* tb) {
         table_goto(tb, 4);
         field_put_long(field_by_name(tb, "VAL"), 78);
         table_write_pending(tb, 1);
       });
     },
     "ID c001-0000002: VAL 78, committed 77", false},
    {"MemoChanged",
     [](SoakCrosscheck* t) {
       static_cast<SoakCrosscheckDamage*>(t)->edit_public([](Table* tb) {
         table_goto(tb, 2);
         const std::string memo(300, 'c');
         memo_assign(field_by_name(tb, "NOTES"), memo.data(), 300);
         table_write_pending(tb, 1);
       });
     },
     "ID c000-0000002: memo of 300 bytes differs", false},
    {"AbortedIdStored",
     [](SoakCrosscheck* t) {
       static_cast<SoakCrosscheckDamage*>(t)->edit_public([](Table* tb) {
         table_begin_append(tb, 0);
         table_blank(tb);
         field_assign_str(field_by_name(tb, "ID"), "c000-0000009");
         table_append(tb);
       });
     },
     "ID c000-0000009 was aborted or refused, yet it is stored", false},
    {"IdStoredTwice",
     [](SoakCrosscheck* t) {
       static_cast<SoakCrosscheckDamage*>(t)->edit_public([](Table* tb) {
         table_begin_append(tb, 0);
         table_blank(tb);
         field_assign_str(field_by_name(tb, "ID"), "c000-0000003");
         field_put_long(field_by_name(tb, "VAL"), 3);
         table_append(tb);
       });
     },
     "ID c000-0000003 is stored 2 times", false},
    {"DeletionMarkLost",
     [](SoakCrosscheck* t) {
       static_cast<SoakCrosscheckDamage*>(t)->poke_public("items.dbf", 3, 0, " ");
     },
     "ID c001-0000001: deleted False, committed True", false},
    {"CommittedRecordMissing",
     [](SoakCrosscheck* t) {
       static_cast<SoakCrosscheckDamage*>(t)->ledger_public(1, "I c001-0000004 0 1 0 0 a 1");
     },
     "committed ID c001-0000004 of client 1 is missing", false},
    {"CounterOutsideItsLedger",
     [](SoakCrosscheck* t) { static_cast<SoakCrosscheckDamage*>(t)->ledger_public(1, "C 1 3 3"); },
     "counter 1 is 5, the ledgers say 7..8", false},
    {"TagNoLongerMatchesItsRecords",
     [](SoakCrosscheck* t) {
       // VAL 10 -> 90 in the file only (and in the ledger): the VAL tag still holds 10.
       static_cast<SoakCrosscheckDamage*>(t)->poke_public("items.dbf", 1, 17, "        90");
       static_cast<SoakCrosscheckDamage*>(t)->ledger_public(0, "I c000-0000001 1 90 0 0 a 1");
     },
     "tag VAL:", true},
};

TEST_P(SoakCrosscheckDamage, IsReported) {
  const Damage& d = kDamages[GetParam()];
  if (d.needs_index_dump && access("/usr/bin/index_dump", X_OK) != 0)
    GTEST_SKIP() << "index_dump not installed";
  d.damage(this);
  const Outcome o = crosscheck();
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find(d.finding), std::string::npos) << o.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SoakCrosscheckDamage, ::testing::Range(0, (int)std::size(kDamages)),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kDamages[info.param].name);
                         });

}  // namespace
