// vexaadmin with a real vexad in the same temporary home: start, live status, the log page,
// stop, and the checks that keep it from signalling anything that is not this home's vexad.
#include "server_fixture.h"

TEST_F(WithServer, StartStatusLogAndStopOfARealServer) {
  // A GET and a cross-site POST do not start it.
  EXPECT_NE(admin_->get("/cgi-bin/1").body().find("Confirm"), std::string::npos);
  EXPECT_EQ(admin_->post("/1", start_body(), "Origin: http://evil.example\r\n").status_line(),
            "HTTP/1.0 403 Forbidden");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ipc_exists());

  RawAnswer started = admin_->post("/1", start_body());
  ASSERT_EQ(started.status_line(), "HTTP/1.0 200 OK") << started.text;
  EXPECT_NE(started.body().find("ID:" + std::to_string(key_) + "  Port:" + std::to_string(port_)),
            std::string::npos)
      << started.body();
  pid_t pid = master();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(harness::process_alive(pid));
  EXPECT_TRUE(ipc_exists());
  EXPECT_TRUE(file_exists(home_.path("log/.log")));
  // The server inherited neither the admin log nor the admin server's sockets.
  std::set<std::string> theirs = open_files(pid), ours = open_files(admin_->pid());
  for (const auto& f : theirs) {
    EXPECT_EQ(f.find("vexa-admin.log"), std::string::npos) << f;
    if (f.compare(0, 7, "socket:") == 0) {
      EXPECT_EQ(ours.count(f), 0u) << f;
    }
  }

  // A live connection with an open table shows on the status page.
  harness::Client c;
  ASSERT_TRUE(c.connect_tcp(port_));
  ASSERT_EQ(c.login(), 0);
  harness::Reply opened = c.request(CMD_OPEN, 0, "people");
  ASSERT_TRUE(opened.ok);
  ASSERT_EQ(opened.h.Command, 1) << opened.h.Parm1;
  std::string page = admin_->get("/index.html").body();
  std::string user = harness::current_user();
  char row[200];
  snprintf(row, sizeof row, "| %-15s |      1 | ", user.c_str());
  EXPECT_NE(page.find(row), std::string::npos) << page;
  EXPECT_NE(page.find("<LI>Max. tables - "), std::string::npos);
  EXPECT_EQ(page.find("VEXA is not running"), std::string::npos);

  // The log page escapes what the log holds.
  {
    std::ofstream log(home_.path("log/vexa.log"), std::ios::app);
    log << "User <script>alert(1)</script> & co\n";
  }
  RawAnswer logpage = admin_->post("/3", "lines=5&user=all");
  EXPECT_NE(logpage.body().find("User &lt;script&gt;alert(1)&lt;/script&gt; &amp; co\n"),
            std::string::npos)
      << logpage.body();
  EXPECT_EQ(logpage.body().find("<script>"), std::string::npos);
  c.close_socket();

  // A GET and a cross-site POST do not stop it.
  EXPECT_NE(admin_->get("/cgi-bin/2").body().find("Confirm"), std::string::npos);
  EXPECT_EQ(admin_->post("/2", "stop=yes", "Referer: http://evil.example/\r\n").status_line(),
            "HTTP/1.0 403 Forbidden");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(harness::process_alive(pid));

  RawAnswer stopped = admin_->post("/2", "stop=yes");
  EXPECT_EQ(stopped.status_line(), "HTTP/1.0 200 OK");
  EXPECT_NE(stopped.body().find("VEXA is not running"), std::string::npos);
  EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(pid); }, 15000));
  EXPECT_TRUE(harness::wait_until([&] { return !ipc_exists(); }, 15000));
}

TEST_F(WithServer, TheStartedServerGetsDefaultSignalsAndOnlyItsStandardDescriptors) {
  // An admin server that was itself handed an open file and ignored signals.
  const std::string marker = home_.path("inherited");
  admin_ = std::make_unique<Admin>(home_, std::vector<std::string>{"-t", "5"}, [&] {
    int fd = open(marker.c_str(), O_RDWR | O_CREAT, 0600);
    dup2(fd, 9);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
  });
  ASSERT_TRUE(admin_->up());
  ASSERT_EQ(admin_->post("/1", start_body()).status_line(), "HTTP/1.0 200 OK");
  pid_t pid = master();
  ASSERT_GT(pid, 0);
  std::set<std::string> theirs = open_files(pid);
  EXPECT_EQ(theirs.count(marker), 0u);
  std::string fd = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_EQ(harness::PidFileGuard::read_link(fd + "0"), "/dev/null");
  EXPECT_EQ(harness::PidFileGuard::read_link(fd + "1"), "/dev/null");
  // Once past its configuration the server lets go of log/.log too: its log has its messages.
  EXPECT_EQ(harness::PidFileGuard::read_link(fd + "2"), "/dev/null");
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGTTOU - 1)), 0u) << status;
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << status;
  EXPECT_EQ(admin_->post("/2", "stop=yes").status_line(), "HTTP/1.0 200 OK");
}

TEST_F(WithServer, TheStartedServerGetsTheOperatorsServerSettingsAndNothingElse) {
  // The operator runs the admin server with the server's address and slots set.
  admin_ = std::make_unique<Admin>(home_, std::vector<std::string>{"-t", "5"}, [] {
    setenv("VEXALISTEN", "127.0.0.1", 1);
    setenv("VEXASLOTS", "7", 1);
    setenv("VEXA_NOT_A_SERVER_SETTING", "x", 1);
  });
  ASSERT_TRUE(admin_->up());
  ASSERT_EQ(admin_->post("/1", start_body()).status_line(), "HTTP/1.0 200 OK");
  pid_t pid = master();
  ASSERT_GT(pid, 0);
  std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::set<std::string> vars;
  for (size_t at = 0; at < environ.size();) {
    size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    vars.insert(environ.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(vars, (std::set<std::string>{"VEXALISTEN=127.0.0.1", "VEXASLOTS=7"}));
  // It listens on the loopback address alone: no listener of its port on every interface.
  char port_hex[8];
  snprintf(port_hex, sizeof port_hex, ":%04X ", port_);
  std::string tcp = read_file("/proc/net/tcp");
  EXPECT_NE(tcp.find(std::string("0100007F") + port_hex), std::string::npos) << tcp;
  EXPECT_EQ(tcp.find(std::string("00000000") + port_hex), std::string::npos) << tcp;
  EXPECT_EQ(admin_->post("/2", "stop=yes").status_line(), "HTTP/1.0 200 OK");
}

TEST_F(WithServer, AFailedStartShowsWhatTheServerSaid) {
  // Values that vexad would read as other switches are refused before anything runs.
  RawAnswer odd = admin_->post("/1", "id=1970-u&port=&log_level=");
  EXPECT_EQ(odd.status_line(), "HTTP/1.0 400 Bad Request");
  RawAnswer elsewhere = admin_->post("/1", "id=&port=&log_level=&home=/tmp");
  EXPECT_EQ(elsewhere.status_line(), "HTTP/1.0 400 Bad Request");
  // Without a configuration file the server does not start.
  unlink(home_.path("etc/vexa.conf").c_str());
  RawAnswer a = admin_->post("/1", start_body());
  EXPECT_EQ(a.status_line(), "HTTP/1.0 200 OK");
  EXPECT_NE(a.body().find("<H1>Error starting VEXA server</H1><BR>"), std::string::npos)
      << a.body();
  EXPECT_NE(a.body().find("etc/vexa.conf"), std::string::npos) << a.body();
  EXPECT_FALSE(ipc_exists());
  EXPECT_FALSE(file_exists(home_.path("log/.log")));
}

TEST_F(WithServer, AStalePidFileNamingAnotherProcessIsNeverSignalled) {
  pid_t sleeper = fork();
  if (sleeper == 0) {
    execl("/bin/sleep", "sleep", "60", nullptr);
    _exit(127);
  }
  ASSERT_GT(sleeper, 0);
  // A segment that looks like a server header naming the sleeper and this home.
  int id = shmget(IPC_PRIVATE, 13 * 592, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  auto* info = static_cast<ServerInfo*>(shmat(id, nullptr, 0));
  ASSERT_NE(info, reinterpret_cast<ServerInfo*>(-1));
  memset(info, 0, 13 * 592);
  info->pid = sleeper;
  info->slots = 10;
  snprintf(info->home, sizeof info->home, "%s", home_.dir().c_str());
  snprintf(info->version, sizeof info->version, "fake");
  struct Case {
    const char* name;
    std::string pid_line;
  } cases[] = {
      {"segment and pid of a sleep",
       std::to_string(sleeper) + "," + std::to_string(id) + ",-1,-1\n"},
      {"no such segment", std::to_string(sleeper) + ",2147483000,-1,-1\n"},
      {"the admin server itself",
       std::to_string(admin_->pid()) + "," + std::to_string(id) + ",-1,-1\n"},
      {"garbage", "x,y\n"},
  };
  for (const auto& c : cases) {
    write_file(home_.path("etc/vexa.pid"), c.pid_line);
    EXPECT_NE(admin_->get("/index.html").body().find("VEXA is not running"), std::string::npos)
        << c.name;
    RawAnswer a = admin_->post("/2", "stop=yes");
    EXPECT_EQ(a.status_line(), "HTTP/1.0 200 OK") << c.name;
    EXPECT_TRUE(harness::process_alive(sleeper)) << c.name;
    EXPECT_TRUE(harness::process_alive(admin_->pid())) << c.name;
  }
  shmdt(info);
  shmctl(id, IPC_RMID, nullptr);
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  unlink(home_.path("etc/vexa.pid").c_str());
}
