// One syntax of a schedule_task value: the scheduler's ParseSchedule, the shared
// schedule_syntax, the check of a configuration text to be written and the server-start
// pass without a scheduler all accept and refuse the same texts, and read them alike.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/config/schedule_syntax.h"
#include "server/daemon/schedule.h"
#include "server/daemon/startup.h"
#include "util/vexaerr_codes.h"
#include "test_config_home.h"

using vexatest::TempHome;

namespace {

// Accepts every target, so ParseSchedule here refuses only for syntax and never returns -2 for a
// missing target.
bool any_target(const char*) { return true; }

struct SyntaxCase {
  std::string text;
  bool good;
};

// Built once and shared by both syntax tests. Padding with spaces or tabs is accepted. The target
// is the whole rest of the line, so "two words.sl" is one target. A target of exactly
// SCHEDULE_TARGET_CHARS characters passes, while one more character is refused.
const std::vector<SyntaxCase>& syntax_cases() {
  static const std::vector<SyntaxCase> cases = {
      {"0 3 * * * backup.sl", true},
      {"*/15 * * * * poll", true},
      {"0 22-2 * * * x", true},
      {"0-30/10 5 * * * x", true},
      {"5 1,15 * * * x", true},
      {"0 12 * * mon-fri x", true},
      {"0 12 * * Sat,sun x", true},
      {"0 0 * Jan,jul * x", true},
      {"0 0 * dec-jan * x", true},
      {"0 12 3 * mon rep", true},
      {"0 12 1-31 * mon rep", true},
      {"59 23 31 12 6 last", true},
      {"  0 0 * * *   padded  ", true},
      {"0\t0\t*\t*\t*\ttabbed", true},
      {"0 0 * * * two words.sl", true},
      {"0 0 * * * " + std::string(SCHEDULE_TARGET_CHARS, 'p'), true},
      {"60 * * * * x", false},
      {"0 24 * * * x", false},
      {"0 0 0 * * x", false},
      {"0 0 32 * * x", false},
      {"0 0 * 0 * x", false},
      {"0 0 * 13 * x", false},
      {"0 0 * * 7 x", false},
      {"0 0 * Jax * x", false},
      {"0 0 * * xyz x", false},
      {"0 0 * * mon;tue x", false},
      {"*/0 * * * * x", false},
      {"0-59/0 * * * * x", false},
      {"0 */ * * * x", false},
      {"0 0 1- * * x", false},
      {"1-2-3 * * * * x", false},
      {"5x * * * * x", false},
      {"a * * * * x", false},
      {"99999999999 * * * * x", false},
      {"0 0 * * *", false},
      {"0 0 * * *   ", false},
      {"0 0 * *", false},
      {"", false},
      {"0 0 * * * " + std::string(SCHEDULE_TARGET_CHARS + 1, 'p'), false},
  };
  return cases;
}

TEST(ScheduleSyntax, TheSchedulerTheSharedCheckAndTheConfigurationCheckAgree) {
  // The hook is global state, so it is saved here and restored after the loop; later tests then
  // see the check they started with.
  bool (*saved)(const char*) = schedule_target_exists;
  schedule_target_exists = any_target;
  for (const SyntaxCase& c : syntax_cases()) {
    SCOPED_TRACE("\"" + c.text + "\"");
    // Emptying the schedule first means list_first shows only what this case added, and lets a
    // refused case prove that nothing was kept.
    clear_schedule();
    const int parsed = ParseSchedule(c.text.c_str());
    ScheduleFields fields;
    ScheduleError error{};
    const bool shared = schedule_syntax(c.text.c_str(), &fields, &error);
    // The configuration check reads the same text as a one-line file. A line of 0 means it found
    // no problem, and any other value is the line it refused.
    const ConfigCheck check = check_config_text("schedule_task = " + c.text + "\n");
    EXPECT_EQ(parsed, c.good ? 0 : -1);
    EXPECT_EQ(shared, c.good);
    EXPECT_EQ(check.line == 0, c.good) << check.problem;
    if (!c.good) {
      EXPECT_EQ(list_first(schedule_list()), nullptr);
      // A refused text gets the same message from the configuration check as from
      // schedule_problem, and that message always starts with "Bad schedule task: ".
      EXPECT_EQ(check.problem, schedule_problem(error));
      EXPECT_EQ(check.problem.rfind("Bad schedule task: ", 0), 0u) << check.problem;
      continue;
    }
    // The task the scheduler keeps is what the shared check read.
    auto* task = static_cast<ScheduleTask*>(list_first(schedule_list()));
    ASSERT_NE(task, nullptr);
    // The target, every flag array and by_interval must match byte for byte, so the scheduler and
    // the shared check cannot read one text two ways.
    EXPECT_STREQ(task->when.target, fields.target);
    EXPECT_EQ(0, std::memcmp(task->when.minute, fields.minute, sizeof fields.minute));
    EXPECT_EQ(0, std::memcmp(task->when.hour, fields.hour, sizeof fields.hour));
    EXPECT_EQ(0, std::memcmp(task->when.mday, fields.mday, sizeof fields.mday));
    EXPECT_EQ(0, std::memcmp(task->when.month, fields.month, sizeof fields.month));
    EXPECT_EQ(0, std::memcmp(task->when.wday, fields.wday, sizeof fields.wday));
    EXPECT_EQ(task->when.by_interval, fields.by_interval);
    EXPECT_EQ(check.keys, std::vector<std::string>{"schedule_task"});
  }
  clear_schedule();
  schedule_target_exists = saved;
}

TEST(ScheduleSyntax, TheRefusalNamesTheFieldAndItsRange) {
  struct Case {
    const char* text;
    const char* problem;
  } cases[] = {
      {"0 24 * * * x", "Bad schedule task: the hour 24 is outside 0..23"},
      {"0 0 * 13 * x", "Bad schedule task: the month 13 is outside 1..12"},
      {"0 0 0 * * x", "Bad schedule task: the day of month 0 is outside 1..31"},
      {"*/0 * * * * x", "Bad schedule task: the minute \"*/0\" has a step below 1"},
      {"0 0 * Jax * x",
       "Bad schedule task: the month \"Jax\" is not a number, a name, a range or a step"},
      {"0 0 * * mon;tue x",
       "Bad schedule task: the day of week \"mon;tue\" holds a character that is not ',' after an "
       "item"},
      {"0 0 * * *", "Bad schedule task: the procedure is missing"},
  };
  for (const Case& c : cases) {
    ScheduleFields fields;
    ScheduleError error{};
    ASSERT_FALSE(schedule_syntax(c.text, &fields, &error)) << c.text;
    EXPECT_EQ(schedule_problem(error), c.problem) << c.text;
  }
  // What the passes would cut off at a second "=" is refused by the check.
  const ConfigCheck cut = check_config_text("schedule_task = 0 0 * * * a=b.sl\n");
  EXPECT_EQ(cut.line, 1);
  EXPECT_EQ(cut.problem, "Bad schedule task: a second '=' would cut it short");
}

// The start pass of a reader that has no scheduler (the tools', the administration's) still
// refuses what the scheduler refuses, with the scheduler's messages; the daemon's own pass
// reads the good lines into its schedule.
TEST(ScheduleSyntax, TheStartPassWithoutASchedulerRefusesWhatTheSchedulerRefuses) {
  for (const SyntaxCase& c : syntax_cases()) {
    SCOPED_TRACE("\"" + c.text + "\"");
    // Each text goes through read_config twice: once with no hooks and once with a ConfigHooks
    // whose two entries are null. Both runs must accept and refuse the same texts.
    for (int hooked = 0; hooked < 2; hooked++) {
      TempHome home;
      home.write_conf("log_level = 1\nschedule_task = " + c.text + "\n");
      const ConfigHooks none{nullptr, nullptr};
      const ConfigVerdict v = read_config(0, nullptr, hooked ? &none : nullptr);
      EXPECT_EQ(v.complete, c.good);
      // A good line ends the pass with ERR_CONNECTION_REFUSED and a bad one with ERR_CONFIG_ENTRY,
      // so the two outcomes differ in their code as well as in complete.
      EXPECT_EQ(v.code, c.good ? ERR_CONNECTION_REFUSED : ERR_CONFIG_ENTRY);
      if (!c.good) {
        // The refusal must be logged with the same two messages the server start logs for a bad
        // schedule line.
        const std::string log = home.log();
        EXPECT_NE(log.find("Syntax error at"), std::string::npos) << log;
        EXPECT_NE(log.find("ERROR: Error in schedule task definition:"), std::string::npos) << log;
      }
    }
  }
  // The daemon's pass with a target that exists.
  TempHome home;
  // job.sl is written because this pass checks the target with schedule_target_exists as the test
  // leaves it, with no override that accepts everything.
  home.write("job.sl", "% nothing\n");
  home.write_conf("schedule_task = 30 2 * * mon-fri job.sl\n");
  clear_schedule();
  const ConfigVerdict v = start_config_pass();
  EXPECT_TRUE(v.complete);
  auto* task = static_cast<ScheduleTask*>(list_first(schedule_list()));
  ASSERT_NE(task, nullptr);
  EXPECT_STREQ(task->when.target, "job.sl");
  // For "30 2 * * mon-fri", minute entry 30 is set, weekday index 1 is set by mon, and index 0
  // stays clear since the range starts at mon.
  EXPECT_EQ(task->when.minute[30], 1);
  EXPECT_EQ(task->when.wday[1], 1);
  EXPECT_EQ(task->when.wday[0], 0);
  clear_schedule();
}

}  // namespace
