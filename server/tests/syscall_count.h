// Counts the system calls of one process (and its threads) over a stretch of a test with
// `strace -c -f -p`, or, per request, from the full trace of a worker (RequestSyscalls).
// Tests skip when strace is not installed or may not attach (a container without
// ptrace).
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
  // Attaches to pid; false when strace is missing or could not attach within 5 s. With
  // `each_call` strace writes one line per call instead of its table (RequestSyscalls).
  bool start(pid_t pid, bool each_call = false) {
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
      if (each_call)
        execlp("strace", "strace", "-qq", "-o", out_.c_str(), "-p", target.c_str(),
               static_cast<char*>(nullptr));
      else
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
    if (!detach()) return -1;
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
      if (n >= 5 && w[n - 1] == "total")
        total = std::atol(w[3].c_str());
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

 protected:
  // Stops the tracer; false when none ran.
  bool detach() {
    if (tracer_ <= 0) return false;
    kill(tracer_, SIGINT);
    int status;
    waitpid(tracer_, &status, 0);
    tracer_ = -1;
    return true;
  }
  std::string out_;

 private:
  static bool traced(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("TracerPid:", 0) == 0) return std::atol(line.c_str() + 10) != 0;
    return false;
  }
  pid_t tracer_ = -1;
  std::string summary_;
  std::map<std::string, long> by_name_;
};

// The system calls of a worker per request it served, by the request's command code: a
// request's calls run from the recv that reads it up to (not including) the next such
// recv, so its reply, the wait for the next request and anything done between requests
// count with it. The allocator's memory management (mmap, munmap, brk, madvise, mprotect)
// is left out, as without_memory_management does.
class RequestSyscalls : public SyscallCounter {
 public:
  struct Count {
    long requests = 0;
    long calls = 0;
    std::map<std::string, long> by_name;
    double per_request() const { return requests > 0 ? (double)calls / (double)requests : 0.0; }
    // "recvfrom 1.00 sendmsg 1.00 ...", for failure messages.
    std::string text() const {
      std::string t;
      char buf[96];
      for (const auto& [name, n] : by_name) {
        std::snprintf(buf, sizeof buf, "%s %.2f ", name.c_str(),
                      requests > 0 ? (double)n / (double)requests : 0.0);
        t += buf;
      }
      return t;
    }
  };
  bool start(pid_t pid) { return SyscallCounter::start(pid, true); }
  // Detaches and splits the trace; false when no tracer ran.
  bool stop() {
    if (!detach()) return false;
    counts_.clear();
    std::ifstream in(out_);
    std::string line;
    Count* current = nullptr;
    // A request begins with the first receive after the last reply: a request that comes
    // in two pieces is read by two receives, and the second one's bytes are no header.
    bool replied = true;
    while (std::getline(in, line)) {
      const std::string name = line.substr(0, line.find('('));
      if (const int32_t code = replied ? request_read(line) : 0) {
        current = &counts_[code];
        current->requests++;
        replied = false;
      }
      if (name == "sendmsg" || name == "sendto" || name == "send") replied = true;
      if (!current || name == "mmap" || name == "munmap" || name == "brk" || name == "madvise" ||
          name == "mprotect" || name.empty() || !std::isalpha(static_cast<unsigned char>(name[0])))
        continue;
      current->calls++;
      current->by_name[name]++;
    }
    unlink(out_.c_str());
    return true;
  }
  // The count of the requests with command `code` (empty when none was seen).
  Count of(int32_t code) const {
    auto it = counts_.find(code);
    return it == counts_.end() ? Count{} : it->second;
  }

 private:
  // The command code of the request a trace line reads (its first 12 bytes, the command
  // being the big-endian word at 8), or 0 when the line reads no request.
  static int32_t request_read(const std::string& line) {
    if (line.rfind("recvfrom(", 0) != 0 && line.rfind("recv(", 0) != 0 &&
        line.rfind("read(", 0) != 0)
      return 0;
    if (line.find(") = -1") != std::string::npos) return 0;
    size_t i = line.find('"');
    if (i == std::string::npos) return 0;
    unsigned char b[12];
    size_t n = 0;
    for (i++; i < line.size() && line[i] != '"' && n < sizeof b; i++) {
      if (line[i] != '\\' || i + 1 >= line.size()) {
        b[n++] = (unsigned char)line[i];
        continue;
      }
      const char c = line[++i];
      if (c >= '0' && c <= '7') {
        int v = 0, k = 0;
        for (; k < 3 && i < line.size() && line[i] >= '0' && line[i] <= '7'; k++)
          v = v * 8 + (line[i++] - '0');
        i--;
        b[n++] = (unsigned char)v;
      } else if (c == 'x' && i + 2 < line.size()) {
        b[n++] = (unsigned char)std::stoi(line.substr(i + 1, 2), nullptr, 16);
        i += 2;
      } else {
        b[n++] = (unsigned char)(c == 'n'   ? '\n'
                                 : c == 't' ? '\t'
                                 : c == 'r' ? '\r'
                                 : c == 'v' ? '\v'
                                 : c == 'f' ? '\f'
                                            : c);
      }
    }
    if (n < sizeof b) return 0;
    return (int32_t)(((uint32_t)b[8] << 24) | ((uint32_t)b[9] << 16) | ((uint32_t)b[10] << 8) |
                     b[11]);
  }
  std::map<int32_t, Count> counts_;
};

}  // namespace vexatest
