// Counts the system calls of one process (and its threads) over a stretch of a test with
// `strace -c -f -p`. Tests skip when strace is not installed or may not attach (a
// container without ptrace).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace vexatest {

class SyscallCounter {
 public:
  ~SyscallCounter() {
    if (tracer_ > 0) stop();
  }
  // Attaches to pid; false when strace is missing or could not attach within 5 s.
  bool start(pid_t pid) {
    char path[] = "/tmp/vexa-strace-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    out_ = path;
    const std::string target = std::to_string(pid);
    tracer_ = fork();
    if (tracer_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("strace", "strace", "-f", "-c", "-o", out_.c_str(), "-p", target.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    if (tracer_ < 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (traced(pid)) return true;
      int status;
      if (waitpid(tracer_, &status, WNOHANG) == tracer_) {  // strace gave up (or is missing)
        tracer_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
  }
  // Detaches; the calls counted since start, or -1.
  long stop() {
    if (tracer_ <= 0) return -1;
    kill(tracer_, SIGINT);
    int status;
    waitpid(tracer_, &status, 0);
    tracer_ = -1;
    std::ifstream in(out_);
    std::string line;
    long total = -1;
    summary_.clear();
    by_name_.clear();
    while (std::getline(in, line)) {
      summary_ += line + "\n";
      // "100.00    0.000321           1       412         3 total"
      std::istringstream words(line);
      std::string w[6];
      int n = 0;
      while (n < 6 && words >> w[n]) n++;
      if (n >= 5 && w[n - 1] == "total") total = std::atol(w[3].c_str());
      else if (n >= 5 && std::isdigit(static_cast<unsigned char>(w[0][0])))
        by_name_[w[n - 1]] = std::atol(w[3].c_str());
    }
    unlink(out_.c_str());
    return total;
  }
  // The last count without the memory management of the allocator (mmap, munmap, brk,
  // madvise, mprotect): the sanitizers' allocator maps memory now and then.
  long without_memory_management() const {
    long n = 0;
    for (const auto& [name, calls] : by_name_)
      if (name != "mmap" && name != "munmap" && name != "brk" && name != "madvise" &&
          name != "mprotect")
        n += calls;
    return n;
  }
  // strace's table of the last count, for failure messages.
  const std::string& summary() const { return summary_; }

 private:
  static bool traced(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("TracerPid:", 0) == 0) return std::atol(line.c_str() + 10) != 0;
    return false;
  }
  pid_t tracer_ = -1;
  std::string out_;
  std::string summary_;
  std::map<std::string, long> by_name_;
};

}  // namespace vexatest
