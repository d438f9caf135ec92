// vexasoak: a bounded soak of a real server. Starts vexad in a private home (its own
// port and IPC key), runs client processes that mix appends, locked updates, deletes and
// recalls, seeks, skips, memo writes and transactions (some aborted) through libvexa,
// each keeping a ledger of what it committed; optionally kills a worker with SIGKILL and
// stops another with SIGSTOP for a while in the middle; then stops the server and checks
// the ledgers against the tables, the memos and every tag, twice: with its own reader of
// the files, then with readers that share no code with the server (the cross-check script:
// python3-dbf and dbfread for records and memos, Perl XBase's index_dump for the tags).
//
// vexasoak [--clients N] [--seconds S] [--seed N] [--kill-worker] [--stop-holder]
//          [--vexad PATH] [--dir PARENT] [--keep] [--crosscheck SCRIPT | --no-crosscheck]
// Exit status 0 when everything agrees, 1 on findings, 2 when the soak could not run.
// The cross-check is reported as skipped (not failed) only when its Python or its dBASE
// module is not installed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "tools/soak/soak.h"

namespace {

bool kill_worker = false;
bool stop_holder = false;
int faults_done = 0;

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

pid_t any_worker(pid_t master, std::mt19937& rng) {
  const std::vector<pid_t> workers = soak::workers_of(master);
  return workers.empty() ? -1 : workers[rng() % workers.size()];
}

// The faults, in the middle of the run: a worker killed, another stopped for 2 s.
void faults(const soak::Setup& setup, pid_t master) {
  std::mt19937 rng(setup.seed);
  sleep_seconds(setup.seconds * 0.35);
  if (kill_worker) {
    const pid_t w = any_worker(master, rng);
    if (w > 0 && kill(w, SIGKILL) == 0) {
      std::printf("killed worker %d\n", (int)w);
      faults_done++;
    }
  }
  sleep_seconds(setup.seconds * 0.2);
  if (stop_holder) {
    const pid_t w = any_worker(master, rng);
    if (w > 0 && kill(w, SIGSTOP) == 0) {
      std::printf("stopped worker %d for 2 s\n", (int)w);
      sleep_seconds(2.0);
      kill(w, SIGCONT);
      faults_done++;
    }
  }
}

constexpr const char* kPython = "/usr/bin/python3";
// Exit status of the cross-check script when python3-dbf is not installed.
constexpr int kCrosscheckSkipped = 3;

// Runs the cross-check script on the home; the number of findings it adds (0 or 1).
int crosscheck(const std::string& script, const soak::Setup& setup) {
  if (access(kPython, X_OK) != 0) {
    std::printf("cross-check skipped: %s is not installed\n", kPython);
    return 0;
  }
  if (access(script.c_str(), R_OK) != 0) {
    std::printf("cross-check script %s cannot be read\n", script.c_str());
    return 1;
  }
  std::fflush(stdout);
  const std::string clients = std::to_string(setup.clients);
  const pid_t child = fork();
  if (child == 0) {
    execl(kPython, kPython, script.c_str(), setup.home.c_str(), clients.c_str(), (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    std::printf("cross-check could not run\n");
    return 1;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCrosscheckSkipped) return 0;  // it said why
  std::printf("cross-check FAILED (status %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: vexasoak [--clients N] [--seconds S] [--seed N] [--kill-worker] [--stop-holder]\n"
               "                [--vexad PATH] [--dir PARENT] [--keep] [--crosscheck SCRIPT | --no-crosscheck]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  soak::Setup setup;
  setup.vexad = "vexad";
  std::string parent = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  bool keep = false;
#ifdef VEXA_SOAK_CROSSCHECK
  std::string crosscheck_script = VEXA_SOAK_CROSSCHECK;
#else
  std::string crosscheck_script;
#endif
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--clients" && has_value) setup.clients = std::atoi(argv[++i]);
    else if (a == "--seconds" && has_value) setup.seconds = std::atof(argv[++i]);
    else if (a == "--seed" && has_value) setup.seed = (uint32_t)std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--vexad" && has_value) setup.vexad = argv[++i];
    else if (a == "--dir" && has_value) parent = argv[++i];
    else if (a == "--kill-worker") kill_worker = true;
    else if (a == "--stop-holder") stop_holder = true;
    else if (a == "--keep") keep = true;
    else if (a == "--crosscheck" && has_value) crosscheck_script = argv[++i];
    else if (a == "--no-crosscheck") crosscheck_script.clear();
    else return usage();
  }
  if (setup.clients < 1 || setup.clients > 200 || setup.seconds <= 0) return usage();

  std::string why;
  if (soak::make_home(&setup, parent, &why) != 0) {
    std::fprintf(stderr, "vexasoak: %s\n", why.c_str());
    return 2;
  }
  const pid_t master = soak::start_server(setup, &why);
  if (master < 0) {
    std::fprintf(stderr, "vexasoak: %s (home %s kept)\n", why.c_str(), setup.home.c_str());
    soak::stop_server(setup, -1);
    return 2;
  }
  std::printf("home %s, port %d, %d clients for %.0f s\n", setup.home.c_str(), setup.port, setup.clients,
              setup.seconds);
  std::fflush(stdout);
  const soak::Stats st = soak::run_clients(setup, true, (kill_worker || stop_holder) ? faults : nullptr, master);
  const bool master_alive = kill(master, 0) == 0;
  soak::stop_server(setup, master);

  std::printf("%lld requests, %lld commits (%lld refused, %lld of them by a lock wait), %lld aborted on purpose,\n"
              "%lld other lock waits ran out, %lld requests lost with their connection, %lld read mismatches, "
              "%lld other errors\n",
              (long long)st.ops, (long long)st.commits, (long long)st.failed_commits, (long long)st.commit_timeouts,
              (long long)st.aborts, (long long)st.lock_timeouts, (long long)st.lost, (long long)st.mismatches,
              (long long)st.errors);
  std::string report;
  int findings = soak::check_home(setup, &report);
  std::fputs(report.c_str(), stdout);
  if (!crosscheck_script.empty()) findings += crosscheck(crosscheck_script, setup);
  else std::printf("cross-check not asked for\n");
  if (!master_alive) {
    std::printf("the server's master process ended during the run\n");
    findings++;
  }
  if (st.mismatches > 0 || st.errors > 0) findings++;
  if (st.ops == 0) {
    std::printf("no request went through\n");
    findings++;
  }
  if (findings == 0 && !keep) {
    const std::string cmd = "rm -rf '" + setup.home + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "vexasoak: cannot remove %s\n", setup.home.c_str());
  } else {
    std::printf("home kept: %s\n", setup.home.c_str());
  }
  std::printf("%s\n", findings == 0 ? "soak passed" : "soak FAILED");
  return findings == 0 ? 0 : 1;
}
