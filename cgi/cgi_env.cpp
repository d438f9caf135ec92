// Capture of the CGI/1.1 environment into fixed buffers, and reading the request body.
#include "cgi/cgi_request.h"

#include <cstdlib>
#include <cstring>

extern "C" {

// Each buffer is filled only through its row in cgi_variables, whose sizeof entry is the capacity
// checked on capture, so a value must be at least one byte shorter than its array.
char cgi_user_agent[256];
char cgi_auth_type[50];
char cgi_accept_type[1024];
char cgi_remote_host[CGI_NAME_CAP];
char cgi_remote_addr[CGI_NAME_CAP];
char cgi_remote_user[CGI_NAME_CAP];
char cgi_request_method[CGI_NAME_CAP];
char cgi_server_port[20];
char cgi_server_protocol[50];
char cgi_gateway_interface[50];
char cgi_server_software[256];
char cgi_content_length_text[CGI_NAME_CAP];
char cgi_path_translated[CGI_PATH_CAP];
char cgi_query_string[CGI_QUERY_STRING_CAP];
char cgi_script_name[CGI_PATH_CAP];

// Values that choose scripts, size bodies or identify the client must arrive whole;
// descriptive headers are cut to their buffers.
CgiVariable cgi_variables[CGI_VARIABLE_COUNT] = {
    {"HTTP_USER_AGENT", "user_agent", cgi_user_agent, sizeof cgi_user_agent, 0},
    {"AUTH_TYPE", "auth_type", cgi_auth_type, sizeof cgi_auth_type, 0},
    {"HTTP_ACCEPT", "accept_type", cgi_accept_type, sizeof cgi_accept_type, 0},
    {"REMOTE_HOST", "remote_host", cgi_remote_host, sizeof cgi_remote_host, 1},
    {"REMOTE_ADDR", "remote_addr", cgi_remote_addr, sizeof cgi_remote_addr, 1},
    {"REMOTE_USER", "remote_user", cgi_remote_user, sizeof cgi_remote_user, 1},
    {"REQUEST_METHOD", "request_method", cgi_request_method, sizeof cgi_request_method, 1},
    {"SERVER_PORT", "server_port", cgi_server_port, sizeof cgi_server_port, 0},
    {"SERVER_PROTOCOL", "server_protocol", cgi_server_protocol, sizeof cgi_server_protocol, 0},
    {"GATEWAY_INTERFACE", "gateway_interface", cgi_gateway_interface, sizeof cgi_gateway_interface,
     0},
    {"SERVER_SOFTWARE", "server_software", cgi_server_software, sizeof cgi_server_software, 0},
    {"CONTENT_LENGTH", "content_length", cgi_content_length_text, sizeof cgi_content_length_text,
     1},
    {"PATH_TRANSLATED", "path_translated", cgi_path_translated, sizeof cgi_path_translated, 1},
    {"QUERY_STRING", "query_string", cgi_query_string, sizeof cgi_query_string, 1},
    {"SCRIPT_NAME", "script_name", cgi_script_name, sizeof cgi_script_name, 1},
};

// Lets the caller answer an over-long QUERY_STRING, PATH_TRANSLATED or SCRIPT_NAME with 414
// instead of 431; a null name gives 0.
int cgi_variable_in_uri(const char* env_name) {
  return env_name && (std::strcmp(env_name, "QUERY_STRING") == 0 ||
                      std::strcmp(env_name, "PATH_TRANSLATED") == 0 ||
                      std::strcmp(env_name, "SCRIPT_NAME") == 0);
}

// Name of the first must_fit variable that did not fit, or null; reset at the start of each
// capture.
const char* cgi_capture_failed = nullptr;
// Set once a body has gone to parse_form_data, so the POST read during capture and a later
// cgi_read_form_body never consume the stream twice.
int cgi_body_read = 0;

namespace {

// Reads the body that CONTENT_LENGTH announces; an absent or zero length reads nothing
// unless required (a POST must say how long its body is).
int read_announced_body(FILE* stream, bool required) {
  if (cgi_body_read) return CGI_OK;
  long length = 0;
  int status = cgi_content_length(cgi_content_length_text, cgi_body_limit, &length);
  // A missing length is forgiven only when not required; any other failure, such as a length above
  // cgi_body_limit, is passed up.
  if (status == CGI_NO_LENGTH && !required) return CGI_OK;
  if (status != CGI_OK) return status;
  if (length == 0) return CGI_OK;
  // Set before parsing and left set on a failed parse, so a second call does not retry; a zero
  // length returns above without setting it.
  cgi_body_read = 1;
  return parse_form_data(length, stream);
}

}  // namespace

int capture_cgi_environment(void) {
  cgi_capture_failed = nullptr;
  int status = CGI_OK;
  for (CgiVariable& var : cgi_variables) {
    // Cleared first, so an unset variable reads as empty text rather than an earlier request's
    // value.
    var.text[0] = '\0';
    const char* value = std::getenv(var.env_name);
    if (value == nullptr) continue;
    size_t n = std::strlen(value);
    // Equal to capacity also fails, since the NUL needs a byte: a 20-byte SERVER_PORT holds 19
    // characters, and a 25-character value is cut to 19 because its row is not must_fit.
    if (n >= var.capacity) {
      if (var.must_fit) {
        // Only the first failure sets status and the name; later too-long must_fit values are
        // still left empty.
        if (status == CGI_OK) {
          status = CGI_TOO_LONG;
          cgi_capture_failed = var.env_name;
        }
        continue;
      }
      n = var.capacity - 1;
    }
    std::memcpy(var.text, value, n);
    var.text[n] = '\0';
  }
  if (status != CGI_OK) return status;
  // Only POST reads the body here, and it must announce a length.
  if (std::strcmp(cgi_request_method, "POST") == 0) return read_announced_body(stdin, true);
  return CGI_OK;
}

// For other methods the length is optional; after a POST already read the body it returns CGI_OK
// at once.
int cgi_read_form_body(FILE* stream) { return read_announced_body(stream, false); }

}  // extern "C"
