// The schedule_task parser and the due-minute check: a table of lines against the minutes
// they start in, with TZ set; invalid lines; the day rule; clock changes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "server/daemon/schedule.h"
#include "server/ipc/shm.h"

namespace {

bool any_target(const char*) { return true; }

class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    use_tz("UTC");
    schedule_target_exists = any_target;
    clear_schedule();
  }
  void TearDown() override {
    clear_schedule();
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void use_tz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // Seconds since the epoch of a local time.
  static time_t local(int y, int mo, int d, int h, int mi) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_isdst = -1;
    return mktime(&t);
  }
  // Every local "HH:MM" (or "Www HH:MM" / "DD HH:MM" with `with_day`) in [from, to) at
  // which the single parsed task is due, checked minute by minute as the master would.
  static std::vector<std::string> due_minutes(time_t from, time_t to, const char* format) {
    std::vector<std::string> out;
    for (time_t t = from; t < to; t += 60) {
      if (!due_tasks(t - 60, t).empty()) {
        struct tm lt {};
        localtime_r(&t, &lt);
        char buf[32];
        strftime(buf, sizeof buf, format, &lt);
        out.push_back(buf);
      }
    }
    return out;
  }
  std::string saved_tz_;
  bool had_tz_ = false;
};

struct DueCase {
  const char* line;
  int from_day;  // day of January 2024 (1 Jan 2024 is a Monday) the scan starts on
  int days;      // how many days the scan covers
  const char* format;
  std::vector<std::string> expected;
};

TEST_F(Schedule, LinesStartInTheirDueMinutes) {
  const std::vector<DueCase> cases = {
      {"0 3 * * * backup.sl", 1, 1, "%H:%M", {"03:00"}},
      {"*/15 * * * * poll", 1, 1, "%H", std::vector<std::string>(96, "")},  // checked below
      {"0 22-2 * * * x",
       1,
       2,
       "%d %H:%M",
       {"01 00:00", "01 01:00", "01 02:00", "01 22:00", "01 23:00", "02 00:00", "02 01:00",
        "02 02:00", "02 22:00", "02 23:00"}},
      {"0-30/10 5 * * * x", 1, 1, "%H:%M", {"05:00", "05:10", "05:20", "05:30"}},
      {"5 1,15 * * * x", 1, 1, "%H:%M", {"01:05", "15:05"}},
      {"0 12 * * mon-fri x", 1, 8, "%a", {"Mon", "Tue", "Wed", "Thu", "Fri", "Mon"}},
      {"0 12 * * Sat,sun x", 1, 8, "%a %d", {"Sat 06", "Sun 07"}},
      // Day of month and weekday both restricted: either matches.
      {"0 12 3 * mon rep", 1, 9, "%a %d", {"Mon 01", "Wed 03", "Mon 08"}},
      // Only the weekday restricted: the day-of-month "*" is cleared.
      {"0 12 * * mon rep", 1, 9, "%a %d", {"Mon 01", "Mon 08"}},
      // 1-31 restricts the day of month (entry 0 is not set): every day runs.
      {"0 12 1-31 * mon rep", 1, 3, "%d", {"01", "02", "03"}},
      {"0 0 * Feb * x",
       1,
       40,
       "%m-%d",
       {"02-01", "02-02", "02-03", "02-04", "02-05", "02-06", "02-07", "02-08", "02-09"}},
      {"0 0 * dec-jan * x", 30, 3, "%m-%d", {"01-30", "01-31"}},
  };
  for (const DueCase& c : cases) {
    SCOPED_TRACE(c.line);
    clear_schedule();
    ASSERT_EQ(ParseSchedule(c.line), 0);
    const time_t from = local(2024, 1, c.from_day, 0, 0);
    const auto got = due_minutes(from, from + (time_t)c.days * 86400, c.format);
    if (std::string(c.line).rfind("*/15", 0) == 0) {
      ASSERT_EQ(got.size(), 96u);
      const auto mins = due_minutes(from, from + 3600, "%M");
      EXPECT_EQ(mins, (std::vector<std::string>{"00", "15", "30", "45"}));
      continue;
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(Schedule, CapitalisedNamesEqualLowerCase) {
  ASSERT_EQ(ParseSchedule("0 0 * Jan * a"), 0);
  ASSERT_EQ(ParseSchedule("0 0 * jan * b"), 0);
  auto* first = static_cast<ScheduleTask*>(list_first(schedule_list()));
  auto* second = static_cast<ScheduleTask*>(list_next(schedule_list(), first));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(0, memcmp(first->when.month, second->when.month, sizeof first->when.month));
  EXPECT_EQ(first->when.month[0], 1);
  EXPECT_EQ(std::string(first->when.target), "a");
}

TEST_F(Schedule, InvalidLinesAreRefusedWithoutTouchingMemory) {
  const char* bad[] = {
      "60 * * * * x",       // minute 60
      "0 24 * * * x",       // hour 24
      "0 0 * 0 * x",        // month 0
      "0 0 * 13 * x",       // month 13
      "0 0 0 * * x",        // day 0
      "0 0 32 * * x",       // day 32
      "*/0 * * * * x",      // step 0
      "0-59/0 * * * * x",   // step 0 on a range
      "0 0 * * 7 x",        // weekday 7
      "0 0 * * xyz x",      // unknown name
      "0 0 * * mon;tue x",  // bad separator
      "a * * * * x",        // not a number
      "0 0 * * *",          // no target
      "0 0 1- * * x",       // range without its end
      "99999999999 * * * * x",
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ParseSchedule(line), -1);
  }
  EXPECT_EQ(list_first(schedule_list()), nullptr);
}

TEST_F(Schedule, MissingTargetIsReportedApart) {
  schedule_target_exists = [](const char*) { return false; };
  EXPECT_EQ(ParseSchedule("0 0 * * * nothing"), -2);
  EXPECT_EQ(list_first(schedule_list()), nullptr);
}

TEST_F(Schedule, ParseFieldLeavesFlagsAloneOnError) {
  uint8_t flags[24];
  memset(flags, 7, sizeof flags);
  EXPECT_EQ(ParseField(flags, 24, 0, nullptr, "3-24 rest"), nullptr);
  for (uint8_t f : flags) EXPECT_EQ(f, 7);
  const char* rest = ParseField(flags, 24, 0, nullptr, "22-2/2  rest");
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(rest, "rest");
  std::vector<int> set;
  for (int i = 0; i < 24; i++)
    if (flags[i]) set.push_back(i);
  EXPECT_EQ(set, (std::vector<int>{0, 2, 22}));
}

TEST_F(Schedule, LongCheckIntervalStartsADueTaskOnce) {
  ASSERT_EQ(ParseSchedule("* * * * * every"), 0);
  const time_t from = local(2024, 1, 1, 10, 0);
  EXPECT_EQ(due_tasks(from, from + 3 * 3600).size(), 1u);
  EXPECT_EQ(due_tasks(from + 3 * 3600, from + 3 * 3600).size(), 0u);  // same minute again
  EXPECT_EQ(due_tasks(from + 3 * 3600, from + 3 * 3600 + 60).size(), 1u);
}

// Clocks going back: 01:00-01:59 happens twice. A task at a fixed time runs once; a task
// by interval runs in both passes of the hour, every minute of it when it runs every minute.
TEST_F(Schedule, RepeatedHourWhenClocksGoBackRunsFixedTimesOnceAndIntervalsThroughout) {
  use_tz("America/New_York");
  ASSERT_EQ(ParseSchedule("30 1 * * * half"), 0);
  ASSERT_EQ(ParseSchedule("*/20 * * * * often"), 0);
  ASSERT_EQ(ParseSchedule("* * * * * every"), 0);
  ASSERT_EQ(ParseSchedule("15 * * * * hourly"), 0);
  ASSERT_EQ(ParseSchedule("0-59 1 * * * listed"), 0);
  const time_t start = local(2024, 11, 3, 0, 0);  // EDT; back to EST at 02:00 EDT
  std::map<std::string, std::vector<std::string>> ran;
  for (time_t t = start; t < start + 4 * 3600; t += 60) {
    for (ScheduleTask* task : due_tasks(t - 60, t)) {
      struct tm lt {};
      localtime_r(&t, &lt);
      char buf[16];
      strftime(buf, sizeof buf, "%H:%M%Z", &lt);
      ran[task->when.target].push_back(buf);
    }
  }
  // Four real hours: 00:xx EDT, 01:xx EDT, 01:xx EST, 02:xx EST.
  EXPECT_EQ(ran["half"], (std::vector<std::string>{"01:30EDT"}));
  EXPECT_EQ(ran["often"],
            (std::vector<std::string>{"00:00EDT", "00:20EDT", "00:40EDT", "01:00EDT", "01:20EDT",
                                      "01:40EDT", "01:00EST", "01:20EST", "01:40EST", "02:00EST",
                                      "02:20EST", "02:40EST"}));
  EXPECT_EQ(ran["hourly"],
            (std::vector<std::string>{"00:15EDT", "01:15EDT", "01:15EST", "02:15EST"}));
  ASSERT_EQ(ran["every"].size(), 240u);
  EXPECT_EQ(ran["every"][60], "01:00EDT");
  EXPECT_EQ(ran["every"][120], "01:00EST");
  EXPECT_EQ(ran["every"][179], "01:59EST");
  // Minutes listed by value are a fixed time: the repeated hour does not run them again.
  ASSERT_EQ(ran["listed"].size(), 60u);
  EXPECT_EQ(ran["listed"].front(), "01:00EDT");
  EXPECT_EQ(ran["listed"].back(), "01:59EDT");
}

// Clocks going forward: 02:00-02:59 does not exist and is not made up.
TEST_F(Schedule, SkippedHourWhenClocksGoForwardIsNotMadeUp) {
  use_tz("America/New_York");
  ASSERT_EQ(ParseSchedule("30 2 * * * skipped"), 0);
  ASSERT_EQ(ParseSchedule("0 3 * * * after"), 0);
  const time_t start = local(2024, 3, 10, 0, 0);
  std::vector<std::string> ran;
  for (time_t t = start; t < start + 5 * 3600; t += 60)
    for (ScheduleTask* task : due_tasks(t - 60, t)) ran.push_back(task->when.target);
  EXPECT_EQ(ran, (std::vector<std::string>{"after"}));
}

}  // namespace

namespace {

// Task starts as the master makes them, with the process start replaced: a status segment
// of its own (two connection slots, then the task slots).
class TaskStart : public Schedule {
 protected:
  static constexpr int kSlots = 2;
  void SetUp() override {
    Schedule::SetUp();
    saved_ = shm;
    std::memset(segment_, 0, sizeof segment_);
    shm.slot = segment_;
    shm.info = reinterpret_cast<ServerInfo*>(&segment_[0]);
    shm.slots = kSlots;
    starts_ = 0;
  }
  void TearDown() override {
    shm = saved_;
    schedule_fork = fork;
    Schedule::TearDown();
  }
  std::vector<int32_t> task_pids() const {
    std::vector<int32_t> out;
    for (int i = kSlots; i < kSlots + TASK_SLOTS; i++) out.push_back(segment_[i].pid);
    return out;
  }
  static pid_t failing_fork() {
    starts_++;
    errno = EAGAIN;
    return -1;
  }
  // A start that "succeeds" without a process: the slot keeps a pid nobody has.
  static pid_t pretend_fork() { return (pid_t)(0x7FFF0000 + ++starts_); }
  static int starts_;
  SharedObjects saved_{};
  ConnectionSlot segment_[1 + kSlots + TASK_SLOTS]{};
};
int TaskStart::starts_ = 0;

TEST_F(TaskStart, FailedStartFreesTheTaskSlot) {
  ASSERT_EQ(ParseSchedule("* * * * * every"), 0);
  schedule_fork = failing_fork;
  const time_t t = local(2024, 1, 1, 10, 0);
  CheckTasks(t - 30, t + 10);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(task_pids(), std::vector<int32_t>(TASK_SLOTS, SLOT_FREE));
  // The next minute finds the slot free again.
  CheckTasks(t + 10, t + 70);
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(task_pids(), std::vector<int32_t>(TASK_SLOTS, SLOT_FREE));
}

// Checked every ten seconds, as a master with a short interval does: the task starts once
// in each of two consecutive minutes, each time in a slot of its own.
TEST_F(TaskStart, TaskDueEveryMinuteStartsOnceInEachOfTwoMinutes) {
  ASSERT_EQ(ParseSchedule("* * * * * every"), 0);
  schedule_fork = pretend_fork;
  const time_t t = local(2024, 1, 1, 10, 0) + 30;
  for (time_t now = t; now + 10 <= t + 110; now += 10) CheckTasks(now, now + 10);
  EXPECT_EQ(starts_, 2);
  std::vector<int32_t> expected(TASK_SLOTS, SLOT_FREE);
  expected[0] = 0x7FFF0001;
  expected[1] = 0x7FFF0002;
  EXPECT_EQ(task_pids(), expected);
}

}  // namespace
