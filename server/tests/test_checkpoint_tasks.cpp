// The master's checkpoint takes none of the scheduler's task slots: while a timer
// checkpoint is held in the middle of its work, three tasks due in one minute all run,
// and a fourth due with them (every task slot busy with tasks) is skipped, logged with the
// count of its skips.
#include <gtest/gtest.h>

#include <time.h>

#include <fstream>
#include <sstream>

#include "checkpoint_fixture.h"

using namespace vexatest;

namespace {

int lines_of(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.empty() ? 0 : 1;
  return n;
}

TEST(CheckpointTasks, HeldCheckpointTakesNoSlotOfTheTasksDueMeanwhile) {
  // The schedule runs a little ahead, so that a minute begins some seconds from now: by
  // then the commit is made and the timer's checkpoint held.
  const long shift = (48 - (long)(time(nullptr) % 60) + 60) % 60;
  std::string conf = std::string(kConf) + "schedule_interval = 1\n";
  for (const char* t : {"t1", "t2", "t3", "t4"})
    conf += std::string("schedule_task = * * * * * ") + t + "\n";
  ServerHome server(conf, false,
                    with(kNoIdleCheckpoint, {{"VEXA_CHECKPOINT_INTERVAL_MS", "300"},
                                             {"VEXA_CHECKPOINT_TIMER_PAUSE_MS", "25000"},
                                             {"VEXA_SCHEDULE_SHIFT", std::to_string(shift)}}));
  {
    std::ofstream sl(server.path("etc/vexa.sl"));
    // t1 to t3 keep their slots a few seconds, so that t4, due in the same minute, finds
    // them busy however fast the machine starts and ends them.
    for (const char* t : {"t1", "t2", "t3", "t4"})
      sl << "define " << t << "() {\n"
         << "  variable fp = fopen(\"tasks.txt\", \"a\");\n"
         << "  () = fprintf(fp, \"" << t << "\\n\");\n"
         << "  () = fclose(fp);\n"
         << (std::string(t) == "t4"
                 ? ""
                 : "  variable until = _time() + 4;\n  while (_time() < until) {}\n")
         << "}\n";
  }
  ASSERT_NO_FATAL_FAILURE(make_tables(server));
  ASSERT_TRUE(server.start()) << server.log_text();
  // The connection stays (its end would checkpoint its commit itself).
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(open_both(c, server));
  ASSERT_NO_FATAL_FAILURE(commit_level(c, {{1, CMD_UPDATE, 1, person_record("HELD", 21)}}));
  ASSERT_TRUE(server.log_has("Checkpoint process pauses", 15000)) << server.log_text();
  const std::string tasks = server.path("tasks.txt");
  EXPECT_TRUE(harness::wait_until([&] { return lines_of(read_file(tasks)) >= 3; }, 75000))
      << read_file(tasks) << server.log_text();
  EXPECT_TRUE(server.log_has("Schedule task t4 skipped 1 times", 10000)) << server.log_text();
  const std::string ran = read_file(tasks);
  for (const char* t : {"t1", "t2", "t3"})
    EXPECT_NE(ran.find(std::string(t) + "\n"), std::string::npos) << t << " ran\n" << ran;
  EXPECT_EQ(ran.find("t4"), std::string::npos);
  const std::string log = server.log_text();
  for (const char* t : {"t1", "t2", "t3"})
    EXPECT_EQ(log.find(std::string("execute schedule task ") + t + "\n"), std::string::npos)
        << t << " was skipped\n"
        << log;
  c.close_socket();
  server.stop();
  EXPECT_EQ(table_images(server.path("data/people.dbf"))[0], person_record("HELD", 21));
}

}  // namespace
