// The alias generation that tells a connection an alias has moved counts only moves that
// happened, and never comes back to a value a connection still holds: a connection that
// logged in before a move and opens the alias after it opens the file the configuration
// names now, however many EXCHANGEs were refused in between and wherever the count
// started (a seam starts it near the end of a 16-bit and of a 64-bit count).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tts_fixture.h"
#include "util/vexaerr_codes.h"

using namespace vexatest;

namespace {

// people is handle 1, plain handle 2.
std::string conf() {
  const std::string user = current_user();
  return "alias = people data/people.dbf\n"
         "alias = plain data/plain.dbf\n"
         "exchange_allow = " +
         user + "\n";
}
constexpr int kPeople = 1;

uint64_t generation_of(const ServerHome& server) {
  harness::SharedView view;
  if (!view.attach(server.key())) return 0;
  return __atomic_load_n(&view.info().alias_generation, __ATOMIC_ACQUIRE);
}

struct GenerationCase {
  const char* name;
  const char* start;  // the seam's start value, "" for none
  int refused;        // EXCHANGEs refused after the one that moves the alias
};

class AliasGeneration : public ::testing::TestWithParam<GenerationCase> {};

TEST_P(AliasGeneration, RefusedMovesCountNothingAndNoWriteLandsInTheOldFile) {
  const GenerationCase& c = GetParam();
  std::map<std::string, std::string> env;
  if (*c.start) env["VEXA_ALIAS_GENERATION_START"] = c.start;
  ServerHome server(conf(), false, env);
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}}));
  ASSERT_TRUE(make_people(server.path("data/other.dbf"), {{"OTHER", 1}}));
  ASSERT_TRUE(make_people(server.path("data/plain.dbf"), {{"PLAIN", 2}}));
  ASSERT_TRUE(server.start());
  const uint64_t start = *c.start ? std::stoull(c.start, nullptr, 0) : 0;
  EXPECT_EQ(generation_of(server), start);

  RawClient late, mover;
  ASSERT_NO_FATAL_FAILURE(log_in(late, server));  // its alias list names people.dbf
  ASSERT_NO_FATAL_FAILURE(log_in(mover, server));
  const Reply moved = mover.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/other.dbf");
  ASSERT_EQ(moved.h.Command, CMD_REOPEN) << moved.h.Parm1;
  EXPECT_EQ(generation_of(server), start + 1) << "one move, one count (wrapping at 64 bits)";
  for (int i = 0; i < c.refused; i++) {
    // plain.dbf belongs to the alias plain: refused, nothing moved.
    const Reply refused = mover.request(CMD_EXCHANGE, 0, 0, 0, "people", "data/plain.dbf");
    ASSERT_EQ(refused.h.Command, REPLY_ERROR) << i;
    ASSERT_EQ(refused.h.Parm1, ERR_ALIAS_FILE_TAKEN) << i;
  }
  EXPECT_EQ(generation_of(server), start + 1) << "a refused EXCHANGE counted a move";

  ASSERT_EQ(late.request(CMD_OPEN, 0, 0, 0, "people").h.Command, kPeople);
  const Reply updated = late.request(CMD_UPDATE, kPeople, 1, 0, "", person_record("LATE", 30));
  EXPECT_EQ(updated.h.Command, 0) << updated.h.Parm1;
  late.request(CMD_CLOSE, kPeople, 0, 0, "", "", false);
  ASSERT_TRUE(late.sync());
  EXPECT_EQ(table_images(server.path("data/people.dbf")),
            std::vector<std::string>{person_record("SMITH", 20)})
      << "a write landed in the file no alias names";
  EXPECT_EQ(table_images(server.path("data/other.dbf")),
            std::vector<std::string>{person_record("LATE", 30)});
}

INSTANTIATE_TEST_SUITE_P(
    Start, AliasGeneration,
    ::testing::Values(GenerationCase{"FromZero", "", 3},
                      GenerationCase{"AtTheEndOfSixteenBits", "0xFFFF", 3},
                      GenerationCase{"AtTheEndOfSixtyFourBits", "0xFFFFFFFFFFFFFFFF", 3}),
    [](const ::testing::TestParamInfo<GenerationCase>& i) { return std::string(i.param.name); });

}  // namespace
