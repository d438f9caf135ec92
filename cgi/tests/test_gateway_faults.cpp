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
  EXPECT_NE(o.out.find(is("vexacgi") ? "seek=0 BOB\n" : "seek=1 BOB\n"), std::string::npos) << o.out;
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
  home_->script("silent.sl", "variable s = vexaConnect(\"\");\n"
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

INSTANTIATE_TEST_SUITE_P(Both, GatewayFaults, ::testing::Values("vexadcgi", "vexacgi"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
