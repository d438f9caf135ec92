// vexasoak: a bounded soak of a real server. Starts vexad in a private home (its own
// port and IPC key), runs client processes that mix appends, locked updates, deletes and
// recalls, seeks, skips, memo writes and transactions (some aborted) through libvexa,
// each keeping a ledger of what it committed; optionally kills a worker with SIGKILL and
// stops another with SIGSTOP for a while in the middle; then stops the server and checks
// the ledgers against the tables, the memos and every tag, twice: with its own reader of
// the files, then with readers that share no code with the server (the cross-check script:
// python3-dbf and dbfread for records and memos, Perl XBase's index_dump for the tags).
//
// With --transfers the clients run bank transfers instead (BEGIN; two accounts of acct
// locked and updated; a row appended to hist; COMMIT) with use_fsync, first with acct's
// alias before hist's, then the server restarted with the reverse order; with --disk-full
// then the data disk fills up (a tmpfs of its own when the soak may mount one, else the
// full-disk seam of the server's test build), commits must be refused whole, space comes
// back, and the ledgers are checked after a restart and after the master is killed.
//
// With --records N the clients stop as soon as items holds N records (the seconds stay the
// bound), and a run that ends with fewer is a finding.
//
// vexasoak [--clients N] [--seconds S] [--seed N] [--records N] [--kill-worker] [--stop-holder]
//          [--transfers] [--disk-full] [--faults-vexad PATH]
//          [--vexad PATH] [--dir PARENT] [--keep] [--crosscheck SCRIPT | --no-crosscheck]
// Exit status 0 when everything agrees, 1 on findings, 2 when the soak could not run.
// The cross-check is reported as skipped (not failed) only when its Python or its dBASE
// module is not installed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "engine/file_fault.h"
#include "tools/soak/soak.h"
#include "util/vexaerr_codes.h"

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
int crosscheck(const std::string& script, const soak::Setup& setup, bool transfers) {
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
    if (transfers)
      execl(kPython, kPython, script.c_str(), setup.home.c_str(), clients.c_str(), "transfers",
            (char*)nullptr);
    else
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
  std::printf("cross-check FAILED (status %d)\n",
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 1;
}

// ---- the transfers ---------------------------------------------------------------------

// How the data disk is filled: a tmpfs of the soak's own, or the seam of the server.
enum class Fill { none, tmpfs, seam };

int findings = 0;
bool crashed = false;

void print_report(int found, const std::string& report) {
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  findings += found;
}
void live_check(const soak::Setup& setup, const std::string& when) {
  std::string report;
  print_report(soak::check_transfers_live(setup, when, &report), report);
}
void file_check(const soak::Setup& setup, const std::string& when) {
  std::string report;
  print_report(soak::check_transfer_files(setup, when, &report), report);
}
void finding(const std::string& line) {
  std::printf("%s\n", line.c_str());
  findings++;
}
// A server that did not start: a finding, and whatever it left is removed.
void not_started(const soak::Setup& setup, const std::string& line) {
  finding(line);
  soak::stop_server(setup, -1);
}

// One round's counts; "Record or file locked" and unexplained failures are findings.
void round_report(const char* name, const soak::Setup& setup, const soak::Stats& st) {
  std::printf(
      "%s (%s): %lld commits asked, %lld acknowledged, %lld refused (%lld by the full disk, %lld "
      "by a lock "
      "wait that ran out), %lld record locks waited for, %lld lock waits ran out, %lld \"Record or "
      "file "
      "locked\", %lld connections lost, %lld other errors\n",
      name, setup.hist_first ? "hist's alias first" : "acct's alias first", (long long)st.commits,
      (long long)st.ops, (long long)st.failed_commits, (long long)st.disk_full,
      (long long)st.commit_timeouts, (long long)st.lock_waits, (long long)st.lock_timeouts,
      (long long)st.locked, (long long)st.lost, (long long)st.errors);
  std::fflush(stdout);
  if (st.locked > 0)
    finding(std::string(name) + ": requests were refused with " + std::to_string(ERR_LOCKED));
  if (st.errors > 0)
    finding(std::string(name) + ": clients met errors (VEXASOAK_VERBOSE=1 names them)");
}

// Fills the file system of data/ with a file of its own; false when it could not.
bool fill_up(const std::string& data) {
  const int fd = open((data + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const std::string block(65536, 'f');
  for (size_t n = block.size(); n > 0; n /= 2)
    while (write(fd, block.data(), n) > 0) {
    }
  close(fd);
  return true;
}

int32_t hist_records(const soak::Setup& setup) { return soak::header_records(setup, "hist"); }

// Kills the master once the clients' transfers go through (a few per client), within 3 s.
void crash_midway(const soak::Setup& setup, pid_t master) {
  const int32_t before = hist_records(setup);
  for (int waited = 0; waited < 3000 && hist_records(setup) < before + 3 * setup.clients;
       waited += 20)
    sleep_seconds(0.02);
  crashed = soak::crash_server(setup, master);
  std::printf("killed the master %d with SIGKILL%s\n", (int)master,
              crashed ? "" : ", but its processes stayed");
}

// Both alias orders, then the full data disk. The findings (and the server stopped).
void transfer_soak(soak::Setup& setup, Fill fill, pid_t master) {
  const double per_order = std::max(1.0, setup.seconds / 2);
  soak::TransferRound round{1, per_order, 0};
  std::string why;
  round_report("acct first", setup, soak::run_transfers(setup, round, nullptr, master));
  live_check(setup, "acct first");
  soak::stop_server(setup, master);
  file_check(setup, "acct first, server stopped");

  setup.hist_first = true;
  if (soak::write_conf(setup) != 0 || (master = soak::start_server(setup, &why)) < 0)
    return not_started(setup, "the server does not start with hist's alias first: " + why);
  round = {2, per_order, 0};
  round_report("hist first", setup, soak::run_transfers(setup, round, nullptr, master));
  live_check(setup, "hist first");
  if (fill == Fill::none) return soak::stop_server(setup, master);

  // The data disk fills up: every client goes on until the full disk refused it 3 times.
  const std::string data = setup.home + "/data";
  if (fill == Fill::tmpfs && !fill_up(data)) finding("cannot fill the data disk");
  if (fill == Fill::seam) file_fault_arm(0);
  round = {3, std::max(10.0, per_order), 3};
  const soak::Stats full = soak::run_transfers(setup, round, nullptr, master);
  round_report("data disk full", setup, full);
  if (full.disk_full == 0)
    finding("data disk full: no commit was refused with " + std::to_string(ERR_DISK_FULL));
  if (full.lost > 0) finding("data disk full: connections were lost");
  live_check(setup, "while the data disk is full");

  // Space comes back: commits go through again.
  if (fill == Fill::tmpfs && unlink((data + "/filler").c_str()) != 0)
    finding("cannot remove the filler");
  if (fill == Fill::seam) file_fault_disarm();
  round = {4, 2, 0};
  const soak::Stats back = soak::run_transfers(setup, round, nullptr, master);
  round_report("space returned", setup, back);
  if (back.disk_full > 0 || back.ops == 0)
    finding("space returned: commits do not go through again");
  live_check(setup, "after space returned");

  // A clean restart, then transfers while the master is killed, and a restart that rolls
  // the log forward.
  soak::stop_server(setup, master);
  file_check(setup, "after a clean stop");
  if ((master = soak::start_server(setup, &why)) < 0)
    return not_started(setup, "the server does not start again: " + why);
  live_check(setup, "after a restart");
  round = {5, 4, 0, true};
  const soak::Stats killed = soak::run_transfers(setup, round, crash_midway, master);
  round_report("master killed", setup, killed);
  if (!crashed) finding("the killed server's processes did not end");
  if (killed.ops == 0) finding("master killed: no transfer went through before the kill");
  if ((master = soak::start_server(setup, &why)) < 0)
    return not_started(setup, "the server does not start after its master was killed: " + why);
  live_check(setup, "after the master was killed and the server restarted");
  soak::stop_server(setup, master);
  file_check(setup, "at the end");
}

int usage() {
  std::fprintf(
      stderr,
      "usage: vexasoak [--clients N] [--seconds S] [--seed N] [--records N] [--kill-worker]\n"
      "                [--stop-holder]\n"
      "                [--transfers] [--disk-full] [--faults-vexad PATH]\n"
      "                [--vexad PATH] [--dir PARENT] [--keep] [--crosscheck SCRIPT | "
      "--no-crosscheck]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  soak::Setup setup;
  setup.vexad = "vexad";
  std::string parent = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  bool keep = false;
  bool transfers = false, disk_full = false;
  std::string faults_vexad;
#ifdef VEXA_SOAK_CROSSCHECK
  std::string crosscheck_script = VEXA_SOAK_CROSSCHECK;
#else
  std::string crosscheck_script;
#endif
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--clients" && has_value)
      setup.clients = std::atoi(argv[++i]);
    else if (a == "--seconds" && has_value)
      setup.seconds = std::atof(argv[++i]);
    else if (a == "--seed" && has_value)
      setup.seed = (uint32_t)std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--records" && has_value)
      setup.records = std::atoi(argv[++i]);
    else if (a == "--vexad" && has_value)
      setup.vexad = argv[++i];
    else if (a == "--dir" && has_value)
      parent = argv[++i];
    else if (a == "--kill-worker")
      kill_worker = true;
    else if (a == "--stop-holder")
      stop_holder = true;
    else if (a == "--keep")
      keep = true;
    else if (a == "--transfers")
      transfers = true;
    else if (a == "--disk-full")
      transfers = disk_full = true;
    else if (a == "--faults-vexad" && has_value)
      faults_vexad = argv[++i];
    else if (a == "--crosscheck" && has_value)
      crosscheck_script = argv[++i];
    else if (a == "--no-crosscheck")
      crosscheck_script.clear();
    else
      return usage();
  }
  if (setup.clients < 1 || setup.clients > 200 || setup.seconds <= 0 || setup.records < 0)
    return usage();
  if (transfers && (kill_worker || stop_holder || setup.records > 0)) return usage();

  // The full data disk: a tmpfs mounted in a private mount namespace (nothing outlives the
  // soak), else the full-disk seam of the server's test build.
  Fill fill = Fill::none;
  setup.transfers = transfers;
  if (transfers) setup.conf = "use_fsync = 1\n";
  if (disk_full && soak::private_mounts()) setup.data_tmpfs = "size=64m,mode=0700";
  std::string why;
  if (soak::make_home(&setup, parent, &why) != 0) {
    std::fprintf(stderr, "vexasoak: %s\n", why.c_str());
    soak::unmount_data(&setup);
    return 2;
  }
  if (disk_full) {
    if (setup.data_mounted) {
      fill = Fill::tmpfs;
      std::printf("data disk: a tmpfs of its own\n");
    } else if (file_fault_available() && !faults_vexad.empty() &&
               file_fault_create((setup.faults = setup.home + "/faults").c_str()) == 0) {
      fill = Fill::seam;
      setup.vexad = faults_vexad;
      std::printf("data disk: no tmpfs can be mounted, the server's full-disk seam fills it\n");
    } else {
      setup.faults.clear();
      std::printf(
          "data-disk-full phase skipped: no tmpfs can be mounted and no server with the full-disk "
          "seam "
          "was named (--faults-vexad)\n");
    }
  }
  const pid_t master = soak::start_server(setup, &why);
  if (master < 0) {
    std::fprintf(stderr, "vexasoak: %s (home %s kept)\n", why.c_str(), setup.home.c_str());
    soak::stop_server(setup, -1);
    soak::unmount_data(&setup);
    return 2;
  }
  if (transfers) {
    std::printf("home %s, port %d, %d clients transferring for %.0f s in each alias order\n",
                setup.home.c_str(), setup.port, setup.clients, std::max(1.0, setup.seconds / 2));
    std::fflush(stdout);
    transfer_soak(setup, fill, master);
    if (!crosscheck_script.empty())
      findings += crosscheck(crosscheck_script, setup, true);
    else
      std::printf("cross-check not asked for\n");
    if (findings > 0 && setup.data_mounted) {
      // The tmpfs goes with the soak: its files are kept beside it.
      const std::string cmd = "cp -a '" + setup.home + "/data' '" + setup.home + "/data-kept'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "vexasoak: cannot keep the tables\n");
    }
    soak::unmount_data(&setup);
    if (findings == 0 && !keep) {
      const std::string cmd = "rm -rf '" + setup.home + "'";
      if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "vexasoak: cannot remove %s\n", setup.home.c_str());
    } else {
      std::printf("home kept: %s%s\n", setup.home.c_str(),
                  setup.data_tmpfs.empty() ? "" : " (tables in data-kept)");
    }
    std::printf("%s\n", findings == 0 ? "soak passed" : "soak FAILED");
    return findings == 0 ? 0 : 1;
  }
  std::printf("home %s, port %d, %d clients for %.0f s\n", setup.home.c_str(), setup.port,
              setup.clients, setup.seconds);
  std::fflush(stdout);
  const soak::Stats st =
      soak::run_clients(setup, true, (kill_worker || stop_holder) ? faults : nullptr, master);
  const bool master_alive = kill(master, 0) == 0;
  soak::stop_server(setup, master);

  std::printf(
      "%lld requests, %lld commits (%lld refused, %lld of them by a lock wait), %lld aborted on "
      "purpose,\n"
      "%lld other lock waits ran out, %lld requests lost with their connection, %lld read "
      "mismatches, "
      "%lld other errors\n",
      (long long)st.ops, (long long)st.commits, (long long)st.failed_commits,
      (long long)st.commit_timeouts, (long long)st.aborts, (long long)st.lock_timeouts,
      (long long)st.lost, (long long)st.mismatches, (long long)st.errors);
  std::string report;
  findings = soak::check_home(setup, &report);
  std::fputs(report.c_str(), stdout);
  if (setup.records > 0) {
    const int32_t held = soak::header_records(setup, "items");
    std::printf("items holds %d records (%d asked for)\n", (int)held, (int)setup.records);
    if (held < setup.records) findings++;
  }
  if (!crosscheck_script.empty())
    findings += crosscheck(crosscheck_script, setup, false);
  else
    std::printf("cross-check not asked for\n");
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
    if (std::system(cmd.c_str()) != 0)
      std::fprintf(stderr, "vexasoak: cannot remove %s\n", setup.home.c_str());
  } else {
    std::printf("home kept: %s\n", setup.home.c_str());
  }
  std::printf("%s\n", findings == 0 ? "soak passed" : "soak FAILED");
  return findings == 0 ? 0 : 1;
}
