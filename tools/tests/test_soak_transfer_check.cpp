// The transfer soak's two checkers, its own (check_transfer_files) and the cross-check
// script's ("transfers": python3-dbf, dbfread, Perl XBase's index_dump), on a transfer
// home filled here with the engine and ledgers that match it: both agree with a sound
// home (transfers of unknown outcome counted whichever way they went) and both report
// each kind of damage a transfer soak must catch: a transfer half applied, an
// acknowledged one lost, a refused one stored, one stored twice or with another amount, a
// history row no client made, a tag that no longer matches its records. The script's
// part is skipped when python3-dbf is not installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

bool have_python_dbf() {
  return access("/usr/bin/python3", X_OK) == 0 &&
         run("/usr/bin/python3 -c 'import dbf'").status == 0;
}
bool have_index_dump() { return access("/usr/bin/index_dump", X_OK) == 0; }

struct Row {
  const char* id;
  int src, dst, amount;
  char outcome;
  int client;
  bool stored;
};

// Two acknowledged, one refused, two of unknown outcome (one of them went through).
const Row kRows[] = {
    {"p1-c0-1", 1, 2, 10, 'A', 0, true}, {"p1-c0-2", 3, 4, 5, 'U', 0, true},
    {"p1-c1-1", 2, 5, 7, 'A', 1, true},  {"p1-c1-2", 6, 7, 9, 'U', 1, false},
    {"p1-c1-3", 1, 8, 3, 'R', 1, false},
};

class TransferCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_.clients = 2;
    setup_.transfers = true;
    std::string why;
    ASSERT_EQ(soak::make_home(&setup_, "/tmp", &why), 0) << why;
    std::ofstream ledger[2] = {std::ofstream(setup_.home + "/tledger.0"),
                               std::ofstream(setup_.home + "/tledger.1")};
    for (const Row& r : kRows) {
      ledger[r.client] << "T " << r.id << ' ' << r.src << ' ' << r.dst << ' ' << r.amount << ' '
                       << r.outcome << '\n';
      if (r.stored) {
        ASSERT_NO_FATAL_FAILURE(store(r));
      }
    }
  }
  void TearDown() override {
    if (!setup_.home.empty()) fs::remove_all(setup_.home);
  }
  std::string data(const char* name) const { return setup_.home + "/data/" + name; }

 public:
  // The transfer's hist row and, with `apply`, its two balances, written with the engine.
  void store(const Row& r, bool apply = true) const {
    EngineSettings s;
    settings_init(&s);
    index_module_install();
    Table* h = table_open(&s, data("hist.dbf").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(table_begin_append(h, 0), 0);
    table_blank(h);
    field_assign_str(field_by_name(h, "ID"), r.id);
    field_put_long(field_by_name(h, "SRC"), r.src);
    field_put_long(field_by_name(h, "DST"), r.dst);
    field_put_long(field_by_name(h, "AMT"), r.amount);
    ASSERT_EQ(table_append(h), 0) << engine_get_error(&s);
    ASSERT_EQ(table_flush(h), 0);
    table_close(h);
    Table* a = table_open(&s, data("acct.dbf").c_str());
    ASSERT_NE(a, nullptr);
    for (auto [recno, delta] : {std::pair{r.src, -r.amount}, std::pair{r.dst, r.amount}}) {
      if (!apply) break;
      ASSERT_EQ(table_goto(a, recno), 0);
      FieldDesc* f = field_by_name(a, "BAL");
      field_put_long(f, field_get_long(f) + delta);
      ASSERT_EQ(table_write_pending(a, 1), 0);
    }
    ASSERT_EQ(table_flush(a), 0);
    table_close(a);
    settings_release(&s);
  }
  // Changes bytes of record `recno` of a .dbf behind the engine's back (no tag follows).
  void poke(const char* table, int32_t recno, int offset, const std::string& bytes) const {
    ASSERT_TRUE(tooltest::poke_record(data(table), recno, offset, bytes));
  }
  void ledger_line(int client, const std::string& line) const {
    std::ofstream(setup_.home + "/tledger." + std::to_string(client), std::ios::app)
        << line << '\n';
  }

 protected:
  Outcome own_check() const {
    Outcome o{-1, {}};
    o.status = soak::check_transfer_files(setup_, "files", &o.out) == 0 ? 0 : 1;
    return o;
  }
  Outcome crosscheck() const {
    return run("/usr/bin/python3 " VEXA_SOAK_CROSSCHECK " '" + setup_.home + "' " +
               std::to_string(setup_.clients) + " transfers");
  }

  soak::Setup setup_;
};

TEST_F(TransferCheck, SoundHomeAgrees) {
  const Outcome own = own_check();
  EXPECT_EQ(own.status, 0) << own.out;
  EXPECT_NE(own.out.find("2 acknowledged transfers, 1 refused, 2 unknown (1 of them applied), 3 "
                         "hist rows, 8 accounts: "
                         "0 findings"),
            std::string::npos)
      << own.out;
  if (!have_python_dbf()) GTEST_SKIP() << "python3-dbf not installed";
  const Outcome o = crosscheck();
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("2 acknowledged transfers, 1 refused, 2 unknown, 3 hist rows, 8 accounts"),
            std::string::npos)
      << o.out;
  if (have_index_dump()) {
    EXPECT_NE(o.out.find("2 tags: 0 findings"), std::string::npos) << o.out;
  }
}

struct Damage {
  const char* name;
  std::function<void(const TransferCheck&)> damage;
  const char* finding;  // in both checkers' reports
  bool needs_index_dump;
};

// Offsets: acct K 1, BAL 5; hist ID 1, SRC 17, DST 21, AMT 25.
const Damage kDamages[] = {
    {"HalfApplied", [](const TransferCheck& t) { t.poke("acct.dbf", 3, 5, "   1000000"); },
     "account 3 holds 1000000, the transfers in hist make it 999995", false},
    {"AcknowledgedLost", [](const TransferCheck& t) { t.ledger_line(0, "T p1-c0-3 4 5 1 A"); },
     "acknowledged transfer p1-c0-3 of client 0 is not in hist", false},
    {"RefusedStored", [](const TransferCheck& t) { t.store(kRows[4]); },
     "hist record 4 (p1-c1-3) was refused or aborted, yet it is stored", false},
    {"StoredTwice", [](const TransferCheck& t) { t.store(kRows[0], false); },
     "transfer p1-c0-1 is in hist 2 times", false},
    {"OtherAmount", [](const TransferCheck& t) { t.poke("hist.dbf", 1, 25, "    11"); },
     "the ledger says", false},
    {"RowNoClientMade",
     [](const TransferCheck& t) {
       t.store({"p9-c0-1", 1, 2, 1, 'A', 0, true});
     },
     "hist record 4 (p9-c0-1) is no transfer of any client", false},
    {"TagNoLongerMatchesItsRecords",
     [](const TransferCheck& t) { t.poke("acct.dbf", 1, 1, "   9"); }, "tag K:", true},
};

class TransferCheckDamage : public TransferCheck, public ::testing::WithParamInterface<int> {};

TEST_P(TransferCheckDamage, IsReportedByBothCheckers) {
  const Damage& d = kDamages[GetParam()];
  d.damage(*this);
  const Outcome own = own_check();
  EXPECT_EQ(own.status, 1) << own.out;
  EXPECT_NE(own.out.find(d.finding), std::string::npos) << own.out;
  if (!have_python_dbf()) GTEST_SKIP() << "python3-dbf not installed";
  if (d.needs_index_dump && !have_index_dump()) GTEST_SKIP() << "index_dump not installed";
  const Outcome o = crosscheck();
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_NE(o.out.find(d.finding), std::string::npos) << o.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, TransferCheckDamage, ::testing::Range(0, (int)std::size(kDamages)),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kDamages[info.param].name);
                         });

}  // namespace
