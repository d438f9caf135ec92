// A gateway ended by a signal gives back what it held within seconds, whatever the signal:
// a web server sends SIGTERM (or SIGHUP) when its client goes away or the CGI time limit
// passes, and SIGKILL after; the record a page script had locked in its level is free for
// other writers again, and its server slot for other gateways.
#include "gateway_fixture.h"

namespace {

using cgitest::GatewayHome;
using cgitest::Output;

struct KillCase {
  const char* gateway;
  int sig;
};

std::string case_name(const ::testing::TestParamInfo<KillCase>& info) {
  return std::string(info.param.gateway) + "_" + std::to_string(info.param.sig);
}

class GatewayKills : public ::testing::TestWithParam<KillCase> {};

// The script that locks record 1 in its level and then waits, and the one that writes it.
std::string holder_script(const std::string& marker) {
  return "define hold() {\n"
         "if (vexaConnect(\"\") < 1) { vexaPuts(\"no server\\n\"); return; }\n"
         "vexaBegin();\n"
         "vexaGo(\"people\", 1);\n"
         "vexaReplace(\"people\", \"NAME\", \"HELD\");\n"
         "vexaUpdate(\"people\");\n"
         "vexaPuts(\"held \" + string(vexaerrno) + \"\\n\");\n"
         "() = vexaIncCount(\"" +
         marker + "\");\nsleep(60);\n}\nhold();\n";
}
const char* const WRITER_SCRIPT =
    "define write_record() {\n"
    "if (vexaConnect(\"\") < 1) { vexaPuts(\"refused \" + string(vexaerrno) + \"\\n\"); return; }\n"
    "vexaGo(\"people\", 1);\n"
    "vexaReplace(\"people\", \"NAME\", \"WRITER\");\n"
    "vexaUpdate(\"people\");\n"
    "vexaPuts(\"update \" + string(vexaerrno) + \"\\n\");\n"
    "}\nwrite_record();\n";

TEST_P(GatewayKills, TheRecordLockAndTheSlotAreFreeWithinSeconds) {
  const std::string program = cgitest::gateway_path(GetParam().gateway);
  if (program.empty()) GTEST_SKIP() << GetParam().gateway << " is not built";
  GatewayHome home;
  ASSERT_TRUE(home.start());
  const std::string marker = home.base() + "/holding";
  home.script("hold.sl", holder_script(marker));
  home.script("write.sl", WRITER_SCRIPT);
  Output held = cgitest::run_program(
      program, home.request("GET", "hold"), "", {}, home.scripts(), 30, [&](pid_t pid) {
        if (harness::wait_until([&] { return cgitest::exists(marker); }, 20000))
          kill(pid, GetParam().sig);
      });
  ASSERT_NE(held.out.find("held 0"), std::string::npos) << held.out;
  // Another writer of the record gets it within seconds (before: -150 for 90 s and more),
  // and the uncommitted change of the killed level never reached the table.
  std::string last;
  const bool written = harness::wait_until(
      [&] {
        last = cgitest::run_program(program, home.request("GET", "write"), "", {}, home.scripts())
                   .out;
        return last.find("update 0") != std::string::npos;
      },
      10000);
  EXPECT_TRUE(written) << last;
  if (written) {
    EXPECT_EQ(cgitest::dbfread_names(home.table_path()), "WRITER 30\nBOB 40\n")
        << "the killed level's write reached the table";
  }
  // No slot names a process that has gone.
  harness::SharedView view;
  ASSERT_TRUE(view.attach(home.server().key()));
  EXPECT_TRUE(harness::wait_until(
      [&] {
        for (pid_t p : view.used_pids())
          if (kill(p, 0) != 0) return false;
        return true;
      },
      10000));
}

INSTANTIATE_TEST_SUITE_P(EachWayOut, GatewayKills,
                         ::testing::Values(KillCase{"vexadcgi", SIGKILL},
                                           KillCase{"vexadcgi", SIGTERM},
                                           KillCase{"vexadcgi", SIGHUP},
                                           KillCase{"vexacgi", SIGKILL},
                                           KillCase{"vexacgi", SIGTERM},
                                           KillCase{"vexacgi", SIGHUP}),
                         case_name);

// Every client slot held by killed in-process gateways: the next vexadcgi request still
// gets in, taking over the slot of a process that no longer exists (before, every later
// vexadcgi request answered "no server" while vexacgi, over TCP, got in).
TEST(GatewaySlots, AVexadcgiRequestGetsInWhenEverySlotIsHeldByKilledGateways) {
  const std::string program = cgitest::gateway_path("vexadcgi");
  GatewayHome small(std::map<std::string, std::string>{{"VEXASLOTS", "8"}});
  ASSERT_TRUE(small.start());
  const std::string marker = small.base() + "/connected";
  small.script("hold.sl",
               "if (vexaConnect(\"\") < 1) vexaPuts(\"no server\\n\");\n"
               "else { () = vexaIncCount(\"" +
                   marker + "\"); sleep(60); }\n");
  small.script("ok.sl",
               "if (vexaConnect(\"\") < 1) vexaPuts(\"refused \" + string(vexaerrno) + \"\\n\");\n"
               "else vexaPuts(\"count=\" + string(vexaReccount(\"people\")) + \"\\n\");\n");
  // Killed gateways stopped (not ended) hold their slots as live processes would; ended
  // ones are what is taken over. Fill every slot with gateways killed outright.
  int held = 0;
  for (int i = 0; i < 12; i++) {
    std::remove(marker.c_str());
    Output o = cgitest::run_program(
        program, small.request("GET", "hold"), "", {}, small.scripts(), 30, [&](pid_t pid) {
          if (harness::wait_until([&] { return cgitest::exists(marker); }, 20000))
            kill(pid, SIGKILL);
        });
    if (o.out.find("no server") != std::string::npos) break;
    held++;
  }
  EXPECT_GT(held, 0);
  Output o = cgitest::run_program(program, small.request("GET", "ok"), "", {}, small.scripts());
  EXPECT_NE(o.out.find("count=2\n"), std::string::npos) << o.out;
}

}  // namespace
