// A text-mode program in tmux as a user meets it, for the tests of the toolkit and of the
// programs built on it: one private tmux server per session (its own socket name, made
// from a prefix, the test process and the test's name), a window of 80 x 25 with
// TERM=screen, keys sent with send-keys, the screen read with capture-pane, and waits
// for a text bounded in time. The program's exit status shows as "EXIT=<status>" after
// it ends. The session's tmux server is killed when the session goes.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tmuxtest {

// Runs a shell command; its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

// The rows of a screen, each prefixed with "|", for failure messages.
inline std::string dump(const std::vector<std::string>& rows) {
  std::string s;
  for (const auto& r : rows) s += "|" + r + "\n";
  return s;
}

struct Session {
  std::string sock;
  // Pause after each send-keys, for programs that act on keys between idle ticks.
  int key_pause_ms = 0;

  explicit Session(const std::string& prefix, int pause_ms = 0)
      : sock(prefix + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()),
        key_pause_ms(pause_ms) {
    // A parameterised test's name ends in "/<index>", which a socket name cannot hold.
    for (char& c : sock)
      if (c == '/') c = '_';
  }
  ~Session() { stop(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts `command` (a shell command line, environment assignments allowed) in a new
  // window; true when tmux started it.
  bool start(const std::string& command, int cols = 80, int rows = 25) {
    std::string cmd = "tmux -L " + sock + " -f /dev/null new-session -d -x " +
                      std::to_string(cols) + " -y " + std::to_string(rows) + " 'TERM=screen " +
                      command + "; echo EXIT=$?; sleep 60'";
    return std::system(cmd.c_str()) == 0;
  }
  void stop() { run("tmux -L " + sock + " kill-server 2>/dev/null"); }

  std::vector<std::string> screen() const {
    std::string text = run("tmux -L " + sock + " capture-pane -p");
    std::vector<std::string> rows;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++)
      if (text[i] == '\n') {
        rows.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    return rows;
  }
  bool shows(const std::string& what) const {
    for (const std::string& r : screen())
      if (r.find(what) != std::string::npos) return true;
    return false;
  }
  // Waits until some row holds the text; returns the screen then (a test failure after
  // `ms` milliseconds without it).
  std::vector<std::string> wait_for(const std::string& what, int ms = 8000) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<std::string> rows;
    do {
      rows = screen();
      for (const std::string& r : rows)
        if (r.find(what) != std::string::npos) return rows;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << "never shown: " << what << "\n" << dump(rows);
    return rows;
  }
  // Sends keys in send-keys syntax ("F10 Enter", "C-x", "a b c").
  void keys(const std::string& k) const {
    run("tmux -L " + sock + " send-keys " + k);
    if (key_pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(key_pause_ms));
  }
  void resize(int cols, int rows) const {
    run("tmux -L " + sock + " resize-window -x " + std::to_string(cols) + " -y " +
        std::to_string(rows));
  }
};

}  // namespace tmuxtest
