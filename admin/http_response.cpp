// Building and sending answers, the status table and the access log.
#include <time.h>

#include <cstdarg>
#include <cstring>

#include "admin/admin.h"
#include "admin/http.h"

namespace {

// `line` follows "HTTP/1.0 " in the status line; a null `text` means the status has no error page.
struct StatusRow {
  const char* line;
  const char* text;
};
// Indexed by HttpStatus, so rows must stay in the enum's order.
const StatusRow STATUS_TABLE[HTTP_STATUS_COUNT] = {
    {"200 OK", nullptr},
    {"302 Found", "Document moved"},
    {"304 Not Modified", nullptr},
    {"400 Bad Request", "Bad Request"},
    {"401 Unauthorized", "Authorization Required"},
    {"403 Forbidden", "Forbidden"},
    {"404 Not found", "File Not found"},
    {"500 Server error", "Server Error"},
    {"503 Out of resources", "Out of source"},
    {"501 Not Implemented", "Method not implemented"},
    {"100 Continue", nullptr},
    {"411 Length required", "Length required"},
};

// Matches the extension anywhere in the path, not only at its end.
bool is_picture(std::string_view path) {
  return path.find(".jpg") != std::string_view::npos || path.find(".gif") != std::string_view::npos;
}

// strftime returns 0 when the result does not fit the buffer, so such a time gives an empty text.
std::string format_time(const char* fmt, time_t t, bool utc) {
  struct tm tm;
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buf[128];
  size_t n = strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

// Any status outside the table reads as a 500.
const char* http_status_line(int status) {
  return status >= 0 && status < HTTP_STATUS_COUNT ? STATUS_TABLE[status].line : "500 Server error";
}

const char* http_status_text(int status) {
  return status >= 0 && status < HTTP_STATUS_COUNT ? STATUS_TABLE[status].text : "Server Error";
}

// Nothing is written without a log file; each entry is flushed so it appears at once.
void admin_log(AdminState& st, const char* fmt, ...) {
  if (!st.log) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(st.log, fmt, ap);
  va_end(ap);
  fflush(st.log);
}

// Form-data lines are skipped, and the first header with the name wins. The equal-length test
// keeps "Content-length" from matching a longer name.
const std::string* find_header(const Request& r, std::string_view name) {
  for (const auto& l : r.lines)
    if (!l.form && l.name.size() == name.size() &&
        strncasecmp(l.name.data(), name.data(), name.size()) == 0)
      return &l.value;
  return nullptr;
}

const HeaderLine* form_line(const Request& r) {
  for (const auto& l : r.lines)
    if (l.form) return &l;
  return nullptr;
}

std::string form_field(const Request& r, std::string_view name) {
  const HeaderLine* l = form_line(r);
  return l ? find_form_value(l->pairs, name) : std::string();
}

void add_header(Request& r, std::string_view name, std::string_view value) {
  std::string line;
  line.append(name).append(": ").append(value).append("\r\n");
  r.headers.push_back(std::move(line));
}

void add_body(Request& r, std::string piece) { r.body.push_back(std::move(piece)); }

size_t page_length(const Request& r) {
  size_t n = 0;
  for (const auto& p : r.body) n += p.size();
  return n;
}

// Pictures get no expiry or no-cache lines, so a browser may keep them.
void add_status_headers(AdminState& st, Request& r, int status) {
  r.headers.push_back(std::string("HTTP/1.0 ") + http_status_line(status) +
                      "\r\nServer: VEXA-ADMIN\r\n");
  if (!is_picture(r.path)) {
    r.headers.push_back(st.expiry_line);
    r.headers.push_back("Cache-Control: no-cache\r\n");
  }
}

void add_date_header(Request& r) {
  r.headers.push_back(format_time("Date: %a, %d %h %Y %H:%M:%S %Z\r\n", time(nullptr), true));
}

const char* content_type_of(std::string_view path) {
  if (path.find(".htm") != std::string_view::npos) return "text/html";
  if (path.find(".gif") != std::string_view::npos) return "image/gif";
  if (path.find(".jpg") != std::string_view::npos) return "image/jpeg";
  return "text/plain";
}

// Without the HTTP flag only the body goes out. `bytes` counts everything appended, header lines
// included.
void send_response(AdminState& st, Request& r) {
  const size_t before = st.answer.size();
  if (r.http) {
    for (const auto& h : r.headers) st.answer += h;
    st.answer += "\r\n";
  }
  for (const auto& b : r.body) st.answer += b;
  r.bytes += (long)(st.answer.size() - before);
  r.headers.clear();
  r.body.clear();
}

// Keeps the body built so far but drops any header lines queued earlier, then adds Content-length
// from the body's total size.
void send_page(AdminState& st, Request& r, const char* content_type) {
  std::vector<std::string> body = std::move(r.body);
  r.headers.clear();
  r.body = std::move(body);
  add_status_headers(st, r, HTTP_OK);
  add_date_header(r);
  add_header(r, "Content-type", content_type);
  add_header(r, "Content-length", std::to_string(page_length(r)));
  send_response(st, r);
}

// Headers queued before the call, such as the 401 challenge, come after the status and Date lines.
// Any body built so far is dropped.
void send_error(AdminState& st, Request& r, int status, bool with_headers) {
  std::vector<std::string> extra = std::move(r.headers);  // e.g. WWW-Authenticate
  r.headers.clear();
  r.body.clear();
  if (with_headers) {
    add_status_headers(st, r, status);
    add_date_header(r);
    for (auto& h : extra) r.headers.push_back(std::move(h));
  }
  // Statuses without an error text, such as 200 and 304, get no body.
  if (const char* text = http_status_text(status)) {
    std::string page = "<HTML><HEAD><TITLE>Error</TITLE></HEAD><BODY><H1>Error 405</H1>";
    page += text;
    page += ':';
    page += html_text(r.path);
    page += "\n</BODY></HTML>\r\n";
    if (with_headers) add_header(r, "Content-length", std::to_string(page.size()));
    r.body.push_back(std::move(page));
  }
  bool http = r.http;
  // The flag is cleared for this send only and restored afterwards, so the request keeps its HTTP
  // flag.
  if (!with_headers) r.http = false;
  send_response(st, r);
  r.http = http;
}

void write_access_line(AdminState& st, const Request& r, int status) {
  if (!st.log) return;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // tm_gmtoff is in seconds: 19800 gives 19800/3600 = 5 hours and 1800/60 = 30 minutes, written
  // "+0530".
  long off = tm.tm_gmtoff;  // includes daylight saving
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char stamp[64];
  strftime(stamp, sizeof stamp, " [%d/%b/%Y:%H:%M:%S", &tm);
  std::string code = http_status_line(status);
  // Only the number is logged: "404 Not found" becomes "404".
  code = code.substr(0, code.find(' '));
  fprintf(st.log, "%s - %s%s %c%02ld%02ld] \"%s\" %s %ld\n",
          r.host.empty() ? r.address.c_str() : r.host.c_str(),
          r.user.empty() ? "-" : r.user.c_str(), stamp, sign, off / 3600, (off % 3600) / 60,
          r.line99.c_str(), code.c_str(), r.bytes);
  fflush(st.log);
}

// Sends the error page and then writes its access line.
void answer_error(AdminState& st, Request& r, int status) {
  send_error(st, r, status);
  write_access_line(st, r, status);
}
