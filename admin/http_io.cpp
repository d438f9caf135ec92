// The connections of the administration server: each client's request is read as it
// becomes ready and its answer written as the client takes it, every client under its own
// deadline, while the requests themselves are carried out one at a time.
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "admin/admin.h"
#include "admin/http.h"
#include "cgi/cgi_request.h"

namespace {

// Clients served at once; a new one beyond them takes the place of the waiting client
// whose time runs out first.
constexpr size_t CLIENTS_MAX = 64;
// The most of one request kept: the request line and the header lines at their longest,
// and the largest body (a longer request is refused).
size_t request_bytes_max(const AdminState& st) {
  return (HEADER_LINES_MAX + 2) * (REQUEST_LINE_MAX + 2) + st.opt.body_max;
}

long now_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

struct Client {
  int fd = -1;
  bool own = true;         // closed here when done (not the super-server's connection)
  std::string in;          // the request as it arrived
  bool eof = false;        // the peer sent all it will send
  bool answering = false;  // the request was served: `out` is being written
  std::string out;
  size_t sent = 0;
  long deadline_ms = 0;  // the request must arrive, and then the answer leave, by this time
};

// The next line of `in` from `pos`, without its trailing CR and LF; false when no line end
// has arrived yet.
bool next_line(std::string_view in, size_t& pos, std::string_view& line) {
  size_t nl = in.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  line = in.substr(pos, nl - pos);
  pos = nl + 1;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return true;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Serves a client whose request is whole: the answer is queued, nothing is written yet.
void serve_ready(AdminState& st, Client& c) {
  Conn conn;
  conn.buf = std::move(c.in);
  conn.oversized = conn.buf.size() > request_bytes_max(st);
  c.in.clear();
  st.conn_fd = c.fd;
  st.answer.clear();
  serve_request(st, conn, c.fd);
  st.conn_fd = -1;
  c.out = std::move(st.answer);
  st.answer.clear();
  c.answering = true;
  c.deadline_ms = now_ms() + 1000L * st.opt.line_timeout;
}

// Reads what the client has sent; true while it is to be kept.
bool take_input(AdminState& st, Client& c) {
  char buf[16384];
  for (;;) {
    ssize_t got = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got <= 0) {
      c.eof = true;
      break;
    }
    c.in.append(buf, (size_t)got);
    if (c.in.size() > request_bytes_max(st)) break;
  }
  if (c.eof && c.in.empty()) return false;  // gone without a request: no answer
  if (c.eof || c.in.size() > request_bytes_max(st) || request_complete(c.in, st.opt.body_max))
    serve_ready(st, c);
  return !c.answering || !c.out.empty();
}

// Writes what the client will take now; true while there is more to write.
bool give_output(Client& c) {
  while (c.sent < c.out.size()) {
    ssize_t w =
        send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (w <= 0) return false;
    c.sent += (size_t)w;
  }
  return false;
}

void finish(Client& c) {
  if (c.own) close(c.fd);
  c.fd = -1;
}

}  // namespace

bool request_complete(std::string_view in, size_t body_max) {
  size_t pos = 0;
  std::string_view line;
  if (!next_line(in, pos, line)) return false;
  // A request line of fewer than two words is answered without its header lines.
  line = line.substr(0, REQUEST_LINE_MAX);
  std::vector<std::string_view> words;
  for (size_t at = 0; words.size() < 2;) {
    while (at < line.size() && line[at] == ' ') at++;
    if (at >= line.size()) break;
    size_t end = std::min(line.find(' ', at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  if (words.size() < 2) return true;
  const bool post = words[0].substr(0, 3) == "POS";
  bool form = false;
  std::string_view length;
  bool have_length = false;
  for (size_t count = 0;;) {
    if (!next_line(in, pos, line)) return false;
    if (line.empty()) break;
    if (++count > HEADER_LINES_MAX) return true;  // refused as it stands
    size_t i = 0;
    while (i < line.size() && (isalpha((unsigned char)line[i]) || line[i] == '-')) i++;
    if (i > 0 && i < line.size() && line[i] == ':') {
      if (!have_length && same_name(line.substr(0, i), "Content-length")) {
        length = line.substr(i + 1, REQUEST_LINE_MAX);
        have_length = true;
      }
    } else {
      form = true;
    }
  }
  // Only a POST with a length and no form data among its lines reads a body.
  if (!post || !have_length || form) return true;
  long n = 0;
  std::string text(length);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (cgi_content_length(text.c_str(), (long)body_max, &n) != CGI_OK) return true;
  return in.size() - pos >= (size_t)n;
}

bool conn_read_line(Conn& c, std::string& out) {
  out.clear();
  if (c.start >= c.buf.size()) return false;
  size_t nl = c.buf.find('\n', c.start);
  size_t end = nl == std::string::npos ? c.buf.size() : nl;
  out.assign(c.buf, c.start, std::min(end - c.start, REQUEST_LINE_MAX + 1));  // +1: a CR
  c.start = nl == std::string::npos ? c.buf.size() : nl + 1;
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
  if (out.size() > REQUEST_LINE_MAX) out.resize(REQUEST_LINE_MAX);
  return true;
}

void conn_read_body(Conn& c, size_t n, std::string& out) {
  size_t take = std::min(n, c.buf.size() - std::min(c.start, c.buf.size()));
  out.assign(c.buf, c.start, take);
  c.start += take;
}

void serve_clients(AdminState& st, int listen_fd, int first_fd) {
  std::vector<Client> clients;
  auto admit = [&](int fd, bool own) {
    Client c;
    c.fd = fd;
    c.own = own;
    c.deadline_ms = now_ms() + 1000L * st.opt.line_timeout;
    clients.push_back(std::move(c));
  };
  if (first_fd >= 0) admit(first_fd, false);
  for (;;) {
    // Clients whose time has run out are closed without (the rest of) an answer.
    const long now = now_ms();
    for (Client& c : clients)
      if (c.deadline_ms <= now) finish(c);
    clients.erase(
        std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return c.fd < 0; }),
        clients.end());
    if (listen_fd < 0 && clients.empty()) return;
    std::vector<pollfd> polled;
    long wait_ms = 60000;
    for (const Client& c : clients) {
      polled.push_back({c.fd, (short)(c.answering ? POLLOUT : POLLIN), 0});
      wait_ms = std::min(wait_ms, c.deadline_ms - now);
    }
    if (listen_fd >= 0) polled.push_back({listen_fd, POLLIN, 0});
    int rc = poll(polled.data(), polled.size(), (int)std::max(wait_ms, 0L) + 1);
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) continue;
    for (size_t i = 0; i < clients.size(); i++) {
      if (!polled[i].revents) continue;
      Client& c = clients[i];
      bool keep = c.answering ? give_output(c) : take_input(st, c);
      // An answer just made is written at once where the client takes it.
      if (keep && c.answering && c.sent == 0) keep = give_output(c);
      if (!keep) finish(c);
    }
    if (listen_fd >= 0 && polled.back().revents) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED && errno != EMFILE &&
            errno != ENFILE) {
          perror("accept");
          exit(1);
        }
        continue;
      }
      size_t live = 0;
      for (const Client& c : clients) live += c.fd >= 0;
      if (live >= CLIENTS_MAX) {
        // The waiting client whose time runs out first makes room.
        Client* oldest = nullptr;
        for (Client& c : clients)
          if (c.fd >= 0 && (!oldest || c.deadline_ms < oldest->deadline_ms)) oldest = &c;
        if (oldest) finish(*oldest);
      }
      admit(fd, true);
    }
  }
}
