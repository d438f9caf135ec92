// Commands: start and stop the server, the log tail and the configuration forms.
#include "admin/commands.h"

#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "admin/admin.h"
#include "admin/http.h"
#include "admin/params.h"
#include "admin/resources.h"
#include "server/base/options.h"
#include "server/config/config.h"
#include "server/script/config_check.h"

namespace {

// The step of both the start and the stop waits. With start_wait at 5, a loop counts 0, 100, ...
// 5000 ms and checks at most 51 times.
constexpr int POLL_MS = 100;
// The most bytes first_line_of reads, so a longer line is cut at 299.
constexpr size_t LOG_LINE_MAX = 299;
// The upper bound on the lines show_log asks log_tail for.
constexpr long LOG_LINES_MAX = 100000;
// form_values stops after this many fields.
constexpr int FORM_VALUES_MAX = 10;
// Each field value is cut to this many bytes before it is cleaned.
constexpr size_t VALUE_MAX = 4096;
// How long ConfLock waits for the server's semaphore on each try.
constexpr int CONF_LOCK_SECONDS = 5;

// The numbers are the command paths ("/9?a", "/10?12"). Number 4 is not listed, so run_command
// answers it with 404.
enum Command {
  CMD_START = 1,
  CMD_STOP = 2,
  CMD_LOG = 3,
  CMD_ADD_FORM = 5,
  CMD_EDIT_FORM = 6,
  CMD_WRITE = 7,
  CMD_REMOVE = 8,
  CMD_ADD = 9,
  CMD_CHANGE = 10,
};

// The commands that change the server or the parameters. run_command takes these only by POST from
// the same origin.
bool changes_state(int n) {
  return n == CMD_START || n == CMD_STOP || n == CMD_WRITE || n == CMD_REMOVE || n == CMD_ADD ||
         n == CMD_CHANGE;
}

// True for 1 to `max` ASCII digits. The default of 9 keeps atoi within an int: 999999999 is below
// INT_MAX.
bool digits_only(const std::string& s, size_t max = 9) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (!isdigit((unsigned char)c)) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// Resolves symbolic links, "." and ".."; a path that cannot be resolved, such as one that does not
// exist, gives an empty string.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// "host:port" of the local end of the connection.
std::string local_authority(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "";
  return std::string(host) + ":" + port;
}

// A page of our own, status 200.
bool answer_page(AdminState& st, Request& r, std::string html) {
  r.body.clear();
  add_body(r, std::move(html));
  send_page(st, r, "text/html");
  return true;
}

// An error page with a text of our own.
void answer_error_page(AdminState& st, Request& r, int status, const std::string& html) {
  r.headers.clear();
  r.body.clear();
  add_status_headers(st, r, status);
  add_date_header(r);
  add_header(r, "Content-type", "text/html");
  add_header(r, "Content-length", std::to_string(html.size()));
  add_body(r, html);
  send_response(st, r);
  write_access_line(st, r, status);
}

bool show_index(AdminState& st, Request& r) { return serve_page_path(st, r, "index.html"); }

// Anything but a letter is answered 404; otherwise 'd' serves "d.html".
bool show_letter_page(AdminState& st, Request& r, char letter) {
  if (!isalpha((unsigned char)letter)) {
    answer_error(st, r, HTTP_NOT_FOUND);
    return false;
  }
  return serve_page_path(st, r, std::string(1, letter) + ".html");
}

// Posts back to the same command and query, for example "/8?d,3", so the confirmed request passes
// run_command's POST check. The action is escaped because the query comes from the client.
bool confirm_page(AdminState& st, Request& r, int n) {
  std::string action = "/";
  action += std::to_string(n);
  if (!r.query.empty()) action += "?" + r.query;
  return answer_page(
      st, r,
      "<HTML><HEAD><TITLE>Confirm</TITLE></HEAD><BODY><P>This command changes the server or its "
      "configuration. Confirm it:</P><FORM METHOD=POST ACTION=\"" +
          html_text(action) +
          "\"><INPUT TYPE=\"hidden\" NAME=\"confirm\" VALUE=\"yes\"><INPUT TYPE=\"submit\" "
          "VALUE=\"Confirm\"></FORM><P><A HREF=\"/index.html\">Main page</A></BODY></HTML>");
}

// Reads at most 299 bytes at offset `from` and keeps what comes before the first newline. A
// missing file, or an offset at or past the end, gives "".
std::string first_line_of(const std::string& path, off_t from) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[LOG_LINE_MAX + 1] = {};
  ssize_t n = pread(fd, buf, LOG_LINE_MAX, from);
  close(fd);
  if (n <= 0) return "";
  std::string s(buf, (size_t)n);
  s = s.substr(0, s.find('\n'));
  return s;
}

// A file that cannot be stat'ed counts as empty.
off_t file_size(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 ? sb.st_size : 0;
}

// Checks the form values, forks, and in the child runs vexad with clean descriptors and signals.
// It then waits for that starter to exit and polls the status until the server runs. On failure it
// shows the first lines of log/.log and of the new part of log/vexa.log.
bool start_server(AdminState& st, Request& r) {
  // A server that already runs is left alone and the index is shown.
  if (st.status.running()) return show_index(st, r);
  std::string id = form_field(r, "id"), home = form_field(r, "home"), port = form_field(r, "port"),
              level = form_field(r, "log_level"), unix_field = form_field(r, "unix");
  auto refuse = [&](const std::string& why) {
    answer_error_page(st, r, HTTP_BAD_REQUEST,
                      "<H1>Error starting VEXA server</H1><BR>" + html_text(why) + "<BR>");
    return false;
  };
  // vexad looks for its switches anywhere in an argument, so values are checked.
  if (!id.empty() && (!digits_only(id, 10) || std::stoll(id) > INT_MAX))
    return refuse("IPC key must be a number");
  // At most 5 digits, so stoi cannot overflow here.
  if (!port.empty() && (!digits_only(port, 5) || std::stoi(port) < 1 || std::stoi(port) > 65535))
    return refuse("Port must be a number from 1 to 65535");
  if (!level.empty() && !digits_only(level, 3)) return refuse("Log level must be a number");
  // Both paths are resolved before comparing. The -c switch below carries st.opt.home, never the
  // form's text.
  if (!home.empty() && real_path(home) != real_path(st.opt.home))
    return refuse("The server can only be started in this home directory: " + st.opt.home);

  std::string log_path = st.opt.home + "/log/vexa.log";
  std::string err_path = st.opt.home + "/log/.log";
  // The log's size before the start, so that a line the server adds during the start can be read
  // from this offset.
  off_t noted = file_size(log_path);
  std::vector<std::string> args = {"VEXA Server"};
  if (!id.empty()) args.push_back("-i" + id);
  if (!home.empty()) args.push_back("-c" + st.opt.home);
  if (!port.empty()) args.push_back("-p" + port);
  if (!level.empty()) args.push_back("-l" + level);
  // "-u" is passed only when the field is exactly "not_used".
  if (unix_field == "not_used") args.push_back("-u");
  std::string program = st.opt.home + "/vexad";
  std::vector<char*> argv;
  // The pointers point into `args`, which the child keeps until execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is empty but for the server's own settings the operator gave us.
  std::vector<std::string> settings;
  // Only the names in SERVER_ENVIRONMENT that are set in our own environment are passed on.
  for (const char* name : SERVER_ENVIRONMENT)
    if (const char* value = getenv(name)) settings.push_back(std::string(name) + "=" + value);
  std::vector<char*> envp;
  for (auto& s : settings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Flushed so that output still buffered in stdio is not written a second time by the child.
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return refuse(std::string("fork: ") + strerror(errno));
  if (child == 0) {
    // The server starts clean: standard input and output on /dev/null, standard error on
    // log/.log, no other descriptor of ours or of whoever started us, every signal at its
    // default and none blocked.
    // Both above 2, so that neither is overwritten when our own 0-2 were closed.
    int null = fcntl(open("/dev/null", O_RDWR | O_CLOEXEC), F_DUPFD_CLOEXEC, 3);
    int err = fcntl(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660),
                    F_DUPFD_CLOEXEC, 3);
    if (null < 0 || err < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0) _exit(1);
    // When close_range fails, each descriptor from 3 up to the soft limit is closed, but never
    // more than 65536.
    if (close_range(3, ~0U, 0) != 0) {
      rlimit files{};
      getrlimit(RLIMIT_NOFILE, &files);
      for (rlim_t fd = 3; fd < files.rlim_cur && fd < 65536; fd++) close((int)fd);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP cannot be changed; sigaction's failure for them is ignored.
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // The exec error goes to log/.log, which the parent shows. Exit status 1 makes exec_failed
    // true.
    dprintf(2, "%s:%s", program.c_str(), strerror(errno));
    _exit(1);
  }
  // The starter ends once the server has gone into the background.
  int status = 0;
  bool reaped = false;
  // The starter exits once the server is in the background. If it is still there after start_wait
  // seconds, it is killed and reaped so that no zombie stays.
  for (int waited = 0; waited <= st.opt.start_wait * 1000; waited += POLL_MS) {
    if (waitpid(child, &status, WNOHANG) == child) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
  }
  if (!reaped) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  // Only a normal nonzero exit skips the polling. A starter ended by a signal, including the
  // SIGKILL above, still gets its wait.
  bool exec_failed = WIFEXITED(status) && WEXITSTATUS(status) != 0;
  for (int waited = 0; !exec_failed && waited <= st.opt.start_wait * 1000; waited += POLL_MS) {
    refresh_status(st.status, st.opt.home);
    if (st.status.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
  }
  // One more refresh so that a server that came up at the very end of the wait counts.
  refresh_status(st.status, st.opt.home);
  // A server that refused its configuration said why on its standard error, log/.log.
  if (st.status.running()) return show_index(st, r);
  // The error file is read and then removed.
  std::string why = first_line_of(err_path, 0);
  unlink(err_path.c_str());
  std::string page = "<H1>Error starting VEXA server</H1><BR>" + html_text(why) + "<BR>";
  if (file_size(log_path) > noted) page += html_text(first_line_of(log_path, noted));
  return answer_page(st, r, page);
}

bool stop_server(AdminState& st, Request& r) {
  refresh_status(st.status, st.opt.home);  // checked again just before the signal
  if (st.status.running()) {
    // The pid is copied before status_detach, and the wait loop checks this copy.
    pid_t pid = st.status.pid;
    if (kill(pid, SIGTERM) != 0)
      return answer_page(
          st, r,
          std::string("<H1>Error shutdowning VEXA server</H1><BR>") + html_text(strerror(errno)));
    status_detach(st.status);
    // Waits up to stop_wait seconds, checking every 100 ms, for the pid to stop being vexad.
    for (int waited = 0; waited <= st.opt.stop_wait * 1000; waited += POLL_MS) {
      if (!process_is_vexad(pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
  }
  // Whether the server went or not, the index shows the refreshed status.
  refresh_status(st.status, st.opt.home);
  return show_index(st, r);
}

bool show_log(AdminState& st, Request& r) {
  // atol gives 0 for a missing or non-numeric field; that, like any negative, becomes 50, and more
  // than 100000 is cut to 100000.
  long lines = atol(form_field(r, "lines").c_str());
  if (lines <= 0) lines = 50;
  if (lines > LOG_LINES_MAX) lines = LOG_LINES_MAX;
  // Only the exact value "users" turns this on.
  bool users = form_field(r, "user") == "users";
  bool opened = false;
  std::string text = log_tail(st.opt.home + "/log/vexa.log", lines, users, opened);
  if (!opened) text = "VEXA log file could not be opened";
  return answer_page(st, r, "<PRE>" + html_text(text) + "</PRE>");
}

// An edit form posts to "/10?<number>" (change) and an add form to "/9?<page letter>" (add). Being
// POSTs, both then go through run_command's origin check.
std::string form_page(AdminState& st, Request& r, const Param& p, bool editing) {
  std::string verb = editing ? "Editing parameter " : "Adding parameter ";
  std::string key = p.row->key;
  std::string page = "<HEAD>" + verb + key + "<TITLE>" + verb + key +
                     "</TITLE></HEAD><BODY BACKGROUND=\"/back_b.jpg\" BGCOLOR=\"#FFFFFF\">";
  if (editing)
    page += "<FORM METHOD=POST ACTION=\"/10?" + std::to_string(p.number) + "\">";
  else
    page += std::string("<FORM METHOD=POST ACTION=\"/9?") + p.row->page + "\">";
  page += show_param(st, r, p, true, p.row->page);
  page +=
      "<P><HR><INPUT TYPE=\"submit\"                  NAME=\"add\" VALUE=\"Save!\"></FORM></BODY>";
  return page;
}

// "x,n": the letter and the number.
bool letter_and_number(const std::string& query, char& letter, int& number) {
  size_t comma = query.find(',');
  letter = query.empty() ? 0 : query[0];
  if (comma == std::string::npos) return false;
  std::string n = query.substr(comma + 1);
  n = n.substr(0, n.find(','));
  if (!digits_only(n)) return false;
  number = atoi(n.c_str());
  return true;
}

bool add_form(AdminState& st, Request& r) {
  // A new parameter always takes the first row of its page's letter.
  const AdminParam* row = r.query.empty() ? nullptr : catalogue_first_of_page(r.query[0]);
  if (!row) {
    answer_error(st, r, HTTP_NOT_FOUND);
    return false;
  }
  Param p;
  p.row = row;
  return answer_page(st, r, form_page(st, r, p, false));
}

bool edit_form(AdminState& st, Request& r) {
  char letter = 0;
  int number = 0;
  // An unknown number shows the letter's page instead, or a 404 when the query does not begin with
  // a letter.
  Param* p = letter_and_number(r.query, letter, number) ? find_param(st.params, number) : nullptr;
  if (!p) return show_letter_page(st, r, letter);
  return answer_page(st, r, form_page(st, r, *p, true));
}

bool remove_command(AdminState& st, Request& r) {
  char letter = 0;
  int number = 0;
  // An invalid query or unknown number removes nothing, and the page is shown anyway.
  if (letter_and_number(r.query, letter, number)) remove_param(st.params, number);
  return show_letter_page(st, r, letter);
}

// The form's field values in body order: the fields the forms name data<N> or <N>.
std::vector<std::string> form_values(const Request& r, char kind) {
  std::vector<std::string> out;
  const HeaderLine* l = form_line(r);
  if (!l) return out;
  for (const auto& pair : l->pairs) {
    const std::string& n = pair.name;
    bool field = digits_only(n) || (n.compare(0, 4, "data") == 0 && digits_only(n.substr(4)));
    if (!field) continue;
    std::string v = pair.value.substr(0, VALUE_MAX);
    std::string clean;
    for (size_t i = 0; i < v.size(); i++) {
      char c = v[i];
      // For kind 'r', CR LF becomes one newline and a lone CR becomes a newline. For other kinds
      // CR and LF become spaces, so "a\r\nb" gives "a  b".
      if (c == '\r') {
        if (kind == 'r' && i + 1 < v.size() && v[i + 1] == '\n') continue;
        c = kind == 'r' ? '\n' : ' ';
      } else if (c == '\n' && kind != 'r') {
        c = ' ';  // a value never spans lines of the file
      }
      clean += c;
    }
    // Only kinds other than 'r' lose spaces and tabs at both ends; inner spaces stay.
    if (kind != 'r') {
      size_t a = clean.find_first_not_of(" \t");
      size_t b = clean.find_last_not_of(" \t");
      clean = a == std::string::npos ? std::string() : clean.substr(a, b - a + 1);
    }
    out.push_back(clean);
    if ((int)out.size() == FORM_VALUES_MAX) break;
  }
  return out;
}

bool store_command(AdminState& st, Request& r, int n) {
  Param* target = nullptr;
  Param fresh;
  // Adding builds a new Param from the page letter in the query; changing needs a query that is
  // only the parameter's number.
  if (n == CMD_ADD) {
    const AdminParam* row = r.query.empty() ? nullptr : catalogue_first_of_page(r.query[0]);
    if (!row) {
      answer_error(st, r, HTTP_NOT_FOUND);
      return false;
    }
    fresh.row = row;
    target = &fresh;
  } else {
    target = digits_only(r.query) ? find_param(st.params, atoi(r.query.c_str())) : nullptr;
    if (!target) {
      answer_error(st, r, HTTP_NOT_FOUND);
      return false;
    }
  }
  std::vector<std::string> values = form_values(r, target->row->kind);
  // A refused value leaves both the parameters and the numbering as they were.
  std::string problem = value_problem(*target->row, values);
  if (!problem.empty()) {
    admin_log(st, "Refused a value of %s: %s\n", target->row->key, problem.c_str());
    answer_error_page(st, r, HTTP_BAD_REQUEST,
                      std::string("<H1>Error in parameter ") + target->row->key + "</H1><BR>" +
                          target->row->key + ": " + html_text(problem) +
                          "<BR>Nothing was changed.<BR><A HREF=\"/" + target->row->page +
                          ".html\">Back</A>");
    return false;
  }
  // `target` is either `fresh` or an entry of st.params, so a change is made in place.
  target->value = compose_value(*target->row, values);
  target->changed = true;
  char page = target->row->page;
  if (n == CMD_ADD) {
    // Numbers are handed out only here and only grow, so a number is never given twice.
    fresh.number = st.params.next_number++;
    st.params.items.push_back(fresh);
  }
  return show_letter_page(st, r, page);
}

// Semaphore 2 of a running server also guards its own rewrites of the file.
struct ConfLock {
  int set = -1;
  bool held = false;
  explicit ConfLock(const StatusView& v) {
    if (!v.running() || v.semaphores < 0) return;
    set = v.semaphores;
    sembuf op{2, -255, SEM_UNDO};
    timespec ts{CONF_LOCK_SECONDS, 0};
    // An interrupted wait is tried again with a fresh 5 s.
    while (semtimedop(set, &op, 1, &ts) != 0) {
      if (errno != EINTR) return;
    }
    held = true;
  }
  ~ConfLock() {
    if (!held) return;
    sembuf op{2, 255, SEM_UNDO};
    semop(set, &op, 1);
  }
  // Failed only when there was a set to lock and the lock could not be taken.
  bool failed() const { return set >= 0 && !held; }
};

// The lock of the etc/ directory that the administration servers write the file under.
struct EtcLock {
  int fd = -1;
  // An exclusive flock on the directory, retried on EINTR. Any other error closes the descriptor,
  // and held() is then false.
  explicit EtcLock(const std::string& dir) {
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd >= 0 && flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      close(fd);
      fd = -1;
    }
  }
  ~EtcLock() {
    if (fd >= 0) close(fd);
  }
  bool held() const { return fd >= 0; }
};

// Entries changed by someone else since the pages showed them: nothing is written, the
// page shows what the file holds now, and the parameters are read afresh from it.
bool refuse_conflicts(AdminState& st, Request& r, const std::vector<MergeConflict>& conflicts,
                      const std::string& conf) {
  std::string page = "<H1>The configuration was changed meanwhile</H1><BR>";
  for (const MergeConflict& c : conflicts) {
    admin_log(st, "Refused to overwrite %s: changed in %s since it was shown\n", c.row->key,
              conf.c_str());
    page +=
        std::string("Parameter <B>") + c.row->key + "</B>: shown as [" + html_text(c.shown) + "], ";
    page += c.in_file ? "the file now holds [" + html_text(c.current) + "]"
                      : std::string("no longer in the file");
    page += "<BR>";
  }
  page +=
      "Nothing was written; the pages now show the file as it is.<BR>"
      "<A HREF=\"/config.html\">Back</A>";
  load_params(st.params, conf);
  answer_error_page(st, r, HTTP_BAD_REQUEST, page);
  return false;
}

// A text that the server's check refuses: nothing is written, and the page says why.
bool refuse_faults(AdminState& st, Request& r, const std::vector<ConfigFault>& faults) {
  std::string page = "<H1>Error in configuration</H1><BR>";
  for (const ConfigFault& f : faults) {
    // A fault with no line number belongs to etc/vexa.sl.
    std::string where = f.line > 0 ? "line " + std::to_string(f.line) : std::string("etc/vexa.sl");
    if (f.line > 0 && !f.key.empty()) where += " (" + f.key + ")";
    admin_log(st, "Refused to write etc/vexa.conf: %s: %s\n", where.c_str(), f.problem.c_str());
    page += html_text(where) + ": " + html_text(f.problem) + "<BR>";
  }
  page += "The file was not changed.<BR><A HREF=\"/config.html\">Back</A>";
  answer_error_page(st, r, HTTP_BAD_REQUEST, page);
  return false;
}

bool write_command(AdminState& st, Request& r) {
  std::string file = form_field(r, "file");
  // Only spaces are trimmed; an empty name means vexa.conf.
  size_t a = file.find_first_not_of(' '), b = file.find_last_not_of(' ');
  file = a == std::string::npos ? std::string() : file.substr(a, b - a + 1);
  if (file.empty()) file = "vexa.conf";
  // Only the configuration is written here: the other files of etc/ (passwords, pages,
  // the transaction log, the pid file) are never the admin's to replace.
  if (file != "vexa.conf") {
    admin_log(st, "Refused to write etc/%s\n", file.c_str());
    answer_error_page(st, r, HTTP_FORBIDDEN,
                      "<H1>Error writing configuration</H1><BR>Only etc/vexa.conf can be written "
                      "here, not etc/" +
                          html_text(file) + ".<BR>Nothing was written.");
    return false;
  }
  std::string conf = st.opt.home + "/etc/vexa.conf";
  auto fail = [&](const std::string& why) {
    admin_log(st, "Cannot write %s: %s\n", conf.c_str(), why.c_str());
    answer_error_page(st, r, HTTP_SERVER_ERROR,
                      "<H1>Error writing configuration</H1><BR>" + html_text(conf) + ": " +
                          html_text(why) + "<BR>The file was not changed.");
    return false;
  };
  // Other administration servers on this home write under the lock of etc/, the running
  // server under its semaphore 2: the file read below stays as it is until it is replaced.
  EtcLock etc_lock(st.opt.home + "/etc");
  if (!etc_lock.held()) return fail(std::string("cannot lock etc/: ") + strerror(errno));
  ConfLock lock(st.status);
  if (lock.failed()) return fail("the configuration is being changed by the server");
  // A symbolic link is written through: its target gets the new text.
  std::string dest = conf;
  struct stat link_sb;
  // lstat tells whether the name itself is a link. Only the write goes to the resolved target; the
  // ".OLD" copy and the reload below use the link's path.
  if (lstat(conf.c_str(), &link_sb) == 0 && S_ISLNK(link_sb.st_mode)) {
    dest = real_path(conf);
    if (dest.empty()) return fail("it is a symbolic link whose target cannot be found");
  }
  // The file as it is now: lines added meanwhile by others are kept.
  std::string current;
  bool exists = false;
  // These values stay in force when the file does not exist yet.
  unsigned mode = 0660;
  uid_t uid = (uid_t)-1;
  gid_t gid = (gid_t)-1;
  {
    int fd = open(dest.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file means a new one is written; any other open error stops here.
    if (fd < 0 && errno != ENOENT) return fail(strerror(errno));
    if (fd >= 0) {
      exists = true;
      struct stat sb;
      if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        return fail("not a regular file");
      }
      // The rewrite keeps the file's owner, group and mode.
      mode = sb.st_mode & 07777;
      uid = sb.st_uid;
      gid = sb.st_gid;
      char buf[8192];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) current.append(buf, (size_t)n);
      // errno is saved before close can change it.
      int err = errno;
      close(fd);
      if (n < 0) return fail(strerror(err));
    }
  }
  std::vector<MergeConflict> conflicts;
  // Lines that others added in the meantime are kept by merge_conf. A conflict stops everything
  // before any check or write.
  std::string text = merge_conf(st.params, current, &conflicts);
  if (!conflicts.empty()) return refuse_conflicts(st, r, conflicts, conf);
  // Nothing goes out that the server would refuse or read otherwise: the text as it would
  // be written gets the server's whole check (rules compiled, procedures defined).
  std::vector<ConfigFault> faults = check_configuration_apart(text, true);
  if (!faults.empty()) return refuse_faults(st, r, faults);
  // The previous text is saved first; if that fails, the configuration is not written.
  if (exists && !write_file_safely(conf + ".OLD", current, mode, uid, gid))
    return fail(std::string("cannot keep the previous file: ") + strerror(errno));
  if (!write_file_safely(dest, text, mode, uid, gid)) return fail(strerror(errno));
  // Reloaded so that the parameter list matches exactly what was written.
  load_params(st.params, conf);
  return serve_page_path(st, r, "config.html");
}

}  // namespace

bool same_origin(const Request& r, const std::string& local) {
  std::vector<std::string> names;
  if (const std::string* host = find_header(r, "Host")) names.push_back(lower(*host));
  if (!local.empty()) names.push_back(lower(local));
  auto names_us = [&](const std::string& url, bool prefix) {
    std::string u = lower(url);
    for (const char* scheme : {"http://", "https://"}) {
      for (const auto& n : names) {
        std::string base = std::string(scheme) + n;
        if (u == base) return true;
        if (prefix && u.compare(0, base.size() + 1, base + "/") == 0) return true;
      }
    }
    return false;
  };
  // Origin decides when present: a foreign Origin fails even if the Referer would pass.
  if (const std::string* origin = find_header(r, "Origin")) return names_us(*origin, false);
  if (const std::string* referer = find_header(r, "Referer")) return names_us(*referer, true);
  return false;
}

bool run_command(AdminState& st, Request& r, const std::string& text) {
  // At most 4 digits; anything else is a 404.
  if (!digits_only(text, 4)) {
    answer_error(st, r, HTTP_NOT_FOUND);
    return false;
  }
  int n = atoi(text.c_str());
  bool known = n == CMD_START || n == CMD_STOP || n == CMD_LOG || n == CMD_ADD_FORM ||
               n == CMD_EDIT_FORM || n == CMD_WRITE || n == CMD_REMOVE || n == CMD_ADD ||
               n == CMD_CHANGE;
  if (!known) {
    answer_error(st, r, HTTP_NOT_FOUND);
    return false;
  }
  // A POST without a form body is refused before any command runs.
  if (r.method == METHOD_POST && !form_line(r)) {
    answer_error(st, r, HTTP_BAD_REQUEST);
    return false;
  }
  if (changes_state(n)) {
    // A GET never changes anything; it only gets the confirmation form.
    if (r.method != METHOD_POST) return confirm_page(st, r, n);
    // The local address is accepted as a name too, so a Host header alone does not decide.
    if (!same_origin(r, local_authority(st.conn_fd))) {
      admin_log(st, "Refused command %d from another site\n", n);
      answer_error(st, r, HTTP_FORBIDDEN);
      return false;
    }
  }
  switch (n) {
    case CMD_START:
      return start_server(st, r);
    case CMD_STOP:
      return stop_server(st, r);
    case CMD_LOG:
      return show_log(st, r);
    case CMD_ADD_FORM:
      return add_form(st, r);
    case CMD_EDIT_FORM:
      return edit_form(st, r);
    case CMD_WRITE:
      return write_command(st, r);
    case CMD_REMOVE:
      return remove_command(st, r);
    // Only CMD_ADD and CMD_CHANGE get here, since every other known number returned above.
    default:
      return store_command(st, r, n);
  }
}
