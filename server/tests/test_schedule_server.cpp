// Scheduled tasks in a real server: a task due every minute starts once in its minute, in
// a task slot, logged in as the scheduler; it outlives the reaper's idle limit without
// being taken, and its slot is free again after it ends.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "table_fixture.h"

using namespace vexatest;

namespace {

// Counts the lines of text that begin with prefix, because rfind from position 0 can only match at
// the start of the line. For "start 120\ndone\n" and the prefix "start" it returns 1, and for
// empty text it returns 0.
int count_lines_starting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) n++;
  return n;
}

// Returns the whole file as a string. While ticks.txt does not exist yet, the stream fails and the
// result is empty, so the wait predicates below stay false instead of failing.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ScheduledTask, RunsOncePerDueMinuteOutlivesTheReaperAndFreesItsSlot) {
  ServerHome server("schedule_interval = 1\nschedule_task = * * * * * tick\n", false,
                    {{"VEXAREAP", "2"}});
  {
    // tick appends a start line holding its start time, busy-waits five seconds, then appends
    // done. Opening and closing the file around each write puts the start line on disk before the
    // wait, which the first wait_until below relies on.
    std::ofstream sl(server.path("etc/vexa.sl"));
    sl << "define tick() {\n"
          "  variable fp = fopen(\"ticks.txt\", \"a\");\n"
          "  () = fprintf(fp, \"start %d\\n\", _time());\n"
          "  () = fclose(fp);\n"
          "  variable t = _time();\n"
          "  while (_time() < t + 5) { }\n"  // longer than the reaper's idle limit
          "  fp = fopen(\"ticks.txt\", \"a\");\n"
          "  () = fprintf(fp, \"done\\n\");\n"
          "  () = fclose(fp);\n"
          "}\n";
  }
  ASSERT_TRUE(server.start()) << server.log_text();
  const std::string ticks = server.path("ticks.txt");
  ASSERT_TRUE(harness::wait_until(
      [&] { return read_file(ticks).find("start") != std::string::npos; }, 70000))
      << server.log_text();

  harness::SharedView view;
  ASSERT_TRUE(view.attach(server.key()));
  // Task slots come right after the connection slots, so the first task slot's index is the slot
  // count held in the server info.
  const int first_task_slot = view.info().slots;
  int running = 0;
  for (int i = first_task_slot; i < first_task_slot + TASK_SLOTS; i++) {
    // A pid of zero or below marks a free slot, which does not count as a running task.
    if (view.slot(i).pid <= 0) continue;
    running++;
    EXPECT_STREQ(view.slot(i).user, "Scheduler");
    EXPECT_STREQ(view.slot(i).host, "tick");
  }
  EXPECT_EQ(running, 1);

  ASSERT_TRUE(harness::wait_until(
      [&] { return read_file(ticks).find("done") != std::string::npos; }, 20000))
      << server.log_text();
  const std::string text = read_file(ticks);
  EXPECT_EQ(count_lines_starting(text, "start"), 1) << text;
  EXPECT_EQ(count_lines_starting(text, "done"), 1) << text;
  EXPECT_EQ(server.log_text().find("no longer alive"), std::string::npos) << server.log_text();
  // Once tick has returned, every task slot must go back to pid 0. A slot still held would mean
  // the task is still counted as running.
  EXPECT_TRUE(harness::wait_until([&] {
    for (int i = first_task_slot; i < first_task_slot + TASK_SLOTS; i++)
      if (view.slot(i).pid != 0) return false;
    return true;
  }));
  EXPECT_NE(server.log_text().find("Executing schedule task (tick)"), std::string::npos);

  // The master checks every second: within the same minute the task does not start again.
  long started = 0;
  // Adding 6 skips "start " to reach the logged time. For example, "start 120" gives 120, whose
  // minute is 120 / 60 = 2.
  std::istringstream(text.substr(text.find("start") + 6)) >> started;
  const time_t now = time(nullptr);
  // A later minute may start the task again, so the repeat check only counts when both now and the
  // time after the two-second sleep still fall in the start minute.
  if (now / 60 == started / 60) {
    sleep(2);
    const std::string again = read_file(ticks);
    if (time(nullptr) / 60 == started / 60) {
      EXPECT_EQ(count_lines_starting(again, "start"), 1);
    }
  }
}

TEST(ScheduledTask, InvalidLineStopsTheStart) {
  ServerHome server("schedule_task = 60 * * * * tick\n");
  server.run();
  EXPECT_TRUE(server.log_has("Syntax error at", 10000)) << server.log_text();
  EXPECT_TRUE(server.log_has("Error in schedule task definition", 2000)) << server.log_text();
  EXPECT_TRUE(harness::wait_until(
      [&] {
        harness::Client c;
        // A false connect_tcp means nothing accepts connections, which shows that the refused
        // schedule line stopped the start.
        return !c.connect_tcp(server.port());
      },
      5000));
}

}  // namespace
