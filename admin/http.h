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

// A whole request as it arrived, read line by line.
struct Conn {
  std::string buf;
  size_t start = 0;
  bool oversized = false;  // the request ran past the most that is kept of one
};
// Whether `in` holds a whole request: the request line (alone when it has fewer than two
// words), the header lines up to an empty line (or past HEADER_LINES_MAX), and for a POST
// with a Content-length and no form data among its lines, the body.
bool request_complete(std::string_view in, size_t body_max);
// Reads one line into `out` (at most REQUEST_LINE_MAX characters kept, the rest of a longer
// line dropped), without trailing CR and LF. False when nothing of a line is left.
bool conn_read_line(Conn& c, std::string& out);
// Reads `n` bytes (fewer when the request ended first).
void conn_read_body(Conn& c, size_t n, std::string& out);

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
// Queues the header lines (with the HTTP flag) and the body as the answer; empties both.
void send_response(AdminState& st, Request& r);
// The status headers, Date, Content-type and Content-length, then sends: a page of status 0.
void send_page(AdminState& st, Request& r, const char* content_type);
// The error page of a status (headers only with the HTTP flag), sent.
void send_error(AdminState& st, Request& r, int status, bool with_headers = true);
// The common-log-format line for the request.
void write_access_line(AdminState& st, const Request& r, int status);
// Error response plus access line.
void answer_error(AdminState& st, Request& r, int status);

// Serves one whole request that came on `fd`: the answer goes to st.answer.
void serve_request(AdminState& st, Conn& c, int fd);
// Serves the clients of `listen_fd` (when not -1) and the connection `first_fd` (when not
// -1; it is not closed here), each request read as it becomes ready and each answer written
// as its client takes it, the request within -t of the connection and the answer within -t
// of the request; requests are carried out one at a time. Returns when the listener fails
// (after "accept" on standard error the process exits), or, without a listener, when
// `first_fd` is done.
void serve_clients(AdminState& st, int listen_fd, int first_fd);
