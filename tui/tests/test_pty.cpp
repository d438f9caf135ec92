// Real key decoding and terminal restore on a pseudo-terminal: a child process starts
// the toolkit on the slave side (TERM=screen or xterm), the test types on the master side
// and reads the decoded events back through a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tui/vexawidget.h"

namespace {

// pid and the descriptors stay -1 when spawning fails, which the tests' ASSERT_GT on pid catches.
struct Child {
  pid_t pid = -1;
  int master = -1;
  int results = -1;
  std::string screen;  // everything the child wrote to the terminal
  std::string lines;   // what it wrote to the results pipe
};

// Gives the child a pseudo-terminal of 25 rows and 80 columns plus a pipe for its results. In the
// child, TERM is set or removed and VEXATERM removed, so only the case's terminal type is in play.
// _exit then ends the child without running the test framework's exit handlers. The parent closes
// the pipe's write end, so a read of 0 means the child has closed it.
Child spawn(const char* term, const std::function<void(int)>& body) {
  Child c;
  int fds[2];
  if (pipe(fds) != 0) return c;
  struct winsize ws {};
  ws.ws_row = 25;
  ws.ws_col = 80;
  c.pid = forkpty(&c.master, nullptr, nullptr, &ws);
  if (c.pid == 0) {
    close(fds[0]);
    if (term)
      setenv("TERM", term, 1);
    else
      unsetenv("TERM");
    unsetenv("VEXATERM");
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  c.results = fds[0];
  return c;
}

// Reads from both the terminal and the pipe until the pipe holds `want` lines, the child
// closed it, or the time ran out.
void collect(Child& c, int want, int ms = 5000) {
  // Each round recounts the newlines in lines and polls both descriptors for up to 50 ms. Reading
  // the terminal side as well keeps the child's screen output from backing up while the test waits
  // on the pipe.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    int have = 0;
    for (char ch : c.lines) have += ch == '\n';
    if (have >= want) return;
    struct pollfd p[2] = {{c.master, POLLIN, 0}, {c.results, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    char buf[4096];
    if (p[0].revents & POLLIN) {
      ssize_t n = read(c.master, buf, sizeof buf);
      if (n > 0) c.screen.append(buf, static_cast<size_t>(n));
    }
    // POLLHUP with a read of 0 means the child closed the pipe, so waiting longer cannot bring
    // more lines.
    if (p[1].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(c.results, buf, sizeof buf);
      if (n > 0)
        c.lines.append(buf, static_cast<size_t>(n));
      else if (n == 0)
        return;
    }
  }
}

// Returns the wait status, or -1 after killing a child still running after 250 rounds of about 40
// ms each. Asking for 1 << 30 lines makes every collect run until its time is up or the pipe
// closes. After the child exits, a last 100 ms collect picks up output still buffered.
int finish(Child& c) {
  int status = 0;
  for (int i = 0; i < 250; i++) {
    collect(c, 1 << 30, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
      collect(c, 1 << 30, 100);
      close(c.results);
      return status;
    }
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, &status, 0);
  close(c.results);
  return -1;
}

// The negated cast silences the unused-result warning on write. A short or failed write is not
// retried.
void say(int fd, const std::string& s) { (void)!write(fd, s.data(), s.size()); }

// The child: start the toolkit, report "ready", then one line per event until 'q'.
void event_reporter(int out) {
  if (vexaInitForms(1, 0) != 0) {
    say(out, "init failed\n");
    return;
  }
  say(out, "ready\n");
  // At most 64 events are reported, so a lost 'q' cannot keep the child waiting forever.
  for (int i = 0; i < 64; i++) {
    vexaEvent e{};
    vexaGetEvent(&e);
    if (e.type == VEXA_EV_KEY && e.code == 'q') break;
    char line[80];
    // One line per event: type, code, param and the object as an integer. These are the strings
    // the cases compare against.
    std::snprintf(line, sizeof line, "%d %d %d %d\n", e.type, e.code, e.param, VEXA_INT(e.object));
    say(out, line);
  }
  // Restores the terminal before the child exits.
  vexaResetForms();
}

void type(Child& c, const std::string& bytes) {
  say(c.master, bytes);
  // The pause lets each sequence reach the child and be decoded before the next bytes arrive, so
  // no two sequences are read together.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

}  // namespace

TEST(Pty, ScreenTerminalKeysDecode) {
  struct Case {
    const char* bytes;
    const char* event;
  } cases[] = {
      {"\033OA", "1 1120 0 0"},   {"\033OB", "1 1130 0 0"},   {"\033OD", "1 1140 0 0"},
      {"\033OC", "1 1150 0 0"},   {"\033OP", "1 1000 0 0"},   {"\033OQ", "1 1010 0 0"},
      {"\033OS", "1 1030 0 0"},   {"\033[15~", "1 1040 0 0"}, {"\033[17~", "1 1050 0 0"},
      {"\033[20~", "1 1080 0 0"}, {"\033[21~", "1 1090 0 0"}, {"\033[1~", "1 1180 0 0"},
      {"\033[4~", "1 1200 0 0"},  {"\033[5~", "1 1160 0 0"},  {"\033[6~", "1 1170 0 0"},
      {"\033[3~", "1 1210 0 0"},  {"\033[2~", "1 1220 0 0"},  {"a", "1 97 0 0"},
      {"\r", "1 13 0 0"},         {"\t", "1 9 0 0"},          {"\x18", "1 24 0 0"},
      {"\x13", "1 19 0 0"},       {"\xC0", "1 192 0 0"},
  };
  Child c = spawn("screen", event_reporter);
  ASSERT_GT(c.pid, 0);
  collect(c, 1);
  ASSERT_EQ(c.lines, "ready\n");
  std::string want = "ready\n";
  for (const Case& k : cases) {
    type(c, k.bytes);
    want += std::string(k.event) + "\n";
  }
  // One line per case plus "ready".
  int n = static_cast<int>(sizeof cases / sizeof cases[0]) + 1;
  collect(c, n);
  // Sent only after all expected lines arrived; 'q' ends the reporter's loop without a line of its
  // own.
  say(c.master, "q");
  EXPECT_EQ(c.lines, want);
  int status = finish(c);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Pty, CommonSequencesDecodeOnEveryTerminalAndUnknownOnesAreDroppedWhole) {
  // What vt100, xterm, screen and the Linux console send, whatever the termcap entry of
  // the terminal in use knows. An unknown sequence (null event) is dropped whole: the
  // "a" typed after it arrives alone.
  struct Case {
    const char* bytes;
    const char* event;
  } cases[] = {
      {"\033[A", "1 1120 0 0"},   {"\033[B", "1 1130 0 0"},   {"\033[D", "1 1140 0 0"},
      {"\033[C", "1 1150 0 0"},   {"\033OA", "1 1120 0 0"},   {"\033[H", "1 1180 0 0"},
      {"\033[F", "1 1200 0 0"},   {"\033OH", "1 1180 0 0"},   {"\033OF", "1 1200 0 0"},
      {"\033[1~", "1 1180 0 0"},  {"\033[4~", "1 1200 0 0"},  {"\033[7~", "1 1180 0 0"},
      {"\033[8~", "1 1200 0 0"},  {"\033[2~", "1 1220 0 0"},  {"\033[3~", "1 1210 0 0"},
      {"\033[5~", "1 1160 0 0"},  {"\033[6~", "1 1170 0 0"},  {"\033OP", "1 1000 0 0"},
      {"\033OS", "1 1030 0 0"},   {"\033[11~", "1 1000 0 0"}, {"\033[[A", "1 1000 0 0"},
      {"\033[[E", "1 1040 0 0"},  {"\033[15~", "1 1040 0 0"}, {"\033[21~", "1 1090 0 0"},
      {"\033[23~", "1 1100 0 0"}, {"\033[24~", "1 1110 0 0"}, {"\033[Z", "1 1230 0 0"},
      {"\x7f", "1 8 0 0"},        {"\x08", "1 8 0 0"},        {"\033[99~", nullptr},
      {"\033[1;5A", nullptr},     {"\033[200~", nullptr},     {"\033Ox", nullptr},
  };
  // A fresh child per terminal type, so each termcap entry is tested on its own.
  for (const char* term : {"vt100", "xterm", "screen", "linux"}) {
    SCOPED_TRACE(term);
    Child c = spawn(term, event_reporter);
    ASSERT_GT(c.pid, 0);
    collect(c, 1);
    ASSERT_EQ(c.lines, "ready\n");
    std::string want = "ready\n";
    int n = 1;
    for (const Case& k : cases) {
      if (std::string(term) == "vt100" && std::string(k.bytes) == "\033Ox")
        continue;  // vt100's own F10
      type(c, k.bytes);
      if (k.event) {
        want += std::string(k.event) + "\n";
        n++;
      } else {
        // Right after an unknown sequence, an "a" is typed. The next reported line must be "a"
        // alone, showing no part of the dropped sequence became a key.
        type(c, "a");
        want += "1 97 0 0\n";
        n++;
      }
    }
    collect(c, n);
    say(c.master, "q");
    EXPECT_EQ(c.lines, want);
    int status = finish(c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The master stays open through finish so the child's terminal is not hung up early.
    close(c.master);
  }
}

TEST(Pty, LoneEscapeIsNotSwallowedWithTheNextKey) {
  Child c = spawn("screen", event_reporter);
  collect(c, 1);
  ASSERT_EQ(c.lines, "ready\n");
  // The lone Escape is followed by a long pause, so the decoder must give it up as a sequence
  // start and report it on its own.
  say(c.master, "\033");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  type(c, "x");
  collect(c, 3);
  say(c.master, "q");
  EXPECT_EQ(c.lines, "ready\n4 27 0 0\n1 120 0 0\n");
  finish(c);
}

TEST(Pty, XtermMouseReportsDecodeAndMouseModeIsSwitchedBack) {
  Child c = spawn("xterm", event_reporter);
  collect(c, 1);
  ASSERT_EQ(c.lines, "ready\n");
  std::string press = "\033[M";
  // A mouse report is ESC [ M plus three bytes: the button value plus 32, then column and row plus
  // 33 for 0-based positions. This press is button 0 at column 5, row 3, and the release uses
  // button value 3.
  press += static_cast<char>(32 + 0);
  press += static_cast<char>(33 + 5);
  press += static_cast<char>(33 + 3);
  type(c, press);
  std::string release = "\033[M";
  release += static_cast<char>(32 + 3);
  release += static_cast<char>(33 + 5);
  release += static_cast<char>(33 + 3);
  type(c, release);
  type(c, "\033OA");  // cursor keys in keypad mode
  collect(c, 4);
  say(c.master, "q");
  finish(c);
  // The release comes back as an all-zero event, and the cursor key after it still decodes.
  EXPECT_EQ(c.lines, "ready\n3 5 3 0\n0 0 0 0\n1 1120 0 0\n");
  // The child must switch mouse tracking mode 1000 on at start and off again at reset.
  EXPECT_NE(c.screen.find("\033[?1000h"), std::string::npos);
  EXPECT_NE(c.screen.find("\033[?1000l"), std::string::npos);
}

TEST(Pty, WaitKeyGivesIdleAfterItsTime) {
  Child c = spawn("screen", [](int out) {
    if (vexaInitForms(1, 0) != 0) return;
    // With vexaWaitKey set, vexaGetKey must return -1 when no key comes. The elapsed time must be
    // between 900 and 3000 ms.
    vexaWaitKey = 1;
    auto t0 = std::chrono::steady_clock::now();
    int key = vexaGetKey();
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    vexaResetForms();
    char line[64];
    std::snprintf(line, sizeof line, "%d %d\n", key, ms >= 900 && ms < 3000 ? 1 : 0);
    say(out, line);
  });
  collect(c, 1);
  finish(c);
  EXPECT_EQ(c.lines, "-1 1\n");
}

namespace {

bool raw_mode(int master) {
  struct termios t {};
  tcgetattr(master, &t);
  // Raw here means canonical input and echo are both off. The settings are read through the master
  // side of the pseudo-terminal.
  return !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
}

}  // namespace

TEST(Pty, TerminalIsRestoredOnEveryWayOut) {
  struct Case {
    const char* what;
    std::function<void()> end;
    bool by_signal;
  } cases[] = {
      {"SIGTERM",
       [] {
         for (;;) pause();
       },
       true},
      {"SIGSEGV", [] { raise(SIGSEGV); }, true},
      {"exit without reset", [] { std::exit(3); }, false},
  };
  for (const Case& k : cases) {
    Child c = spawn("screen", [&k](int out) {
      if (vexaInitForms(1, 0) != 0) return;
      say(out, "ready\n");
      vexaGetKey();  // the test has looked at the terminal modes
      k.end();
    });
    collect(c, 1);
    ASSERT_EQ(c.lines, "ready\n") << k.what;
    // While the toolkit runs, the terminal must be raw, or the restore check below proves nothing.
    EXPECT_TRUE(raw_mode(c.master)) << k.what << " screen: " << c.screen;
    if (std::string(k.what) == "SIGTERM")
      kill(c.pid, SIGTERM);
    else
      say(c.master, "x");
    int status = finish(c);
    EXPECT_FALSE(raw_mode(c.master)) << k.what << ": terminal left raw";
    if (k.by_signal)
      EXPECT_TRUE(WIFSIGNALED(status)) << k.what << " status " << status;
    else
      EXPECT_EQ(WEXITSTATUS(status), 3) << k.what;
    close(c.master);
  }
}

TEST(Pty, TerminalSetUpFailuresEndWithAMessage) {
  struct Case {
    const char* term;
    const char* message;
  } cases[] = {
      {nullptr, "TERM environment variable needs set."},
      {"no-such-terminal", "Unknown terminal no-such-terminal."},
  };
  for (const Case& k : cases) {
    Child c = spawn(k.term, [](int out) {
      vexaInitForms(1, 0);
      say(out, "returned\n");
    });
    int status = finish(c);
    // Setup failure ends the process with status 255 and a message on the terminal. vexaInitForms
    // never returns, so "returned" is never written.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    EXPECT_NE(c.screen.find(k.message), std::string::npos) << c.screen;
    EXPECT_EQ(c.lines, "");
    // The failed setup must not leave the terminal raw.
    EXPECT_FALSE(raw_mode(c.master));
    close(c.master);
  }
}

TEST(Pty, WithoutATerminalInitFailsInsteadOfSpinning) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // stdin and stdout point to /dev/null, and setsid drops the controlling terminal, so no
    // terminal is reachable at all.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    setsid();  // no controlling terminal either
    setenv("TERM", "screen", 1);
    int rc = vexaInitForms(1, 0);
    char line[16];
    std::snprintf(line, sizeof line, "%d\n", rc);
    say(fds[1], line);
    _exit(0);
  }
  close(fds[1]);
  char buf[16] = {};
  struct pollfd p = {fds[0], POLLIN, 0};
  // The 5 second limit turns a spinning child into a failure instead of a hang.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
  // vexaInitForms must return -1 here rather than end the process.
  EXPECT_STREQ(buf, "-1\n");
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
}

TEST(Pty, LostTerminalEndsTheProgramInsteadOfSpinning) {
  Child c = spawn("screen", [](int out) {
    if (vexaInitForms(1, 0) != 0) return;
    say(out, "ready\n");
    for (;;) vexaGetKey();
  });
  collect(c, 1);
  ASSERT_EQ(c.lines, "ready\n");
  close(c.master);  // hang-up: the child's reads fail from now on
  int status = -1;
  // Waits up to about 5 seconds, checking every 20 ms, for the child to end on its own.
  for (int i = 0; i < 250 && waitpid(c.pid, &status, WNOHANG) != c.pid; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A status with neither flag set means the child never ended, so it is killed and the test
  // fails.
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &status, 0);
    FAIL() << "the child still ran after losing its terminal";
  }
  // Ended by the hang-up signal or by the toolkit's own exit on lost input.
  EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 255) << status;
  close(c.results);
}
