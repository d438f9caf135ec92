/* The request layer's header compiles as C and its routines link from C. */
#include <stdio.h>
#include <string.h>

#include "cgi/cgi_request.h"
#include "util/memory.h"

int main(void) {
  CgiValue* head = NULL;
  const char body[] = "a=1&b=x%20y";
  char out[32];
  long length = 0;
  /* The second pair's value "x%20y" must decode to "x y". */
  if (parse_form_text(&head, body, strlen(body)) != CGI_OK) return 1;
  if (strcmp(find_value(head, "b"), "x y") != 0) return 2;
  cgi_free_values(&head);
  /* "<a>" escapes to the 9 characters "&lt;a&gt;". */
  if (html_escape("<a>", out, sizeof out) != 9 || strcmp(out, "&lt;a&gt;") != 0) return 3;
  if (cgi_content_length("12", 100, &length) != CGI_OK || length != 12) return 4;
  /* Rows 0 and 13 are the user agent and the query string, so this checks the table's order and
     capacities as seen from C. */
  if (cgi_variables[0].capacity != sizeof cgi_user_agent ||
      cgi_variables[13].capacity != CGI_QUERY_STRING_CAP)
    return 5;
  puts("ok");
  return 0;
}
