// One HTTP/1.0 request of the administration server: the connection reader with its
// deadline, the request state, the response under construction and the status table.
#pragma once

#include <cstddef>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admin/form.h"

struct AdminState;

// Status table, indexed by the status number.
enum HttpStatus {
  HTTP_OK = 0,
  HTTP_FOUND = 1,
  HTTP_NOT_MODIFIED = 2,
  HTTP_BAD_REQUEST = 3,
  HTTP_UNAUTHORIZED = 4,
  HTTP_FORBIDDEN = 5,
  HTTP_NOT_FOUND = 6,
  HTTP_SERVER_ERROR = 7,
  HTTP_OUT_OF_RESOURCES = 8,
  HTTP_NOT_IMPLEMENTED = 9,
  HTTP_CONTINUE = 10,
  HTTP_LENGTH_REQUIRED = 11,
  HTTP_STATUS_COUNT = 12,
};
// "200 OK" ...
const char* http_status_line(int status);
// The error-page text, or null for statuses without one.
const char* http_status_text(int status);

enum HttpMethod { METHOD_NONE = 0, METHOD_GET = 1, METHOD_HEAD = 2, METHOD_POST = 3 };

constexpr size_t REQUEST_LINE_MAX = 1023;  // characters kept of any request or header line
constexpr size_t ACCESS_LINE_CHARS = 99;   // characters of the request line in the access log
constexpr size_t HEADER_LINES_MAX = 100;   // header lines kept; more end the request

// A connection with a deadline: every read gives up when the deadline has passed.
struct Conn {
  int fd = -1;
  char buf[4096];
  size_t start = 0, end = 0;
  bool eof = false;        // end of input or a read error
  bool timed_out = false;  // the deadline passed
  struct timespec deadline {};
};
// Starts the request's clock: every line and the body must arrive within `seconds`.
void conn_set_deadline(Conn& c, int seconds);
// Reads one line into `out` (at most REQUEST_LINE_MAX characters kept, the rest of a longer
// line dropped), without trailing CR and LF. False at end of input or on time-out when
// nothing of a line came.
bool conn_read_line(Conn& c, std::string& out);
// Reads `n` bytes (fewer when the input ends first). False on time-out.
bool conn_read_body(Conn& c, size_t n, std::string& out);
// Writes everything; false when the peer is gone.
bool conn_write(int fd, const void* data, size_t n);

// One line of the request after the request line.
struct HeaderLine {
  std::string name;   // header name, or "POSTDATA" for a form-data line
  std::string value;  // header value, or the whole form-data line
  bool form = false;
  FormPairs pairs;  // the decoded pairs of a form-data line, in body order
};

struct Request {
  int method = METHOD_NONE;
  std::string path;     // normalised: no leading '/', no query, "index.html" when empty
  std::string query;    // after the first '?'
  bool http = false;    // the request line names an HTTP version
  std::string line99;   // the request line's first 99 characters
  std::string user;     // authenticated user, empty until known
  std::string host;     // peer host name, empty when the address has none
  std::string address;  // peer address in dotted form
  long bytes = 0;       // bytes sent
  std::vector<HeaderLine> lines;
  bool body_read = false;
  // Response under construction.
  std::vector<std::string> headers;  // complete header lines with their CR LF
  std::vector<std::string> body;     // body pieces (may hold NUL bytes)
  std::set<std::string> shown_descriptions;
};

// The value of a header (name compared without regard to case), or null.
const std::string* find_header(const Request& r, std::string_view name);
// The first form-data line, or null.
const HeaderLine* form_line(const Request& r);
// find_value on the first form-data line: the first pair of the name (256 characters
// compared), or the empty text.
std::string form_field(const Request& r, std::string_view name);

void add_header(Request& r, std::string_view name, std::string_view value);
void add_body(Request& r, std::string piece);
size_t page_length(const Request& r);

// "HTTP/1.0 ..., Server, and (not for pictures) the expiry and Cache-Control lines".
void add_status_headers(AdminState& st, Request& r, int status);
void add_date_header(Request& r);
// "text/html", "image/gif", "image/jpeg" or "text/plain" by the path.
const char* content_type_of(std::string_view path);
// Sends the header lines (with the HTTP flag) and the body; empties both.
void send_response(AdminState& st, Request& r);
// The status headers, Date, Content-type and Content-length, then sends: a page of status 0.
void send_page(AdminState& st, Request& r, const char* content_type);
// The error page of a status (headers only with the HTTP flag), sent.
void send_error(AdminState& st, Request& r, int status, bool with_headers = true);
// The common-log-format line for the request.
void write_access_line(AdminState& st, const Request& r, int status);
// Error response plus access line.
void answer_error(AdminState& st, Request& r, int status);

// Serves one accepted connection (fd is both read and written); closes nothing.
void serve_connection(AdminState& st, int fd);
