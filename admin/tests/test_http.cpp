// vexaadmin over the network: standalone and behind super-servers (systemd-socket-activate
// --inetd, socat nofork), authentication, the request reader's limits and time-outs, the
// configuration forms through curl, and the process's own hygiene.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <barrier>

#include "admin_harness.h"
#include "server/config/config.h"
#include "server/daemon/schedule.h"
#include "server/daemon/startup.h"
#include "util/vexaerr_codes.h"

using namespace admintest;

namespace {

// A super-server that hands each connection to a new vexaadmin on standard input.
class SuperServer {
 public:
  SuperServer(const std::vector<std::string>& argv) {
    port_ = free_port();
    std::vector<std::string> args;
    for (auto a : argv) {
      size_t at;
      while ((at = a.find("@PORT@")) != std::string::npos) a.replace(at, 6, std::to_string(port_));
      args.push_back(a);
    }
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> v;
      for (auto& a : args) v.push_back(a.data());
      v.push_back(nullptr);
      execvp(v[0], v.data());
      _exit(127);
    }
    up_ = wait_until([&] { return port_open(port_); }, 10000);
  }
  ~SuperServer() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      int status;
      if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5000)) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  bool up() const { return up_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
  bool up_ = false;
};

std::string get_request(int port, const std::string& path, const std::string& extra) {
  return "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "\r\n";
}

// The answers every mode must give for credentials.
void expect_authentication(int port) {
  RawAnswer none = raw_exchange(port, get_request(port, "/index.html", ""));
  EXPECT_EQ(none.status_line(), "HTTP/1.0 401 Unauthorized");
  EXPECT_NE(none.text.find("WWW-Authenticate: Basic realm=\"VEXA Manager\"\r\n"),
            std::string::npos);
  EXPECT_NE(none.text.find("Authorization Required"), std::string::npos);
  RawAnswer wrong =
      raw_exchange(port, get_request(port, "/index.html", auth_header(USER, "secret")));
  EXPECT_EQ(wrong.status_line(), "HTTP/1.0 401 Unauthorized");
  EXPECT_NE(wrong.text.find("WWW-Authenticate: Basic"), std::string::npos);
  RawAnswer right = raw_exchange(port, get_request(port, "/index.html", auth_header()));
  EXPECT_EQ(right.status_line(), "HTTP/1.0 200 OK");
  EXPECT_NE(right.body().find("VEXA is not running"), std::string::npos);
}

}  // namespace

TEST(Standalone, RefusesWithoutOrWithWrongCredentialsAndLogsTheRefusal) {
  Home home;
  Admin admin(home);
  ASSERT_TRUE(admin.up());
  expect_authentication(admin.port());
  std::string log = admin_log(home);
  EXPECT_NE(log.find(" - - ["), std::string::npos);
  EXPECT_NE(log.find("\"GET /index.html HTTP/1.0\" 401 "), std::string::npos);
  EXPECT_NE(log.find(" - admin ["), std::string::npos);
  EXPECT_NE(log.find("\"GET /index.html HTTP/1.0\" 200 "), std::string::npos);
}

TEST(Standalone, CurlWithCredentials) {
  if (!have_program("curl")) GTEST_SKIP() << "curl missing";
  Home home;
  Admin admin(home);
  ASSERT_TRUE(admin.up());
  int status = 0;
  std::string code =
      run_output("curl -s -o /dev/null -w '%{http_code}' --max-time 10 " + admin.url(), &status);
  EXPECT_EQ(code, "401");
  std::string page =
      run_output("curl -s --max-time 10 -u 'admin:secret:pw' " + admin.url("/config.html"));
  EXPECT_NE(page.find("Configuration of " + home.dir() + "/etc/vexa.conf"), std::string::npos);
}

TEST(Standalone, FailedLoginsFromOneAddressAreLoggedAndSlowedUntilASuccess) {
  Home home;
  Admin admin(home);
  ASSERT_TRUE(admin.up());
  int port = admin.port();
  for (std::string user : {"admin", "nosuchuser", "admin"})
    EXPECT_EQ(raw_exchange(port, get_request(port, "/index.html", auth_header(user, "wrong")))
                  .status_line(),
              "HTTP/1.0 401 Unauthorized");
  // A browser's first request without credentials is no failed login.
  EXPECT_EQ(raw_exchange(port, get_request(port, "/index.html", "")).status_line(),
            "HTTP/1.0 401 Unauthorized");
  std::string log = admin_log(home);
  EXPECT_NE(
      log.find("Failed login of user admin from 127.0.0.1 (1 in a row), answered after 100 ms\n"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find(
          "Failed login of user nosuchuser from 127.0.0.1 (2 in a row), answered after 200 ms\n"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find("Failed login of user admin from 127.0.0.1 (3 in a row), answered after 400 ms\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("(4 in a row)"), std::string::npos) << log;
  // A success ends the row.
  EXPECT_EQ(admin.get("/index.html").status_line(), "HTTP/1.0 200 OK");
  raw_exchange(port, get_request(port, "/index.html", auth_header(USER, "wrong")));
  log = admin_log(home);
  EXPECT_EQ(log.find("(4 in a row)"), std::string::npos) << log;
  EXPECT_NE(log.rfind("(1 in a row)"), log.find("(1 in a row)")) << log;
}

TEST(SuperServerMode, SystemdSocketActivateInetd) {
  if (!have_program("systemd-socket-activate")) GTEST_SKIP() << "systemd-socket-activate missing";
  Home home;
  // One process a connection (--accept), and one process on the listening socket.
  for (bool accept_each : {true, false}) {
    std::vector<std::string> argv = {"systemd-socket-activate", "--inetd", "-l",
                                     "127.0.0.1:@PORT@"};
    if (accept_each) argv.push_back("--accept");
    for (std::string a : {std::string(VEXAADMIN_PATH), std::string("-d"), home.dir(),
                          std::string("-t"), std::string("2")})
      argv.push_back(a);
    SuperServer s(argv);
    ASSERT_TRUE(s.up());
    expect_authentication(s.port());
  }
}

TEST(SuperServerMode, SocatNofork) {
  if (!have_program("socat")) GTEST_SKIP() << "socat missing";
  Home home;
  SuperServer s({"socat", "TCP-LISTEN:@PORT@,bind=127.0.0.1,reuseaddr,fork",
                 std::string("EXEC:") + VEXAADMIN_PATH + " -d " + home.dir() + " -t 2,nofork"});
  ASSERT_TRUE(s.up());
  expect_authentication(s.port());
}

TEST(Requests, PagesHeadersAndErrors) {
  Home home;
  Admin admin(home);
  ASSERT_TRUE(admin.up());
  int port = admin.port();
  RawAnswer head = raw_exchange(port, "HEAD /index.html HTTP/1.0\r\n" + auth_header() + "\r\n");
  EXPECT_EQ(head.status_line(), "HTTP/1.0 200 OK");
  EXPECT_NE(head.text.find("Cache-Control: no-cache\r\nDate: "), std::string::npos);
  EXPECT_EQ(head.body(), "");
  // No version: the body alone.
  RawAnswer bare = raw_exchange(port, "GET /index.html\r\n" + auth_header() + "\r\n");
  EXPECT_EQ(bare.text.compare(0, 6, "<HTML>"), 0) << bare.text.substr(0, 40);
  // Blanks only: the 400 page without header lines.
  RawAnswer blank = raw_exchange(port, "    \r\n\r\n");
  EXPECT_EQ(blank.text.compare(0, 6, "<HTML>"), 0);
  EXPECT_NE(blank.text.find("Bad Request"), std::string::npos);
  // A picture: its decoded bytes, no expiry.
  RawAnswer gif = admin.get("/line.gif");
  EXPECT_EQ(gif.status_line(), "HTTP/1.0 200 OK");
  EXPECT_EQ(gif.text.find("Expired:"), std::string::npos);
  EXPECT_EQ(gif.body().compare(0, 6, "GIF89a"), 0);
  EXPECT_NE(gif.text.find("Content-length: " + std::to_string(gif.body().size()) + "\r\n"),
            std::string::npos);
  // A missing page names its path, escaped.
  RawAnswer missing = admin.get("/<script>x.html");
  EXPECT_EQ(missing.status_line(), "HTTP/1.0 404 Not found");
  EXPECT_EQ(missing.text.find("<script>"), std::string::npos);
  EXPECT_NE(missing.text.find("&lt;script&gt;x.html"), std::string::npos);
  // Other methods and unknown commands.
  EXPECT_EQ(raw_exchange(port, "PUT /x HTTP/1.0\r\n" + auth_header() + "\r\n").status_line(),
            "HTTP/1.0 501 Not Implemented");
  EXPECT_EQ(admin.get("/cgi-bin/4").status_line(), "HTTP/1.0 404 Not found");
  EXPECT_EQ(admin.get("/cgi-bin/3x").status_line(), "HTTP/1.0 404 Not found");
}

TEST(Requests, PostBodiesAreReadByContentLengthWithinBounds) {
  Home home;
  write_file(home.path("log/vexa.log"), "one\ntwo\nthree\n");
  Admin admin(home);
  ASSERT_TRUE(admin.up());
  int port = admin.port();
  std::string head = "POST /3 HTTP/1.0\r\nHost: 127.0.0.1\r\n" + auth_header();
  // No Content-Length: 400 alone.
  EXPECT_EQ(raw_exchange(port, head + "\r\nlines=1").status_line(), "HTTP/1.0 400 Bad Request");
  // A body without a line end is answered at once, the connection still open for writing.
  auto t0 = std::chrono::steady_clock::now();
  RawAnswer a = raw_exchange(port, head + "Content-Length: 7\r\n\r\nlines=1", 5000);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(a.status_line(), "HTTP/1.0 200 OK");
  EXPECT_NE(a.body().find("<PRE>three\n</PRE>"), std::string::npos) << a.body();
  EXPECT_LT(secs, 1.5);
  // Bigger than allowed, or not a number.
  EXPECT_EQ(raw_exchange(port, head + "Content-Length: 99999999\r\n\r\nx").status_line(),
            "HTTP/1.0 400 Bad Request");
  EXPECT_EQ(raw_exchange(port, head + "Content-Length: -1\r\n\r\nx").status_line(),
            "HTTP/1.0 400 Bad Request");
  // A header without a blank after the colon is a header.
  RawAnswer tight = raw_exchange(port, head + "Content-length:7\r\n\r\nlines=2");
  EXPECT_NE(tight.body().find("<PRE>two\nthree\n</PRE>"), std::string::npos);
}

TEST(Requests, ASlowClientCannotHoldTheServerBeyondTheTimeOut) {
  Home home;
  Admin admin(home, {"-t", "1"});
  ASSERT_TRUE(admin.up());
  int port = admin.port();
  // A request that never ends, and one that trickles in byte by byte.
  auto t0 = std::chrono::steady_clock::now();
  RawAnswer stuck = raw_exchange(port, "GET / HTTP/1.0\r\n", 10000);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(stuck.closed);
  EXPECT_EQ(stuck.text, "");
  EXPECT_LT(secs, 4.0);
  std::thread trickle([&] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr*)&a, sizeof a) == 0) {
      for (int i = 0; i < 40; i++) {
        if (send(s, "X", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    close(s);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  t0 = std::chrono::steady_clock::now();
  RawAnswer next = admin.get("/index.html");
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  trickle.join();
  EXPECT_EQ(next.status_line(), "HTTP/1.0 200 OK");
  EXPECT_LT(secs, 3.0);
  // A POST whose body never comes ends too.
  RawAnswer nobody = raw_exchange(
      port, "POST /3 HTTP/1.0\r\n" + auth_header() + "Content-Length: 10\r\n\r\nab", 10000);
  EXPECT_TRUE(nobody.closed);
  EXPECT_EQ(nobody.text, "");
}

// Idle clients and a client that reads its long answer slowly sit beside the server while
// another client is answered at once; each of them is cut off once its time is up.
TEST(Requests, IdleAndSlowReadingClientsDoNotHoldTheOthers) {
  Home home;
  {
    std::ofstream log(home.path("log/vexa.log"), std::ios::binary);
    const std::string line(99, 'x');
    for (int i = 0; i < 80000; i++) log << line << "\n";  // 8 MB: more than the buffers hold
  }
  Admin admin(home, {"-t", "3"});
  ASSERT_TRUE(admin.up());
  const int port = admin.port();
  auto connect_to = [&](int receive_buffer) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, (sockaddr*)&a, sizeof a), 0);
    return s;
  };
  for (int round = 0; round < 2; round++) {
    // Five clients that send nothing, and one that asks for the whole log and reads nothing.
    std::vector<int> idle;
    for (int i = 0; i < 5; i++) idle.push_back(connect_to(0));
    int slow = connect_to(4096);
    const std::string body = "lines=100000&user=all";
    const std::string ask = "POST /3 HTTP/1.0\r\nHost: 127.0.0.1\r\n" + auth_header() +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(send(slow, ask.data(), ask.size(), MSG_NOSIGNAL), (ssize_t)ask.size());
    // The slow client's answer has begun: its first bytes are there.
    pollfd p{slow, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char first[64];
    ASSERT_GT(recv(slow, first, sizeof first, 0), 0);
    // Another client is answered within a second and a half (the time-out is 3 s).
    RawAnswer next = raw_exchange(
        port, "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n" + auth_header() + "\r\n", 1500);
    EXPECT_EQ(next.status_line(), "HTTP/1.0 200 OK") << "round " << round;
    EXPECT_TRUE(next.closed) << "round " << round;
    // Once their time is up, the idle ones are closed without an answer and the slow
    // reader is cut off before the end of its answer.
    for (int fd : idle) {
      pollfd q{fd, POLLIN, 0};
      EXPECT_EQ(poll(&q, 1, 10000), 1);
      char c;
      EXPECT_LE(recv(fd, &c, 1, 0), 0);
      close(fd);
    }
    bool ended = false;
    for (;;) {
      pollfd q{slow, POLLIN, 0};
      if (poll(&q, 1, 10000) != 1) break;
      char buf[65536];
      if (recv(slow, buf, sizeof buf, 0) <= 0) {
        ended = true;
        break;
      }
    }
    EXPECT_TRUE(ended) << "round " << round;
    close(slow);
  }
  // The server serves on after all of them.
  EXPECT_EQ(admin.get("/index.html").status_line(), "HTTP/1.0 200 OK");
}

TEST(Process, ListensOnLoopbackKeepsSecretsOutOfTheLogAndExitsByTheSignal) {
  Home home;
  Admin admin(home, {"-t", "2", "-l"});
  ASSERT_TRUE(admin.up());
  // The listener is bound to 127.0.0.1 (0100007F in the kernel's table).
  char port_hex[8];
  snprintf(port_hex, sizeof port_hex, "%04X", admin.port());
  std::string tcp = read_file("/proc/net/tcp");
  EXPECT_NE(tcp.find(std::string("0100007F:") + port_hex + " 00000000:0000 0A"), std::string::npos);
  EXPECT_EQ(tcp.find(std::string("00000000:") + port_hex + " 00000000:0000 0A"), std::string::npos);
  // Header logging keeps credentials out.
  admin.get("/index.html");
  std::string log = admin_log(home);
  EXPECT_NE(log.find("Host:127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("Authorization:(not logged)"), std::string::npos);
  EXPECT_EQ(log.find(base64(std::string(USER) + ":" + PASSWORD)), std::string::npos);
  EXPECT_EQ(admin.stop(), 0);
  EXPECT_NE(admin_log(home).find("VEXA admin manager terminated:15\n"), std::string::npos);
  // A crash is not a success.
  Admin crashing(home);
  ASSERT_TRUE(crashing.up());
  kill(crashing.pid(), SIGSEGV);
  int status = 0;
  ASSERT_TRUE(
      wait_until([&] { return waitpid(crashing.pid(), &status, WNOHANG) == crashing.pid(); }));
  crashing.forget();
  EXPECT_TRUE(WIFEXITED(status));
  status = WEXITSTATUS(status);
  EXPECT_NE(status, 0);
}

TEST(Process, StartFailuresAreReported) {
  Home home;
  unlink(home.path("etc/admin.res").c_str());
  std::string out = run_output(std::string(VEXAADMIN_PATH) + " -d " + home.dir() + " </dev/null");
  EXPECT_EQ(out, "Cannot read resourse file\n");
  EXPECT_NE(admin_log(home).find("Cannot open resourse file " + home.dir() + "/etc/admin.res"),
            std::string::npos);
  // A home given with a trailing /bin/ is its parent.
  std::string bin = home.path("bin");
  mkdir(bin.c_str(), 0700);
  run_output(std::string(VEXAADMIN_PATH) + " -x -d " + bin + "/ </dev/null");
  EXPECT_TRUE(file_exists(home.path("log/vexa-admin.log")));
  EXPECT_FALSE(file_exists(bin + "/log"));
}

namespace {

// The edit form's values as a browser would send them back: the form's fields decoded
// from the page (inputs' VALUE and the text area), re-encoded.
std::string url_encode(const std::string& s) {
  std::string out;
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*') {
      out += (char)c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string html_unescape(std::string s) {
  struct R {
    const char* from;
    const char* to;
  } rs[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (auto& r : rs) {
    size_t at = 0;
    while ((at = s.find(r.from, at)) != std::string::npos) {
      s.replace(at, strlen(r.from), r.to);
      at += strlen(r.to);
    }
  }
  return s;
}

}  // namespace

TEST(ConfigurationForms, ValuesWithQuotesAmpersandsAndTextareaEndsRoundTrip) {
  Home home;
  const std::string rule =
      "append_deny in people {\n  vexaStr(\"people\", \"NAME\") == \"</TEXTAREA><b>&amp;\"\n}\n";
  const std::string before =
      "# kept comment\naccess_allow = nobody\n" + rule + "trust_allow = nobody@127.0.0.1\n";
  write_file(home.path("etc/vexa.conf"), before);
  Admin admin(home);
  ASSERT_TRUE(admin.up());
  // The rule page shows the rule escaped.
  RawAnswer e = admin.get("/e.html");
  EXPECT_EQ(e.body().find("</TEXTAREA><b>"), std::string::npos);
  EXPECT_NE(e.body().find("&lt;/TEXTAREA&gt;&lt;b&gt;&amp;amp;"), std::string::npos);
  // The rule's edit form, then the same fields sent back unchanged.
  size_t at = e.body().find("/cgi-bin/6?e,");
  ASSERT_NE(at, std::string::npos);
  std::string number = e.body().substr(at + 13, e.body().find('"', at) - at - 13);
  RawAnswer form = admin.get("/cgi-bin/6?e," + number);
  std::string page = form.body();
  size_t v = page.find("VALUE=\"");
  ASSERT_NE(v, std::string::npos);
  std::string table = html_unescape(page.substr(v + 7, page.find('"', v + 7) - v - 7));
  size_t ta = page.find("COLS=40>\n");
  ASSERT_NE(ta, std::string::npos) << page;
  std::string cond = html_unescape(page.substr(ta + 9, page.find("</TEXTAREA>", ta) - ta - 9));
  EXPECT_EQ(table, "people");
  // A browser sends text area lines with CR LF.
  std::string sent = cond;
  for (size_t p = 0; (p = sent.find('\n', p)) != std::string::npos; p += 2)
    sent.replace(p, 1, "\r\n");
  RawAnswer saved =
      admin.post("/10?" + number, "data" + number + "=" + url_encode(table) + "&data" + number +
                                      "=" + url_encode(sent) + "&add=Save%21");
  EXPECT_EQ(saved.status_line(), "HTTP/1.0 200 OK");
  // A quoted access list with an ampersand and a text-area end, edited in.
  RawAnswer c = admin.get("/c.html");
  at = c.body().find("/cgi-bin/6?c,");
  ASSERT_NE(at, std::string::npos);
  std::string acc = c.body().substr(at + 13, c.body().find('"', at) - at - 13);
  const std::string value = "nobody,\"O'Brien & co\" </TEXTAREA>";
  EXPECT_EQ(admin.post("/10?" + acc, "data" + acc + "=" + url_encode(value)).status_line(),
            "HTTP/1.0 200 OK");
  RawAnswer shown = admin.get("/cgi-bin/6?c," + acc);
  EXPECT_NE(
      shown.body().find("VALUE=\"nobody,&quot;O&#39;Brien &amp; co&quot; &lt;/TEXTAREA&gt;\""),
      std::string::npos)
      << shown.body();
  RawAnswer written = admin.post("/7", "file=vexa.conf");
  EXPECT_EQ(written.status_line(), "HTTP/1.0 200 OK");
  EXPECT_EQ(read_file(home.path("etc/vexa.conf")),
            "# kept comment\naccess_allow=" + value +
                "\nappend_deny in people {\n"
                "  vexaStr(\"people\", \"NAME\") == \"</TEXTAREA><b>&amp;\"\n}\n"
                "trust_allow = nobody@127.0.0.1\n");
  EXPECT_EQ(read_file(home.path("etc/vexa.conf.OLD")), before);
}

TEST(ConfigurationForms, StateChangesNeedAPostFromThisServer) {
  Home home;
  const std::string before = "access_allow = nobody\nalias people data/people.dbf\n";
  write_file(home.path("etc/vexa.conf"), before);
  Admin admin(home);
  ASSERT_TRUE(admin.up());
  // GET of a command that changes something only asks for confirmation.
  for (std::string path : {"/cgi-bin/8?b,2", "/cgi-bin/7", "/cgi-bin/9?b", "/cgi-bin/10?2",
                           "/cgi-bin/1", "/cgi-bin/2"}) {
    RawAnswer a = admin.get(path);
    EXPECT_EQ(a.status_line(), "HTTP/1.0 200 OK") << path;
    EXPECT_NE(a.body().find("<FORM METHOD=POST ACTION=\"/" + path.substr(9)), std::string::npos)
        << path;
  }
  EXPECT_NE(admin.get("/b.html").body().find("data/people.dbf"), std::string::npos);
  // Posts from another site, or naming none.
  for (std::string origin :
       {"Origin: http://evil.example\r\n", "Referer: http://evil.example/x\r\n", "X-None: 1\r\n"}) {
    EXPECT_EQ(admin.post("/8?b,2", "confirm=yes", origin).status_line(), "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(admin.post("/9?b", "data0=evil&data0=x", origin).status_line(),
              "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(admin.post("/7", "file=vexa.conf", origin).status_line(), "HTTP/1.0 403 Forbidden");
  }
  EXPECT_EQ(read_file(home.path("etc/vexa.conf")), before);
  EXPECT_FALSE(file_exists(home.path("etc/vexa.conf.OLD")));
  EXPECT_NE(admin.get("/b.html").body().find("data/people.dbf"), std::string::npos);
  EXPECT_EQ(admin.get("/b.html").body().find("evil"), std::string::npos);
  // The confirmed form of this server does it.
  EXPECT_EQ(admin.post("/8?b,2", "confirm=yes").status_line(), "HTTP/1.0 200 OK");
  EXPECT_EQ(admin.get("/b.html").body().find("data/people.dbf"), std::string::npos);
  // File names stay inside etc/.
  EXPECT_EQ(admin.post("/7", "file=..%2Fpasswd").status_line(), "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(admin.post("/7", "file=.hidden").status_line(), "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(read_file(home.path("etc/vexa.conf")), before);
}

TEST(ConfigurationForms, OnlyTheConfigurationFileIsEverWritten) {
  Home home;
  write_file(home.path("etc/vexalog.tts"), "log");
  write_file(home.path("etc/vexa.sl"), "define f() { }\n");
  write_file(home.path("etc/vexa.pid"), "1\n");
  write_file(home.path("etc/vexa.conf.OLD"), "old\n");
  Admin admin(home);
  ASSERT_TRUE(admin.up());
  // An edit is pending, so a write would have something to write.
  ASSERT_EQ(admin.post("/9?c", "data0=someone").status_line(), "HTTP/1.0 200 OK");
  const std::string before = dir_snapshot(home.path("etc"));
  for (std::string name :
       {"admpw", "admin.res", "vexalog.tts", "vexa.sl", "vexa.pid", "vexa.conf.OLD", "new.conf",
        "VEXA.CONF", "vexa.conf.", "..%2Fpasswd", ".hidden", "%2Fetc%2Fpasswd"}) {
    RawAnswer a = admin.post("/7", "file=" + name);
    EXPECT_EQ(a.status_line(), "HTTP/1.0 403 Forbidden") << name;
    EXPECT_NE(a.body().find("Nothing was written"), std::string::npos) << name;
    EXPECT_EQ(dir_snapshot(home.path("etc")), before) << name;
  }
  // Logins still work, and the configuration itself is written as asked.
  EXPECT_EQ(admin.get("/index.html").status_line(), "HTTP/1.0 200 OK");
  for (std::string name : {"vexa.conf", "", "+vexa.conf+"}) {
    EXPECT_EQ(admin.post("/7", "file=" + name).status_line(), "HTTP/1.0 200 OK") << name;
  }
  EXPECT_NE(read_file(home.path("etc/vexa.conf")).find("access_allow=someone\n"),
            std::string::npos);
}

TEST(ConfigurationForms, AFailedWriteLeavesTheFileAndSaysSo) {
  Home home;
  const std::string before = "access_allow = nobody\n# " + std::string(20000, 'x') + "\n";
  write_file(home.path("etc/vexa.conf"), before);
  // As on a full disk: no file may grow past 8 KiB.
  Admin admin(home, {"-t", "2"});
  ASSERT_TRUE(admin.up());
  admin.stop();
  int port = free_port();
  pid_t child = fork();
  if (child == 0) {
    rlimit lim{8192, 8192};
    setrlimit(RLIMIT_FSIZE, &lim);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string p = std::to_string(port);
    execl(VEXAADMIN_PATH, "vexaadmin", "-d", home.dir().c_str(), "-p", p.c_str(), "-t", "2",
          nullptr);
    _exit(127);
  }
  ASSERT_TRUE(wait_until([&] { return port_open(port); }));
  std::string body = "data1=nobody,me";
  RawAnswer edited = raw_exchange(
      port, "POST /10?1 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                auth_header() + "Origin: http://127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(edited.status_line(), "HTTP/1.0 200 OK");
  std::string w = "file=vexa.conf";
  RawAnswer a =
      raw_exchange(port, "POST /7 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                             auth_header() + "Origin: http://127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Length: " + std::to_string(w.size()) + "\r\n\r\n" + w);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(a.status_line(), "HTTP/1.0 500 Server error");
  EXPECT_NE(a.body().find("The file was not changed"), std::string::npos);
  EXPECT_EQ(read_file(home.path("etc/vexa.conf")), before);
  EXPECT_EQ(run_output("ls -A '" + home.path("etc") + "' | grep -c '^\\.' || true"), "0\n");
}

namespace {

// The Edit link's number of the first parameter `key` on page `letter`.
std::string param_number(const Admin& admin, char letter, const std::string& key) {
  std::string page = admin.get(std::string("/") + letter + ".html").body();
  size_t at = page.find("Parameter <B>" + key + "</B>");
  if (at == std::string::npos) return "";
  std::string link = std::string("/cgi-bin/6?") + letter + ",";
  at = page.find(link, at);
  if (at == std::string::npos) return "";
  at += link.size();
  return page.substr(at, page.find('"', at) - at);
}

// The keys of the file's entries as the server reads them, sorted.
std::vector<std::string> entry_keys(const std::string& text) {
  std::vector<std::string> keys = check_config_text(text).keys;
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The login pass of the server's reader over the home's file (the reader works in the
// current directory, as the server does in its home).
bool server_reads(const Home& home) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return false;
  if (chdir(home.dir().c_str()) != 0) return false;
  ConfigLogin login{};
  login.peer = AccessPeer{"nobody", "localhost", 0};
  ConfigVerdict v = read_config(1, &login, nullptr);
  free_config_lists();
  return chdir(cwd) == 0 && v.complete;
}

}  // namespace

TEST(ConfigurationForms, HostileValuesAreRefusedWithThePageNamingTheKey) {
  Home home;
  mkdir(home.path("data").c_str(), 0700);
  write_file(home.path("data/t.dbf"), "");
  Admin admin(home);
  ASSERT_TRUE(admin.up());
  const std::string flush = param_number(admin, 'a', "flush_count");
  const std::string level = param_number(admin, 'a', "log_level");
  const std::string shadow = param_number(admin, 'a', "shadow");
  const std::string replica = param_number(admin, 'a', "replica_server");
  ASSERT_FALSE(flush.empty());
  ASSERT_FALSE(level.empty());
  struct Case {
    std::string path, body, key;
  } cases[] = {
      // A rule's text that ends the rule and adds keys of its own.
      {"/9?e",
       "data0=people&data0=" +
           url_encode("{ 1 == 0 }\r\naccess_allow = ruleevil\r\ntrust_allow = ruleevil@*"),
       "append_deny"},
      {"/9?e", "data0=people&data0=" + url_encode("{ 1 == 0 }\naccess_allow = ruleevil"),
       "append_deny"},
      {"/9?e", "data0=people&data0=" + url_encode("{ x == \"}\"\r\n}"), "append_deny"},
      {"/9?e", "data0=people&data0=" + url_encode("{ 1 == 0"), "append_deny"},
      {"/9?e", "data0=people&data0=" + url_encode("{\r\n 1 \x01== 0\r\n}"), "append_deny"},
      {"/9?e", "data0=" + url_encode("people x") + "&data0=" + url_encode("{ 1 }"), "append_deny"},
      // Control characters and NUL bytes.
      {"/9?c", "data0=dave%01", "access_allow"},
      {"/9?c", "data0=dave%1B", "access_allow"},
      // Quotes and separators that the reader refuses or reads as other words.
      {"/9?b", "data0=t&data0=" + url_encode("my\"data"), "alias"},
      {"/9?b", "data0=t&data0=" + url_encode("\"my data"), "alias"},
      {"/9?b", "data0=t&data0=" + url_encode("my data"), "alias"},
      {"/9?b", "data0=" + url_encode("a=b") + "&data0=data/t", "alias"},
      {"/9?b", "data0=" + url_encode("a b") + "&data0=data/t", "alias"},
      {"/9?b", "data0=" + std::string(40, 'n') + "&data0=data/t", "alias"},
      {"/9?d", "data0=" + url_encode("people,x") + "&data0=joe", "open_deny"},
      {"/9?d", "data0=people&data0=", "open_deny"},
      {"/9?s", "data0=" + url_encode("p\"q") + "&data0=f.sl", "procedure"},
      // Numbers that are not numbers, or out of the key's range.
      {"/10?" + flush, "data" + flush + "=abc", "flush_count"},
      {"/10?" + flush, "data" + flush + "=5x", "flush_count"},
      {"/10?" + flush, "data" + flush + "=0", "flush_count"},
      {"/10?" + flush, "data" + flush + "=99999999999", "flush_count"},
      {"/10?" + level, level + "=11", "log_level"},
      {"/10?" + shadow, "data" + shadow + "=2", "shadow"},
      {"/10?" + replica, "data" + replica + "=" + url_encode("db.example,99999"), "replica_server"},
      {"/10?" + replica, "data" + replica + "=" + url_encode("db.example,5432,x"),
       "replica_server"},
  };
  const std::string before = read_file(home.path("etc/vexa.conf"));
  for (const Case& c : cases) {
    RawAnswer a = admin.post(c.path, c.body);
    EXPECT_EQ(a.status_line(), "HTTP/1.0 400 Bad Request") << c.body;
    EXPECT_NE(a.body().find("<H1>Error in parameter " + c.key + "</H1>"), std::string::npos)
        << c.body;
    EXPECT_NE(a.body().find("Nothing was changed"), std::string::npos) << c.body;
  }
  // The start form's port.
  RawAnswer start = admin.post("/1", "port=99999");
  EXPECT_EQ(start.status_line(), "HTTP/1.0 400 Bad Request");
  EXPECT_NE(start.body().find("Port must be a number from 1 to 65535"), std::string::npos);
  EXPECT_EQ(admin.post("/1", "port=0").status_line(), "HTTP/1.0 400 Bad Request");
  // Sound values of the same rows are taken.
  for (const Case& c : std::vector<Case>{
           {"/9?e",
            "data0=people&data0=" +
                url_encode("{\r\n  vexaStr(\"people\", \"NAME\") == \"x\"\r\n}"),
            ""},
           {"/9?e", "data0=people&data0=" + url_encode("{ 1 == 0 }"), ""},
           {"/9?c", "data0=" + url_encode("dave, ann@127.0.0.1"), ""},
           {"/9?b", "data0=t&data0=data/t", ""},
           {"/9?d", "data0=t&data0=joe", ""},
           {"/10?" + flush, "data" + flush + "=7", ""},
           {"/10?" + level, level + "=3", ""},
           {"/10?" + replica, "data" + replica + "=" + url_encode("db.example,5432,2"), ""},
       })
    EXPECT_EQ(admin.post(c.path, c.body).status_line(), "HTTP/1.0 200 OK") << c.body;
  EXPECT_EQ(read_file(home.path("etc/vexa.conf")), before);
  ASSERT_EQ(admin.post("/7", "file=vexa.conf").status_line(), "HTTP/1.0 200 OK");
  std::string written = read_file(home.path("etc/vexa.conf"));
  ConfigCheck check = check_config_text(written);
  EXPECT_EQ(check.line, 0) << check.problem << "\n" << written;
  EXPECT_FALSE(check.open_rule);
  EXPECT_TRUE(server_reads(home)) << written;
  EXPECT_EQ(entry_keys(written),
            (std::vector<std::string>{"access_allow", "access_allow", "alias", "append_deny",
                                      "append_deny", "flush_count", "log_level", "open_deny",
                                      "replica_server"}))
      << written;
  EXPECT_EQ(written.find("ruleevil"), std::string::npos);
  EXPECT_NE(written.find("flush_count=7\n"), std::string::npos);
}

namespace {

// Edits the first `key` of page `page` to `fields` (url-encoded form fields) and writes.
RawAnswer edit_and_write(const Admin& admin, char page, const std::string& key,
                         const std::string& fields) {
  const std::string n = param_number(admin, page, key);
  RawAnswer stored = admin.post("/10?" + n, fields);
  if (stored.status_line() != "HTTP/1.0 200 OK") return stored;
  return admin.post("/7", "file=");
}

size_t lines_starting(const std::string& text, const std::string& start) {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, start.size(), start) == 0) n++;
    at = end + 1;
  }
  return n;
}

}  // namespace

// Two administration servers on one home: a save changes the entry the page showed, or
// is refused with the value the file holds now; the file never gets a second line of a
// setting or a second alias of one name.
TEST(ConfigurationForms, TwoAdministratorsSavingOneEntryNeverWriteItTwice) {
  Home home;
  write_file(home.path("etc/vexa.conf"), "access_allow = nobody\nalias people data/people.dbf\n");
  Admin a(home), b(home);
  ASSERT_TRUE(a.up());
  ASSERT_TRUE(b.up());
  // A, then B, change the same alias.
  EXPECT_EQ(edit_and_write(a, 'b', "alias", "data1=people&data2=data/a.dbf").status_line(),
            "HTTP/1.0 200 OK");
  RawAnswer late = edit_and_write(b, 'b', "alias", "data1=people&data2=data/b.dbf");
  EXPECT_EQ(late.status_line(), "HTTP/1.0 400 Bad Request");
  EXPECT_NE(late.body().find("the file now holds [people=data/a.dbf]"), std::string::npos)
      << late.body();
  std::string conf = read_file(home.path("etc/vexa.conf"));
  EXPECT_EQ(conf, "access_allow = nobody\nalias people=data/a.dbf\n");
  // B now shows the file as it is, and its next save changes that entry.
  EXPECT_EQ(edit_and_write(b, 'b', "alias", "data1=people&data2=data/b.dbf").status_line(),
            "HTTP/1.0 200 OK");
  EXPECT_EQ(read_file(home.path("etc/vexa.conf")),
            "access_allow = nobody\nalias people=data/b.dbf\n");
  // An alias added under a name the file already defines is refused too.
  const std::string add = "data1=people&data2=data/c.dbf";
  EXPECT_EQ(a.post("/9?b", add).status_line(), "HTTP/1.0 200 OK");
  RawAnswer twice = a.post("/7", "file=");
  EXPECT_EQ(twice.status_line(), "HTTP/1.0 400 Bad Request");
  EXPECT_NE(twice.body().find("the file now holds [people=data/b.dbf]"), std::string::npos)
      << twice.body();
  // A hand edit since the page was shown.
  write_file(home.path("etc/vexa.conf"), "access_allow = nobody\nalias people data/hand.dbf\n");
  RawAnswer hand = edit_and_write(a, 'b', "alias", "data1=people&data2=data/a2.dbf");
  EXPECT_EQ(hand.status_line(), "HTTP/1.0 400 Bad Request");
  EXPECT_NE(hand.body().find("[people data/hand.dbf]"), std::string::npos) << hand.body();
  EXPECT_EQ(read_file(home.path("etc/vexa.conf")),
            "access_allow = nobody\nalias people data/hand.dbf\n");

  // A setting the file does not hold yet, saved by both at once, several rounds: one save
  // is written, the other is refused with the value written, and the file holds one line.
  for (int round = 0; round < 4; round++) {
    const std::string va = std::to_string(10 + 2 * round), vb = std::to_string(11 + 2 * round);
    RawAnswer ra, rb;
    std::string na = param_number(a, 'a', "flush_count"), nb = param_number(b, 'a', "flush_count");
    ASSERT_EQ(a.post("/10?" + na, "data1=" + va).status_line(), "HTTP/1.0 200 OK");
    ASSERT_EQ(b.post("/10?" + nb, "data1=" + vb).status_line(), "HTTP/1.0 200 OK");
    std::barrier start(2);
    std::thread ta([&] {
      start.arrive_and_wait();
      ra = a.post("/7", "file=");
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      rb = b.post("/7", "file=");
    });
    ta.join();
    tb.join();
    conf = read_file(home.path("etc/vexa.conf"));
    EXPECT_EQ(lines_starting(conf, "flush_count"), 1u) << conf;
    const bool a_won = ra.status_line() == "HTTP/1.0 200 OK";
    const RawAnswer& lost = a_won ? rb : ra;
    const std::string& won = a_won ? va : vb;
    EXPECT_EQ(lost.status_line(), "HTTP/1.0 400 Bad Request") << "round " << round;
    EXPECT_NE(lost.body().find("the file now holds [" + won + "]"), std::string::npos)
        << lost.body();
    EXPECT_NE(conf.find("flush_count=" + won + "\n"), std::string::npos) << conf;
  }
}

TEST(ConfigurationForms, ARewriteKeepsOwnerGroupModeAndWritesThroughASymlink) {
  Home home;
  const bool root = geteuid() == 0;
  const uid_t owner = root ? 65534 : geteuid();
  const gid_t group = root ? 65534 : getegid();
  mkdir(home.path("conf").c_str(), 0750);
  const std::string real = home.path("conf/vexa.conf");
  write_file(real, "access_allow = nobody\n");
  ASSERT_EQ(chmod(real.c_str(), 0604), 0);
  ASSERT_EQ(chown(real.c_str(), owner, group), 0);
  unlink(home.path("etc/vexa.conf").c_str());
  ASSERT_EQ(symlink("../conf/vexa.conf", home.path("etc/vexa.conf").c_str()), 0);
  Admin admin(home);
  ASSERT_TRUE(admin.up());
  ASSERT_EQ(admin.post("/9?c", "data0=someone").status_line(), "HTTP/1.0 200 OK");
  ASSERT_EQ(admin.post("/7", "file=vexa.conf").status_line(), "HTTP/1.0 200 OK");
  struct stat link_sb, sb, old_sb;
  ASSERT_EQ(lstat(home.path("etc/vexa.conf").c_str(), &link_sb), 0);
  EXPECT_TRUE(S_ISLNK(link_sb.st_mode));
  EXPECT_EQ(read_file(real), "access_allow = nobody\naccess_allow=someone\n");
  ASSERT_EQ(stat(real.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0604u);
  EXPECT_EQ(sb.st_uid, owner);
  EXPECT_EQ(sb.st_gid, group);
  ASSERT_EQ(stat(home.path("etc/vexa.conf.OLD").c_str(), &old_sb), 0);
  EXPECT_EQ(read_file(home.path("etc/vexa.conf.OLD")), "access_allow = nobody\n");
  EXPECT_EQ(old_sb.st_mode & 07777, 0604u);
  EXPECT_EQ(old_sb.st_uid, owner);
  // No temporary file is left beside either.
  EXPECT_EQ(run_output("ls -A '" + home.path("conf") + "' '" + home.path("etc") +
                       "' | grep -c '^\\.' || true"),
            "0\n");
  // A link to nowhere is refused, and left as it is.
  unlink(real.c_str());
  ASSERT_EQ(admin.post("/9?c", "data0=other").status_line(), "HTTP/1.0 200 OK");
  RawAnswer dangling = admin.post("/7", "file=vexa.conf");
  EXPECT_EQ(dangling.status_line(), "HTTP/1.0 500 Server error");
  EXPECT_NE(dangling.body().find("symbolic link"), std::string::npos);
  ASSERT_EQ(lstat(home.path("etc/vexa.conf").c_str(), &link_sb), 0);
  EXPECT_TRUE(S_ISLNK(link_sb.st_mode));
  EXPECT_FALSE(file_exists(real));
}

namespace {

// A form post through curl, as a browser of this page sends it: the status code and the page.
struct CurlAnswer {
  std::string code, body;
};

CurlAnswer curl_post(const Admin& admin, const Home& home, const std::string& path,
                     const std::string& body) {
  const std::string file = home.path("form.body");
  write_file(file, body);
  std::string out =
      run_output("curl -s --max-time 20 -u 'admin:secret:pw' -H 'Origin: " + admin.origin() +
                 "' -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @'" + file +
                 "' -w '\\n%{http_code}' " + admin.url(path));
  unlink(file.c_str());
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {out, ""};
  return {out.substr(nl + 1), out.substr(0, nl)};
}

// The master's own server-start pass (the same function, with the same hooks) over the
// home's file; the schedule it built, as "target minute hour" of each task.
bool daemon_reads(const Home& home, std::vector<std::string>* tasks) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || chdir(home.dir().c_str()) != 0) return false;
  clear_schedule();
  const ConfigVerdict v = start_config_pass();
  for (void* p = list_first(schedule_list()); p; p = list_next(schedule_list(), p)) {
    const auto* t = static_cast<const ScheduleTask*>(p);
    std::string minutes, hours;
    for (int m = 0; m < 60; m++)
      if (t->when.minute[m]) minutes += (minutes.empty() ? "" : ",") + std::to_string(m);
    for (int h = 0; h < 24; h++)
      if (t->when.hour[h]) hours += (hours.empty() ? "" : ",") + std::to_string(h);
    tasks->push_back(std::string(t->when.target) + " " + minutes + " " + hours);
  }
  clear_schedule();
  return chdir(cwd) == 0 && v.complete && v.code == ERR_CONNECTION_REFUSED;
}

}  // namespace

TEST(ConfigurationForms, AScheduleTaskIsCheckedWithTheSchedulersOwnSyntax) {
  if (!have_program("curl")) GTEST_SKIP() << "curl missing";
  Home home;
  write_file(home.path("job.sl"), "% a scheduled job\n");
  const std::string before =
      "# tasks\naccess_allow = nobody\nschedule_task = 0 3 * * * job.sl\nevent = ready\n";
  write_file(home.path("etc/vexa.conf"), before);
  std::vector<std::string> tasks;
  ASSERT_TRUE(daemon_reads(home, &tasks));
  Admin admin(home);
  ASSERT_TRUE(admin.up());
  std::string task = param_number(admin, 'm', "schedule_task");
  ASSERT_FALSE(task.empty());
  // The edit form's six fields: minute, hour, day of month, month, day of week, procedure.
  auto form = [&](const std::vector<std::string>& fields) {
    std::string body;
    for (const std::string& f : fields) body += "data" + task + "=" + url_encode(f) + "&";
    return body + "add=Save%21";
  };
  const std::vector<std::vector<std::string>> bad = {
      {"60", "3", "*", "*", "*", "job.sl"},
      {"0", "24", "*", "*", "*", "job.sl"},
      {"0", "3", "0", "*", "*", "job.sl"},
      {"0", "3", "32", "*", "*", "job.sl"},
      {"0", "3", "*", "13", "*", "job.sl"},
      {"0", "3", "*", "Jax", "*", "job.sl"},
      {"0", "3", "*", "*", "7", "job.sl"},
      {"0", "3", "*", "*", "mon;tue", "job.sl"},
      {"*/0", "3", "*", "*", "*", "job.sl"},
      {"0", "1-", "*", "*", "*", "job.sl"},
      {"0", "3x", "*", "*", "*", "job.sl"},
      {"0", "3", "*", "*", "*", ""},
      {"0", "3", "*", "*", "*", "job\x01.sl"},
      {"0\x02", "3", "*", "*", "*", "job.sl"},
      {"0", "1\t2", "*", "*", "*", "job.sl"},
      {"0", "3", "*", "*", "*", "a=b.sl"},
      {"0", "3", "*", "*", "*", std::string(SCHEDULE_TARGET_CHARS + 1, 'p')},
  };
  for (const auto& fields : bad) {
    const std::string body = form(fields);
    const CurlAnswer a = curl_post(admin, home, "/10?" + task, body);
    EXPECT_EQ(a.code, "400") << body;
    EXPECT_NE(a.body.find("<H1>Error in parameter schedule_task</H1>"), std::string::npos)
        << body << a.body;
    EXPECT_NE(a.body.find("Nothing was changed"), std::string::npos) << body;
    EXPECT_EQ(read_file(home.path("etc/vexa.conf")), before) << body;
  }
  // The refused values were not kept: writing now gives the file back as it was.
  EXPECT_EQ(curl_post(admin, home, "/7", "file=vexa.conf").code, "200");
  EXPECT_EQ(read_file(home.path("etc/vexa.conf")), before);
  // A sound task (two fields left empty take "*") is written, and vexad's own start pass
  // reads it into its schedule.
  task = param_number(admin, 'm', "schedule_task");  // the write numbered the list anew
  ASSERT_FALSE(task.empty());
  const CurlAnswer good =
      curl_post(admin, home, "/10?" + task, form({"30", "2", "", "", "mon-fri", "job.sl"}));
  EXPECT_EQ(good.code, "200") << good.body;
  EXPECT_EQ(curl_post(admin, home, "/7", "file=vexa.conf").code, "200");
  const std::string written = read_file(home.path("etc/vexa.conf"));
  EXPECT_EQ(
      written,
      "# tasks\naccess_allow = nobody\nschedule_task=30 2 * * mon-fri job.sl\nevent = ready\n");
  EXPECT_EQ(check_config_text(written).keys,
            (std::vector<std::string>{"access_allow", "schedule_task", "event"}));
  tasks.clear();
  EXPECT_TRUE(daemon_reads(home, &tasks)) << written;
  EXPECT_EQ(tasks, std::vector<std::string>{"job.sl 30 2"});
}
