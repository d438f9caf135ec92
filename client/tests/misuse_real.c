/* The library under misuse against a real server, as a C program (run under the build's
 * sanitizers by client_test_real_server, with VEXAHOST and VEXAPORT set): handles on two
 * connections, a stricter mode, an alias opened twice and closed once, the shutdown of
 * another connection, connects interrupted by SIGALRM, standard input closed, and SIGPIPE
 * after a shutdown whose descriptor number was reused. Prints each failed check; the exit
 * status is the number of failures. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/vexa.h"

static int failures = 0;

#define CHECK(cond)                                                                         \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      fprintf(stderr, "%s:%d: %s (vexaerrno %d)\n", __FILE__, __LINE__, #cond, vexaErrno()); \
      failures++;                                                                           \
    }                                                                                       \
  } while (0)

static int32_t age_of(ClientTable* t, int32_t recno) {
  if (vexaGo(t, recno) != 0) return -1;
  return vexaLong(vexaField(t, "AGE"));
}

/* Two connections each get their own handle; a write inside a transaction of the second
 * is undone by its abort, whatever the first connection's handle does. */
static void two_connections(void) {
  int s1 = vexaConnect(NULL), s2 = vexaConnect(NULL);
  CHECK(s1 >= 0 && s2 >= 0);
  ClientTable* a = vexaOpen(s1, "people", 0);
  ClientTable* b = vexaOpen(s2, "people", 0);
  CHECK(a && b && a != b);
  if (a && vexaReccount(a) < 1) {
    vexaBlank(a);
    vexaAssign(vexaField(a, "NAME"), "Misuse");
    vexaAssign_long(vexaField(a, "AGE"), 40);
    CHECK(vexaAppend(a) == 0);
  }
  if (a && b) {
    int32_t before = age_of(a, 1);
    CHECK(before >= 0);
    CHECK(vexaBegin(s2) == 1);
    CHECK(vexaGo(b, 1) == 0);
    vexaAssign_long(vexaField(b, "AGE"), before + 1);
    CHECK(vexaUpdate(b) == 0);
    vexaAbort(s2);
    CHECK(age_of(a, 1) == before);
    CHECK(age_of(b, 1) == before);
  }
  /* The shutdown of the first connection leaves the second's handle alone. */
  vexaShutdown(s1);
  CHECK(b && vexaGo(b, 1) == 0);
  vexaShutdown(s2);
}

/* A stricter mode than the open handle's is refused; an alias opened twice is closed
 * twice, the handle usable until the second close, and a third close is refused. */
static void modes_and_counts(void) {
  int s = vexaConnect(NULL);
  CHECK(s >= 0);
  ClientTable* r = vexaOpen(s, "people", OPEN_READ_ONLY);
  CHECK(r != NULL);
  CHECK(vexaOpen(s, "people", 0) == NULL && vexaErrno() == ERR_OPEN_MODE);
  CHECK(vexaOpen(s, "people", OPEN_EXCLUSIVE) == NULL && vexaErrno() == ERR_OPEN_MODE);
  ClientTable* again = vexaOpen(s, "people", OPEN_READ_ONLY);
  CHECK(again == r);
  vexaClose(again);
  CHECK(vexaGo(r, 1) == 0);
  vexaClose(r);
  vexaClose(r);
  CHECK(vexaErrno() == ERR_NOT_OPEN);
  vexaShutdown(s);
}

static void on_alarm(int sig) { (void)sig; }

/* A timer firing every 200 microseconds, its handler installed without SA_RESTART:
 * every connect is resumed and succeeds. */
static void connect_under_alarms(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, NULL);
  struct itimerval every = {{0, 200}, {0, 200}};
  setitimer(ITIMER_REAL, &every, NULL);
  for (int i = 0; i < 20; i++) {
    int s = vexaConnect(NULL);
    CHECK(s >= 0);
    if (s >= 0) vexaShutdown(s);
  }
  struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, NULL);
  signal(SIGALRM, SIG_DFL);
}

/* The disconnect handler after a shutdown, the socket's number now a pipe's: it neither
 * closes nor writes to the pipe (run in a child, since the handler exits). */
static int reused_fd = -1;
static void after_pipe_handler(int sig) {
  (void)sig;
  _exit(fcntl(reused_fd, F_GETFD) == -1 ? 3 : 0);
}

static void sigpipe_after_shutdown(void) {
  pid_t child = fork();
  if (child == 0) {
    int s = vexaConnect(NULL);
    if (s < 0) _exit(2);
    vexaShutdown(s);
    int p[2];
    if (pipe(p) != 0) _exit(2);
    reused_fd = p[0] == s ? p[0] : p[1];
    if (reused_fd != s) _exit(4); /* the number was not reused: nothing to show */
    additional_handler = after_pipe_handler;
    signal(SIGPIPE, pipeHandler);
    raise(SIGPIPE);
    _exit(5);
  }
  int status = 0;
  waitpid(child, &status, 0);
  CHECK(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 4));
}

/* With standard input closed the socket may get descriptor 0: a socket like any other. */
static void stdin_closed(void) {
  close(0);
  int s = vexaConnect(NULL);
  CHECK(s >= 0);
  ClientTable* t = s >= 0 ? vexaOpen(s, "people", 0) : NULL;
  CHECK(t != NULL);
  CHECK(t && vexaGo(t, 1) == 0);
  vexaShutdown(s);
  int again = vexaConnect(NULL);
  CHECK(again >= 0);
  if (again >= 0) vexaShutdown(again);
}

int main(void) {
  two_connections();
  modes_and_counts();
  connect_under_alarms();
  sigpipe_after_shutdown();
  stdin_closed();
  printf("%d failures\n", failures);
  return failures;
}
