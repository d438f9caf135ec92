// Signal dispositions: handlers only record what happened; the loops act on it.
#include "server/base/signals.h"

#include <errno.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

#include "server/base/log.h"
#include "server/base/termination.h"

volatile sig_atomic_t termination_signal;
volatile int self_pipe_write = -1;

int install_signal(int sig, void (*handler)(int), int flags, int also_block) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  if (also_block) sigaddset(&sa.sa_mask, also_block);
  return sigaction(sig, &sa, nullptr);
}

int set_disposition(int sig, void (*disposition)(int)) {
  return install_signal(sig, disposition, 0);
}

void record_termination(int sig) {
  int saved = errno;
  if (!termination_signal) termination_signal = sig;
  int fd = self_pipe_write;
  if (fd >= 0) {
    char b = (char)sig;
    ssize_t ignored = write(fd, &b, 1);
    (void)ignored;
  }
  errno = saved;
}

namespace {
pid_t death_watch_parent = 0;
}

void set_parent_death_signal(pid_t parent) {
  death_watch_parent = parent;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended between the fork and the call: the orphan was then adopted
  // by another process (init, or a subreaper whose pid need not be 1).
  if (getppid() != parent) raise(SIGTERM);
}

bool parent_ended() { return death_watch_parent > 1 && getppid() != death_watch_parent; }

pid_t fork_child(const ChildStart& start) {
  log_flush();
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  const pid_t parent = getpid();
  const pid_t pid = start.make ? start.make() : fork();
  if (pid == 0) {
    start.child(start.context, old, parent);
    _exit(127);  // a child part returns only by mistake
  }
  if (start.booked) start.booked(start.context, pid < 0 ? -1 : pid);
  if (pid < 0) {
    log_printf("%s", start.failure);
    log_flush();
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return pid < 0 ? -1 : pid;
}
