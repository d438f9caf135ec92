/* The request layer shared by the CGI gateways (vexadcgi, vexacgi) and the HTTP
 * administration server: CGI/1.1 environment capture into bounded buffers,
 * CONTENT_LENGTH checks, body reading, URL-encoded form decoding into a CgiValue list,
 * value lookup and HTML escaping.
 *
 * Every routine is bounded: captured values never overrun their buffers, a body is read
 * only up to a configured limit, and a body that ends before its announced length is an
 * error (no pair is taken from it). Callable from C and C++. */
#ifndef VEXA_CGI_CGI_REQUEST_H
#define VEXA_CGI_CGI_REQUEST_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One decoded name/value pair (both own copies, URL-decoded). A new pair goes to the head
 * of its list, so a list holds its pairs in the reverse order of the text. */
typedef struct CgiValue {
  char* name;
  char* value;
  struct CgiValue* next;
} CgiValue;

/* Results of the checks; CGI_OK is 0, every failure is negative. */
typedef enum CgiStatus {
  CGI_OK = 0,
  CGI_NO_LENGTH = -1,  /* a body was expected but CONTENT_LENGTH is missing or empty */
  CGI_BAD_LENGTH = -2, /* CONTENT_LENGTH is not a plain decimal number (sign, letters) */
  CGI_TOO_LARGE = -3,  /* CONTENT_LENGTH above the body limit */
  CGI_SHORT_BODY = -4, /* the body ended before CONTENT_LENGTH bytes */
  CGI_NO_MEMORY = -5,
  CGI_TOO_LONG = -6 /* a request variable does not fit its buffer */
} CgiStatus;

/* A fixed text for each status ("Unknown request error" for any other number). */
const char* cgi_status_text(int status);

/* Default largest body (bytes) that parse_form_data and the capture accept. */
#define CGI_DEFAULT_BODY_LIMIT (1L << 20)
/* The body limit in force; set it before capture_cgi_environment. */
extern long cgi_body_limit;

/* The process-wide pair list of the request (newest pair first); null when empty. */
extern CgiValue* cgi_values;

/* Value of one hexadecimal digit; any other character gives 0. */
int hex_value(int c);
/* Decodes the character at *cursor ("%XX" when two more characters follow, '+' as a
 * blank, anything else as itself) and advances *cursor past it; end is one past the last
 * character that may be read (null: the text ends at its NUL). */
int url_decode_char(const char** cursor, const char* end);
/* A new NUL-terminated decoded copy of the first length bytes of text (a "%" with fewer
 * than two characters after it stays literal; "%00" and any "%" with non-hex digits that
 * yield 0 end the decoded text). Free it with vexaFree. Null when memory runs out. */
char* url_decode_n(const char* text, size_t length);
/* url_decode_n of the whole NUL-terminated text. */
char* url_decode(const char* text);

/* Adds the pairs of length bytes of URL-encoded text ("name=value&...") to *head:
 * a piece without '=' is dropped, "=v" gives an empty name, "k=" an empty value.
 * CGI_OK, or CGI_NO_MEMORY (the pairs added so far stay). */
int parse_form_text(CgiValue** head, const char* text, size_t length);

/* Reads a CONTENT_LENGTH text: CGI_OK with *length set, CGI_NO_LENGTH for null or empty,
 * CGI_BAD_LENGTH for anything but 1-18 decimal digits (surrounding blanks allowed),
 * CGI_TOO_LARGE above limit. */
int cgi_content_length(const char* text, long limit, long* length);

/* Reads exactly length bytes from stream into a new block of length + 1 bytes, NUL after
 * the bytes read. CGI_OK with *body set (free with vexaFree); CGI_SHORT_BODY when the
 * stream ends first (nothing returned); CGI_BAD_LENGTH for a negative length,
 * CGI_TOO_LARGE above cgi_body_limit, CGI_NO_MEMORY. */
int cgi_read_body(FILE* stream, long length, char** body);

/* Reads length bytes from stream (cgi_read_body) and adds their pairs to cgi_values.
 * A failure adds no pair. */
int parse_form_data(long length, FILE* stream);

/* 1 when the texts are equal within their first n characters (strncmp gives 0), else 0;
 * a null text equals only another null text. */
int equal_n_chars(const char* a, const char* b, size_t n);
/* A new copy (vexaAlloc); null for a null text or when memory runs out. */
char* dup_string(const char* text);
/* The value of the newest pair whose name equals name within 256 characters, or the one
 * shared empty text; never null. The text belongs to the list. */
const char* find_value(const CgiValue* head, const char* name);
/* Frees every pair of *head and empties it. */
void cgi_free_values(CgiValue** head);

/* Writes text into out (size bytes, NUL included) with &, <, >, " and ' replaced by
 * their character references; an entity that would not fit is left out whole.
 * Returns the length the whole escaped text needs (without the NUL): a result >= size
 * means it was cut. out may be null when size is 0. */
size_t html_escape(const char* text, char* out, size_t size);
/* A new escaped copy (vexaAlloc); null when memory runs out. */
char* html_escape_dup(const char* text);

/* One captured CGI variable: the environment name, the read-only script variable that
 * shows it, its buffer and capacity (NUL included). A value that does not fit is cut,
 * unless must_fit is set: then the capture refuses the request. `text` points at the
 * buffer (scripts bind to it). */
typedef struct CgiVariable {
  const char* env_name;
  const char* script_name;
  char* text;
  size_t capacity;
  int must_fit;
} CgiVariable;

/* The captured variables in capture order; CGI_VARIABLE_COUNT rows. */
#define CGI_VARIABLE_COUNT 15
extern CgiVariable cgi_variables[CGI_VARIABLE_COUNT];

/* The caps of the values that must arrive whole (NUL included): well above what forms,
 * paths and login names use. Only a longer value refuses the request (414 for the parts
 * of the address, 431 for the others). */
#define CGI_QUERY_STRING_CAP 65536
#define CGI_PATH_CAP 4096
#define CGI_NAME_CAP 256

/* The buffers, by name. */
extern char cgi_user_agent[256];
extern char cgi_auth_type[50];
extern char cgi_accept_type[1024];
extern char cgi_remote_host[CGI_NAME_CAP];
extern char cgi_remote_addr[CGI_NAME_CAP];
extern char cgi_remote_user[CGI_NAME_CAP];
extern char cgi_request_method[CGI_NAME_CAP];
extern char cgi_server_port[20];
extern char cgi_server_protocol[50];
extern char cgi_gateway_interface[50];
extern char cgi_server_software[256];
extern char cgi_content_length_text[CGI_NAME_CAP];
extern char cgi_path_translated[CGI_PATH_CAP];
extern char cgi_query_string[CGI_QUERY_STRING_CAP];
extern char cgi_script_name[CGI_PATH_CAP];

/* 1 when the variable is part of the request's address (the query string and the paths):
 * a value over its cap is answered 414 rather than 431. */
int cgi_variable_in_uri(const char* env_name);

/* Name of the variable that made the last capture fail, or null. */
extern const char* cgi_capture_failed;
/* Whether the request body has been read (by the capture or by cgi_read_form_body). */
extern int cgi_body_read;

/* Captures the environment into the buffers (unset variables stay empty) and, when the
 * method is exactly "POST", checks CONTENT_LENGTH and parses the body from stdin.
 * CGI_OK or the first failure (CGI_TOO_LONG names the variable in cgi_capture_failed). */
int capture_cgi_environment(void);
/* For requests whose body the capture did not read (another method): when
 * CONTENT_LENGTH is non-empty and not 0, checks it and parses the body from stream.
 * Reads a body at most once; CGI_OK when there is nothing to read. */
int cgi_read_form_body(FILE* stream);

#ifdef __cplusplus
}
#endif

#endif
