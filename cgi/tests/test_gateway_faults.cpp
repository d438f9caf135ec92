// Faults around the gateways: a silent server, a crash inside a script, the result list
// and record buffer rows.
#include <netinet/in.h>

#include "gateway_fixture.h"

namespace {

using cgitest::GatewayHome;
using cgitest::Output;

class GatewayFaults : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    program_ = cgitest::gateway_path(GetParam());
    if (program_.empty()) GTEST_SKIP() << GetParam() << " is not built";
    home_ = std::make_unique<GatewayHome>();
    ASSERT_TRUE(home_->start());
  }
  Output run(const std::map<std::string, std::string>& env, int seconds = 30,
             const std::function<void(pid_t)>& started = nullptr) {
    return cgitest::run_program(program_, env, "", {}, home_->scripts(), seconds, started);
  }
  bool is(const char* name) const { return std::string(GetParam()) == name; }
  std::string program_;
  std::unique_ptr<GatewayHome> home_;
};

TEST_P(GatewayFaults, CrashInAScriptWritesOneLineAndExitsNonZero) {
  const std::string marker = home_->base() + "/sleeping";
  home_->script("crash.sl", "vexaPuts(\"x\");\n() = vexaIncCount(\"" + marker +
                                "\");\nsleep(20);\nvexaPuts(\"woke\\n\");\n");
  auto start = std::chrono::steady_clock::now();
  Output o = run(home_->request("GET", "crash"), 30, [&](pid_t pid) {
    if (harness::wait_until([&] { return cgitest::exists(marker); }, 20000)) kill(pid, SIGSEGV);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(o.status, 2) << o.out;
  EXPECT_EQ(o.out.find("woke"), std::string::npos);
  const std::string log = home_->cgi_log();
  EXPECT_NE(log.find("11 received in script crash function vexaIncCount:"), std::string::npos)
      << log;
}

// The crash report cannot look the user up, so when the shared log would be refused (here a
// planted link) the user's own log name is settled before the script runs.
TEST_P(GatewayFaults, CrashReportGoesToTheUsersOwnLogWhenTheSharedOneIsRefused) {
  const std::string shared = home_->base() + "/vexacgi.log";
  const std::string victim = home_->base() + "/victim";
  cgitest::write_file(victim, "");
  unlink(shared.c_str());
  ASSERT_EQ(symlink(victim.c_str(), shared.c_str()), 0);
  const std::string marker = home_->base() + "/sleeping";
  home_->script("crash.sl", "() = vexaIncCount(\"" + marker + "\");\nsleep(20);\n");
  Output o = run(home_->request("GET", "crash"), 30, [&](pid_t pid) {
    if (harness::wait_until([&] { return cgitest::exists(marker); }, 20000)) kill(pid, SIGSEGV);
  });
  EXPECT_EQ(o.status, 2) << o.out;
  EXPECT_EQ(cgitest::read_file(victim), "");
  const std::string own = cgitest::read_file(shared + "." + harness::current_user());
  EXPECT_NE(own.find("11 received in script crash function vexaIncCount:"), std::string::npos)
      << own;
}

TEST_P(GatewayFaults, ResultListAndRecordBufferRows) {
  home_->script("results.sl", R"SL(
define main() {
  if (vexaConnect("") < 1) { vexaPuts("no server\n"); return; }
  vexaGo("people", 2);
  vexaRecord2Result("people");
  vexaGo("people", 1);
  vexaPuts("at1=" + strtrim(vexaStr("people", "NAME")) + "\n");
  () = vexaFetchResult();
  vexaPuts("table=" + vexaResultTable + " recno=" + string(vexaResultRecno) + " len=" + string(vexaResultLen) + "\n");
  vexaResult2Record();
  vexaPuts("restored=" + strtrim(vexaStr("people", "NAME")) + "\n");
  vexaSetRecordContents("people", "short");
  vexaPuts("short=" + string(vexaerrno) + " still=" + strtrim(vexaStr("people", "NAME")) + "\n");
  vexaPuts("emptyN=" + string(vexaEmpty("people", "AGE")) + " missing=" + string(vexaEmpty("people", "NOPE")) + "\n");
  vexaData2Result("x", 7, "abc", 1000);
  vexaClearResult();
  vexaPuts("cleared=" + string(vexaResultCount()) + " fetch=" + string(vexaFetchResult()) + " data=[" + vexaResultData + "] table=[" + vexaResultTable + "]\n");
  vexaPuts("seek=" + string(vexaSeek("people", "NAME", "BOB")) + " " + strtrim(vexaStr("people", "NAME")) + "\n");
}
main();
)SL");
  Output o = run(home_->request("GET", "results"));
  ASSERT_EQ(o.status, 0) << o.out;
  const std::string expected[] = {
      "at1=ANN\n",
      "table=people recno=2 len=34\n",
      "restored=BOB\n",
      "short=-910 still=BOB\n",
      "emptyN=0 missing=1\n",
      "cleared=0 fetch=-1 data=[] table=[]\n",
  };
  for (const std::string& line : expected)
    EXPECT_NE(o.out.find(line), std::string::npos) << "missing " << line << " in\n" << o.out;
  // The client library answers a seek with its own result (0: found).
  EXPECT_NE(o.out.find(is("vexacgi") ? "seek=0 BOB\n" : "seek=1 BOB\n"), std::string::npos)
      << o.out;
}

TEST_P(GatewayFaults, SilentServerEndsTheCallWithConnectionResetInBoundedTime) {
  if (!is("vexacgi")) GTEST_SKIP() << "vexadcgi has no network connection";
  // A listener that never answers: the kernel completes the handshake, nobody reads.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, (sockaddr*)&a, sizeof a), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, (sockaddr*)&a, &len), 0);
  home_->script("silent.sl",
                "variable s = vexaConnect(\"\");\n"
                "vexaPuts(\"s=\" + string(s) + \" e=\" + string(vexaerrno) + \"\\n\");\n");
  auto env = home_->request("GET", "silent");
  env["VEXAPORT"] = std::to_string(ntohs(a.sin_port));
  env["VEXACGITIMEOUT"] = "2";
  auto start = std::chrono::steady_clock::now();
  Output o = run(env, 30);
  close(listener);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("s=0 e=-1009\n"), std::string::npos) << o.out;
}

TEST_P(GatewayFaults, ShutdownNoticeFromTheServerEndsTheRequest) {
  if (!is("vexacgi")) GTEST_SKIP() << "vexadcgi has no network connection";
  const std::string marker = home_->base() + "/connected";
  home_->script("wait.sl", "() = vexaConnect(\"\");\n() = vexaIncCount(\"" + marker +
                               "\");\nvariable i;\nfor (i = 0; i < 200; i++) { () = "
                               "vexaReccount(\"people\"); sleep(0.1); }\nvexaPuts(\"end\\n\");\n");
  harness::SharedView view;
  ASSERT_TRUE(view.attach(home_->server().key()));
  auto start = std::chrono::steady_clock::now();
  Output o = run(home_->request("GET", "wait"), 30, [&](pid_t) {
    if (!harness::wait_until([&] { return cgitest::exists(marker); }, 20000)) return;
    for (pid_t worker : view.used_pids()) kill(worker, SIGTERM);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(o.out.find("end"), std::string::npos) << o.out;
}

// The same calls that fail in the client library without a connection fail in both
// gateways with a reason in vexaerrno: before, vexacgi's calls before vexaConnect (or after
// a failed one) and vexadcgi's vexaOpen, vexaInsert and vexaModify left vexaerrno at 0, and
// a script that checked it lost its writes without a word.
TEST_P(GatewayFaults, CallsWithoutAConnectionSetVexaerrno) {
  const char* calls[] = {
      "() = vexaOpen(\"people\")",
      "vexaAppend(\"people\")",
      "vexaUpdate(\"people\")",
      "vexaInsert(\"people\", \"NAME,AGE\", \"ZED,9\")",
      "vexaModify(\"people\", \"NAME\", \"ZED\")",
      "vexaReplace(\"people\", \"NAME\", \"ZED\")",
      "vexaGo(\"people\", 1)",
      "() = vexaSeek(\"people\", \"NAME\", \"ANN\")",
      "() = vexaReccount(\"people\")",
      "vexaDelete(\"people\")",
      "vexaBegin()",
      "vexaCommit()",
      "vexaAbort()",
      "vexaCall(\"nosuch\", \"\")",
      "vexaDrop(\"people\")",
      "vexaCreate(\"made\", \"A(C:3)\", \"\")",
      "vexaRegisterEvent(\"e\")",
      "vexaRaiseEvent(\"e\", \"d\")",
      "() = vexaStr(\"people\", \"NAME\")",
  };
  std::string script =
      "define show(n) { vexaPuts(string(n) + \"=\" + string(vexaerrno) + \"\\n\"); }\n";
  for (size_t i = 0; i < std::size(calls); i++)
    script += std::string(calls[i]) + "; show(" + std::to_string(i) + ");\n";
  // A failed connect leaves no connection either.
  script += "variable s = vexaConnect(\"\"); show(99);\n";
  script += "vexaAppend(\"people\"); show(100);\n";
  home_->script("unconnected.sl", script);
  auto env = home_->request("GET", "unconnected");
  env["VEXAPORT"] = "1";  // vexacgi's connect is refused
  env["VEXAKEY"] = "1";   // vexadcgi finds no server under this key
  Output o = run(env);
  ASSERT_EQ(o.status, 0) << o.out;
  for (size_t i = 0; i < std::size(calls); i++) {
    const std::string tag = std::to_string(i) + "=";
    size_t at = o.out.find("\n" + tag);
    ASSERT_NE(at, std::string::npos) << calls[i] << "\n" << o.out;
    const std::string value =
        o.out.substr(at + 1 + tag.size(), o.out.find('\n', at + 1) - at - 1 - tag.size());
    EXPECT_NE(value, "0") << calls[i];
  }
  EXPECT_NE(o.out.find("\n100=" + std::to_string(ERR_NOT_CONNECTED) + "\n"), std::string::npos)
      << o.out;
  EXPECT_EQ(cgitest::dbfread_names(home_->table_path()), "ANN 30\nBOB 40\n")
      << "a refused call wrote";
}

// A gateway that crashes gives its server slot back at once: 40 crashes against a server
// of 32 slots, then a request that connects. Before, each crashed vexadcgi kept its slot
// until the server's reaper noticed it minutes later, and the 33rd request was refused.
TEST_P(GatewayFaults, CrashedGatewaysGiveTheirSlotsBack) {
  home_.reset();
  GatewayHome small(std::map<std::string, std::string>{{"VEXASLOTS", "32"}});
  ASSERT_TRUE(small.start());
  const std::string marker = small.base() + "/connected";
  small.script(
      "crash.sl",
      "if (vexaConnect(\"\") < 1) vexaPuts(\"no server\\n\");\n() = vexaOpen(\"people\");\n"
      "() = vexaIncCount(\"" +
          marker + "\");\nsleep(20);\n");
  small.script("ok.sl",
               "if (vexaConnect(\"\") < 1) vexaPuts(\"refused \" + string(vexaerrno) + \"\\n\");\n"
               "else vexaPuts(\"count=\" + string(vexaReccount(\"people\")) + \"\\n\");\n");
  for (int i = 0; i < 40; i++) {
    std::remove(marker.c_str());
    Output o = cgitest::run_program(
        program_, small.request("GET", "crash"), "", {}, small.scripts(), 30, [&](pid_t pid) {
          if (harness::wait_until([&] { return cgitest::exists(marker); }, 20000))
            kill(pid, SIGSEGV);
        });
    ASSERT_EQ(o.status, 2) << "run " << i << ": " << o.out;
  }
  Output o = cgitest::run_program(program_, small.request("GET", "ok"), "", {}, small.scripts());
  EXPECT_NE(o.out.find("count=2\n"), std::string::npos) << o.out;
}

// A gateway killed outright runs no handler: the server frees the slots of processes that
// are gone before it refuses a connection for want of one.
TEST_P(GatewayFaults, KilledGatewaysSlotsAreFreedBeforeARefusal) {
  if (!is("vexadcgi")) GTEST_SKIP() << "a killed vexacgi's worker sees its socket close";
  home_.reset();
  GatewayHome small(std::map<std::string, std::string>{{"VEXASLOTS", "32"}});
  ASSERT_TRUE(small.start());
  const std::string marker = small.base() + "/connected";
  small.script("hold.sl",
               "if (vexaConnect(\"\") < 1) vexaPuts(\"no server\\n\");\n"
               "() = vexaIncCount(\"" +
                   marker + "\");\nsleep(20);\n");
  for (int i = 0; i < 40; i++) {
    std::remove(marker.c_str());
    Output o = cgitest::run_program(
        program_, small.request("GET", "hold"), "", {}, small.scripts(), 30, [&](pid_t pid) {
          if (harness::wait_until([&] { return cgitest::exists(marker); }, 20000))
            kill(pid, SIGKILL);
        });
    if (o.out.find("no server") != std::string::npos) break;  // the in-process slots ran out
  }
  // A client over TCP still gets in.
  const std::string vexacgi = cgitest::gateway_path("vexacgi");
  if (vexacgi.empty()) GTEST_SKIP() << "vexacgi is not built";
  small.script("ok.sl",
               "if (vexaConnect(\"\") < 1) vexaPuts(\"refused \" + string(vexaerrno) + \"\\n\");\n"
               "else vexaPuts(\"count=\" + string(vexaReccount(\"people\")) + \"\\n\");\n");
  Output o = cgitest::run_program(vexacgi, small.request("GET", "ok"), "", {}, small.scripts());
  EXPECT_NE(o.out.find("count=2\n"), std::string::npos) << o.out;
}

INSTANTIATE_TEST_SUITE_P(Both, GatewayFaults, ::testing::Values("vexadcgi", "vexacgi"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
