// Serving one request that has arrived whole: the request line, the header lines,
// authorization and the method's answer.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

#include "admin/admin.h"
#include "admin/auth.h"
#include "admin/commands.h"
#include "admin/http.h"
#include "admin/resources.h"
#include "cgi/cgi_request.h"

namespace {

// Strips spaces and tabs from the front, and spaces, tabs, CR and LF from the back; " a b\r\n"
// becomes "a b".
std::string trimmed(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) a++;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n'))
    b--;
  return std::string(s.substr(a, b - a));
}

// The address is the numeric form; NI_NAMEREQD makes the second lookup fail when no name exists,
// so host stays empty and the access line falls back to the address. If getpeername fails, both
// stay empty.
void look_up_peer(Request& r, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  char host[NI_MAXHOST] = {}, addr[NI_MAXHOST] = {};
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, addr, sizeof addr, nullptr, 0,
                  NI_NUMERICHOST) == 0)
    r.address = addr;
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) == 0)
    r.host = host;
}

// A line whose leading run of letters and '-' ends at ':' is a header; anything else is
// a form-data line.
void take_line(AdminState& st, Request& r, const std::string& line) {
  // The run must reach ':' directly: "Content-length: 5" is a header, while "a=1&b=2" (the run
  // stops at '=') and ": x" (an empty run) are form data.
  size_t i = 0;
  while (i < line.size() && (isalpha((unsigned char)line[i]) || line[i] == '-')) i++;
  HeaderLine h;
  if (i > 0 && i < line.size() && line[i] == ':') {
    h.name = line.substr(0, i);
    h.value = trimmed(std::string_view(line).substr(i + 1));
  } else {
    h.name = "POSTDATA";
    h.value = line;
    h.form = true;
    // Decoded now so that form_field can later look up names without decoding again.
    h.pairs = decode_form(line);
  }
  if (st.opt.log_headers) {
    // Credentials never reach the log.
    bool secret = !h.form && (strcasecmp(h.name.c_str(), "Authorization") == 0 ||
                              strcasecmp(h.name.c_str(), "Cookie") == 0);
    admin_log(st, "%s:%s\n", h.name.c_str(), secret ? "(not logged)" : h.value.c_str());
  }
  r.lines.push_back(std::move(h));
}

// The request line for the log: printable characters only.
std::string loggable(std::string_view line) {
  // At most 99 characters, and control characters become '?', so one request always stays one log
  // line.
  std::string out(line.substr(0, ACCESS_LINE_CHARS));
  for (char& c : out)
    if ((unsigned char)c < 32 || c == 127) c = '?';
  return out;
}

// A POST needs Content-length even when its form data came among the header lines. The body is
// read only when no form-data line exists yet, so form_line still finds the first one.
void do_post(AdminState& st, Request& r, Conn& c) {
  const std::string* length = find_header(r, "Content-length");
  if (!length) {
    answer_error(st, r, HTTP_BAD_REQUEST);
    return;
  }
  if (!form_line(r)) {
    long n = 0;
    // The length must parse and stay within body_max; conn_read_body then takes at most n bytes,
    // fewer when the request ended first.
    if (cgi_content_length(length->c_str(), (long)st.opt.body_max, &n) != CGI_OK) {
      answer_error(st, r, HTTP_BAD_REQUEST);
      return;
    }
    std::string body;
    conn_read_body(c, (size_t)n, body);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    HeaderLine h;
    h.name = "POSTDATA";
    h.value = body;
    h.form = true;
    h.pairs = decode_form(body);
    r.lines.push_back(std::move(h));
  }
  // Marks the form data as present, whether it came among the lines or from the body.
  r.body_read = true;
  // "cgi-bin/5" and "5" both run command "5".
  std::string n = r.path.compare(0, 8, "cgi-bin/") == 0 ? r.path.substr(8) : r.path;
  // run_command writes its own answers and logs its own errors; the access line is written here
  // only for a 200 page.
  if (run_command(st, r, n)) write_access_line(st, r, HTTP_OK);
}

}  // namespace

// Reads the request line and header lines from the whole request in `c`, checks authorization,
// then answers by method. The answer is appended to st.answer, and each path writes its own access
// line.
void serve_request(AdminState& st, Conn& c, int fd) {
  Request r;
  look_up_peer(r, fd);

  std::string line;
  if (!conn_read_line(c, line)) return;
  r.line99 = loggable(line);
  // The first line is read before refusing, so the refused request's access line still shows what
  // was asked.
  if (c.oversized) {
    answer_error(st, r, HTTP_BAD_REQUEST);
    return;
  }

  // The words of the request line.
  std::vector<std::string> words;
  size_t pos = 0;
  // At most three words are taken, and the third takes the rest of the line: "GET /a HTTP/1.0 x"
  // gives "HTTP/1.0 x".
  while (words.size() < 3) {
    while (pos < line.size() && line[pos] == ' ') pos++;
    if (pos >= line.size()) break;
    size_t end = line.find(' ', pos);
    if (end == std::string::npos || words.size() == 2) end = line.size();
    words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  // A blank request line gets only the error body, without header lines.
  if (words.empty()) {
    send_error(st, r, HTTP_BAD_REQUEST, false);
    write_access_line(st, r, HTTP_BAD_REQUEST);
    return;
  }
  // Only the first three letters are compared, so "GETX" counts as GET. Any other word leaves
  // METHOD_NONE, which is answered with 501 after authorization.
  if (words[0].compare(0, 3, "GET") == 0)
    r.method = METHOD_GET;
  else if (words[0].compare(0, 3, "HEA") == 0)
    r.method = METHOD_HEAD;
  else if (words[0].compare(0, 3, "POS") == 0)
    r.method = METHOD_POST;
  if (words.size() < 2) {
    answer_error(st, r, HTTP_NOT_FOUND);
    return;
  }
  std::string path = words[1];
  // The leading '/' becomes a space so trimming removes it along with any blanks. "/?a=1" gives
  // query "a=1" and an empty path, which becomes "index.html".
  if (!path.empty() && path[0] == '/') path[0] = ' ';
  path = trimmed(path);
  if (path.empty()) path = "index.html";
  size_t q = path.find('?');
  if (q != std::string::npos) {
    r.query = path.substr(q + 1);
    path.resize(q);
  }
  r.path = trimmed(path);
  if (r.path.empty()) r.path = "index.html";
  r.http = words.size() > 2 && words[2].compare(0, 4, "HTTP") == 0;

  size_t count = 0;
  // Header lines run up to the first empty line or the end of the request; one more than
  // HEADER_LINES_MAX refuses it.
  while (conn_read_line(c, line) && !line.empty()) {
    if (++count > HEADER_LINES_MAX) {
      answer_error(st, r, HTTP_BAD_REQUEST);
      return;
    }
    take_line(st, r, line);
  }

  refresh_status(st.status, st.opt.home);

  // send_error keeps headers that were added before it, so this challenge goes out with the 401.
  if (!check_authorization(st, r)) {
    add_header(r, "WWW-Authenticate", "Basic realm=\"VEXA Manager\"");
    answer_error(st, r, HTTP_UNAUTHORIZED);
    return;
  }
  switch (r.method) {
    case METHOD_GET:
      if (r.path.compare(0, 8, "cgi-bin/") == 0) {
        if (run_command(st, r, r.path.substr(8))) write_access_line(st, r, HTTP_OK);
      } else if (serve_page(st, r)) {
        write_access_line(st, r, HTTP_OK);
      }
      break;
    case METHOD_HEAD:
      // HEAD gets the status and Date lines only, with no Content-type or body.
      add_status_headers(st, r, HTTP_OK);
      add_date_header(r);
      send_response(st, r);
      write_access_line(st, r, HTTP_OK);
      break;
    case METHOD_POST:
      do_post(st, r, c);
      break;
    default:
      answer_error(st, r, HTTP_NOT_IMPLEMENTED);
      break;
  }
}
