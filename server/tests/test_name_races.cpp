// Two or more connections that change one table name at the same moment: CREATE, DROP,
// EXCHANGE and NEW_ALIAS released together behind a barrier, several rounds each. One
// request wins, a loser is refused with a code of the registry, and nothing that another
// request made is touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "table_fixture.h"
#include "util/vexaerr.h"

using namespace vexatest;

namespace {

constexpr int kRounds = 6;
constexpr int kClients = 4;

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The table every CREATE of these tests makes: N(6) ID, a memo, a tag on ID.
std::string race_table(const std::string& alias) {
  TagSpec t{};
  std::snprintf(t.name, sizeof t.name, "ID");
  std::snprintf(t.expr, sizeof t.expr, "ID");
  return create_data(alias, {field("ID", 'N', 6), field("NOTES", 'M', 10)}, {t});
}
constexpr int32_t kRaceRecordLength = 1 + 6 + 10;

bool refused_with_known_code(const Reply& r) {
  return r.ok && r.h.Command == REPLY_ERROR && vexaerr_text_of(r.h.Parm1) != nullptr;
}

class NameRaces : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string user = current_user();
    std::string conf;
    for (int i = 0; i < kRounds; i++)
      conf += "alias = race" + std::to_string(i) + " data/race" + std::to_string(i) + ".dbf\n";
    conf += "create_allow = " + user + "\ndrop_allow = " + user + "\nexchange_allow = " + user +
            "\n";
    server_ = std::make_unique<ServerHome>(conf);
    for (int i = 0; i < kRounds; i++)
      ASSERT_TRUE(make_people(server_->path("data/spare" + std::to_string(i) + ".dbf"),
                              {{"A", 1}, {"B", 2}}));
    ASSERT_TRUE(server_->start());
    for (auto& c : clients_) ASSERT_NO_FATAL_FAILURE(log_in(c, *server_));
  }
  void TearDown() override {
    for (auto& c : clients_) c.close_socket();
    server_.reset();
  }

  // Runs one request per entry of `sends` (client i sends sends[i]) released together.
  std::vector<Reply> together(const std::vector<std::function<Reply(RawClient&)>>& sends) {
    std::vector<Reply> replies(sends.size());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sends.size(); i++)
      threads.emplace_back([&, i] {
        ready++;
        while (ready.load() < (int)sends.size()) std::this_thread::yield();
        replies[i] = sends[i](clients_[i]);
      });
    for (auto& t : threads) t.join();
    return replies;
  }

  // Whether the table of alias `alias` is complete: its three files, opened by a
  // connection that did not make it, with the record length made.
  void expect_race_table(const std::string& alias, RawClient& other) {
    for (const char* ext : {".dbf", ".fpt", ".cdx"})
      EXPECT_TRUE(file_exists(server_->path("data/" + alias + ext))) << alias << ext;
    ASSERT_TRUE(other.sync());  // the notices of the round are taken
    Reply o = other.request(CMD_OPEN, 0, 0, 0, alias);
    ASSERT_TRUE(o.ok);
    EXPECT_GT(o.h.Command, 0) << alias << " " << o.h.Parm1;
    EXPECT_EQ(o.h.Parm1, kRaceRecordLength) << alias;
    if (o.h.Command > 0) other.request(CMD_CLOSE, o.h.Command, 0, 0, "", "", false);
    other.sync();
  }

  std::unique_ptr<ServerHome> server_;
  RawClient clients_[kClients];
  std::vector<std::string> spare_bytes_;
};

auto create_of(const std::string& alias) {
  return [alias](RawClient& c) { return c.request(CMD_CREATE, 0, 0, 0, "", race_table(alias)); };
}

TEST_F(NameRaces, OfFourCreatesOfOneAliasOneMakesTheTableAndTheOthersTouchNothing) {
  for (int round = 0; round < kRounds; round++) {
    const std::string alias = "race" + std::to_string(round);
    std::vector<Reply> r = together({create_of(alias), create_of(alias), create_of(alias),
                                     create_of(alias)});
    int winners = 0;
    for (const Reply& x : r) {
      ASSERT_TRUE(x.ok) << "round " << round;
      if (x.h.Command > 0) {
        winners++;
        EXPECT_EQ(x.h.Parm1, kRaceRecordLength);
      } else {
        EXPECT_TRUE(refused_with_known_code(x)) << "round " << round << " " << x.h.Parm1;
      }
    }
    EXPECT_EQ(winners, 1) << "round " << round;
    // The winner's table stands whole and opens elsewhere.
    for (size_t i = 0; i < r.size(); i++)
      if (r[i].h.Command <= 0) {
        ASSERT_NO_FATAL_FAILURE(expect_race_table(alias, clients_[i]));
        break;
      }
  }
}

TEST_F(NameRaces, CreateBesideDropOrExchangeOrNewAliasOfTheSameNameLeavesOneWholeOutcome) {
  struct Case {
    const char* name;
    std::function<Reply(RawClient&, const std::string& alias, int round)> other;
    // Checks the outcome, given the CREATE's reply and the other request's (cases in an
    // order where each leaves its rounds' aliases on their own files: EXCHANGE last).
    std::function<void(const Reply& create, const Reply& other, const std::string& alias,
                       int round)>
        check;
  };
  const std::vector<Case> cases = {
      {"DROP",
       [](RawClient& c, const std::string& alias, int) {
         return c.request(CMD_DROP, 0, 0, 0, alias);
       },
       [&](const Reply& create, const Reply& drop, const std::string& alias, int) {
         // Either the DROP came first (nothing to remove) or it found the table held.
         EXPECT_GT(create.h.Command, 0) << create.h.Parm1;
         EXPECT_TRUE(drop.h.Command == 0 || (drop.h.Command == REPLY_ERROR &&
                                             drop.h.Parm1 == ERR_LOCKED))
             << drop.h.Command << " " << drop.h.Parm1;
         if (create.h.Command > 0) expect_race_table(alias, clients_[2]);
       }},
      {"NEW_ALIAS",
       [](RawClient& c, const std::string&, int round) {
         return c.request(CMD_NEW_ALIAS, 0, 0, 0, "added" + std::to_string(round),
                          "data/added" + std::to_string(round) + ".dbf");
       },
       [&](const Reply& create, const Reply& added, const std::string& alias, int round) {
         EXPECT_GT(create.h.Command, 0) << create.h.Parm1;
         EXPECT_EQ(added.h.Command, CMD_NEW_ALIAS_NOTICE) << added.h.Parm1;
         if (create.h.Command > 0) expect_race_table(alias, clients_[2]);
         // The added alias is a table name like any other: made by a connection that
         // learnt it from the notice.
         const std::string name = "added" + std::to_string(round);
         Reply made;
         harness::wait_until([&] {
           made = clients_[3].request(CMD_CREATE, 0, 0, 0, "", race_table(name));
           return !(made.h.Command == REPLY_ERROR && made.h.Parm1 == ERR_UNKNOWN_ALIAS);
         });
         EXPECT_GT(made.h.Command, 0) << made.h.Parm1;
       }},
      {"EXCHANGE",
       [](RawClient& c, const std::string& alias, int round) {
         return c.request(CMD_EXCHANGE, 0, 0, 0, alias,
                          "data/spare" + std::to_string(round) + ".dbf");
       },
       [&](const Reply& create, const Reply& exchange, const std::string& alias, int round) {
         const std::string spare = server_->path("data/spare" + std::to_string(round) + ".dbf");
         EXPECT_EQ(exchange.h.Command, CMD_REOPEN) << exchange.h.Parm1;
         // The spare table is never overwritten nor removed, whoever won.
         EXPECT_EQ(read_file(spare), spare_bytes_[round]);
         if (create.h.Command > 0) {
           // Made before the move: its own files, with the record length it made.
           EXPECT_EQ(create.h.Parm1, kRaceRecordLength);
           for (const char* ext : {".dbf", ".fpt", ".cdx"})
             EXPECT_TRUE(file_exists(server_->path("data/" + alias + ext)));
         } else {
           // After the move: the alias names the spare table, which exists already.
           EXPECT_TRUE(refused_with_known_code(create)) << create.h.Parm1;
           for (const char* ext : {".dbf", ".fpt", ".cdx"})
             EXPECT_FALSE(file_exists(server_->path("data/" + alias + ext))) << ext;
         }
       }},
  };
  for (int round = 0; round < kRounds; round++)
    spare_bytes_.push_back(
        read_file(server_->path("data/spare" + std::to_string(round) + ".dbf")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; round++) {
      const std::string alias = "race" + std::to_string(round);
      // Each case has its rounds' aliases fresh: DROP the tables of the case before.
      for (RawClient& cl : clients_) cl.request(CMD_CLOSE_ALL, 0, 0, 0, "", "", false);
      for (RawClient& cl : clients_) ASSERT_TRUE(cl.sync());
      for (const char* ext : {".dbf", ".fpt", ".cdx"})
        std::remove(server_->path("data/" + alias + ext).c_str());
      std::vector<Reply> r = together(
          {create_of(alias), [&](RawClient& cl) { return c.other(cl, alias, round); }});
      ASSERT_TRUE(r[0].ok && r[1].ok) << "round " << round;
      SCOPED_TRACE("round " + std::to_string(round));
      c.check(r[0], r[1], alias, round);
    }
  }
}

}  // namespace
