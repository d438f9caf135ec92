// The macros of the resource pages: live status, settings, connections, footers and the
// parameter pages. Every text that comes from the server or the configuration is escaped.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "admin/admin.h"
#include "admin/http.h"
#include "admin/resources.h"
#include "admin/segment.h"

namespace {

// Builds the HTML that replaces `<&&N>` markers in resource page lines. expand_macro takes the
// first marker in a line and parses N. It then either splices generated text in place of the
// marker, or, for the connection table, parameter page and footers, appends the HTML to the
// request body through add_body and returns a fixed closing tag or nothing. Server values are read
// from st.status only after it reports the server running.
constexpr size_t MACRO_DIGITS_MAX = 10;

template <size_t N>
std::string field_text(const char (&field)[N]) {
  // Fixed-size fields need not hold a terminator, so strnlen stops at the array's size.
  return std::string(field, strnlen(field, N));
}

std::string printf_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[512];
  // Formats into the stack buffer first; a longer result restarts the argument list and formats
  // again into a string of n+1 bytes, the extra one for the terminator, which resize then drops.
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if ((size_t)n < sizeof small) return std::string(small, (size_t)n);
  std::string out((size_t)n + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(out.data(), out.size(), fmt, ap);
  va_end(ap);
  out.resize((size_t)n);
  return out;
}

void add_connection_table(AdminState& st, Request& r) {
  add_body(r, printf_text("<P><PRE>%5s | %5s | %-15s | %6s | HOST NAME\n\n", "ID", "PID",
                          "USER NAME", "TABLES"));
  if (!st.status.running()) return;
  const ServerInfo* info = st.status.info();
  // Slot 0 is skipped, a null slot ends the scan, and a slot without a positive pid is passed
  // over.
  for (int j = 1; j < info->slots; j++) {
    const ConnectionSlot* s = st.status.slot(j);
    if (!s) break;
    if (s->pid <= 0) continue;
    std::string host = html_text(field_text(s->host));
    // Widths count the visible characters, so pad before escaping.
    std::string padded = field_text(s->user);
    if (padded.size() < 15) padded.append(15 - padded.size(), ' ');
    int open_tables = 0;
    // The TABLES column counts the nonzero open modes of the slot.
    for (uint8_t mode : s->open_mode) open_tables += mode != 0;
    add_body(r, printf_text("%5ld | %5ld | %s | %6d | %s\n", (long)j, (long)s->pid,
                            html_text(padded).c_str(), open_tables, host.c_str()));
  }
}

std::string settings_text(AdminState& st) {
  if (!st.status.running()) return "<P>Settings is not available<P>";
  const ServerInfo* info = st.status.info();
  return printf_text(
      "<P><UL>        <LI>Max. tables - %d         <LI>Max. rules - %d         <LI>Max. events - "
      "%d\n"
      "        <LI>Max. locks - %d         </UL><P>VEXA home - %s<P>Replica process is %s",
      info->max_tables, info->max_rules, info->max_events, info->max_locks,
      html_text(field_text(info->home)).c_str(),
      (info->flags & SERVER_FLAG_REPLICA) ? "running" : "not running");
}

std::string banner(AdminState& st) {
  std::string out = "<IMG SRC=\"/logo.jpg\"><H3> ";
  if (st.status.running()) {
    const ServerInfo* info = st.status.info();
    out += printf_text("%s: ID:%d  Port:%d<BR>", html_text(field_text(info->version)).c_str(),
                       info->ipc_key, info->port);
  } else {
    out += "VEXA is not running";
  }
  out += " </H3><BR><IMG SRC=\"/line.gif\"><BR><BR>";
  return out;
}

std::string footer(const Request& r, bool main_link) {
  std::string out = "<P><IMG SRC=\"/line.gif\"><BR><BR><FONT SIZE=4>";
  if (main_link) out += "<A HREF=/index.html>Main page</A>";
  // Only a request path whose second character is '.' gets the configure link.
  if (r.path.size() > 1 && r.path[1] == '.') out += " | <A HREF=/config.html>Configure page</A>";
  out += "<H3>VEXA administration server</H3></FONT>";
  return out;
}

}  // namespace

std::string expand_macro(AdminState& st, Request& r, const std::string& line) {
  size_t at = line.find("<&&");
  if (at == std::string::npos) return line;
  size_t close = line.find('>', at + 3);
  if (close == std::string::npos) return line;
  std::string digits = line.substr(at + 3, close - at - 3);
  // Only 1 to 10 decimal digits between "<&&" and '>' make a macro, so "<&&12a>" or "<&&>" leaves
  // the line as it is.
  if (digits.empty() || digits.size() > MACRO_DIGITS_MAX) return line;
  for (char c : digits)
    if (c < '0' || c > '9') return line;
  long number = std::stol(digits);
  std::string before = line.substr(0, at), after = line.substr(close + 1);
  auto place = [&](const std::string& value) { return before + value + after; };
  switch (number) {
    case 1:
      return place(banner(st));
    case 2:
      return place(html_text(st.opt.home));
    case 3:
      return place("1970");
    case 4:
      // The table goes straight into the body and the whole line becomes the closing tag, so text
      // around the marker is dropped.
      add_connection_table(st, r);
      return "</PRE>";
    case 5:
      return place("7979");
    case 6:
      // An empty path falls back to page 'a'.
      add_param_page(st, r, r.path.empty() ? 'a' : r.path[0]);
      return "</FORM>";
    case 7:
      add_body(r, footer(r, true));
      return "";
    case 8:
      add_body(r, footer(r, false));
      return "";
    case 9:
      return place(settings_text(st));
    case 100:
      // Marker 100 keeps its surrounding text only while the server is down, 101 only while it
      // runs; otherwise the line is a single blank.
      return st.status.running() ? " " : place(" ");
    case 101:
      return st.status.running() ? place(" ") : " ";
    default:
      return line;
  }
}

// Returns the resource text from the start of the line holding `<PARAM_DESC=key>` up to the first
// empty line, joined without line breaks inside a BLOCKQUOTE. A key's description appears once per
// request, and later calls for it return only a line break.
std::string param_description(AdminState& st, Request& r, const std::string& key) {
  if (st.resources.empty()) return "";
  std::string marker = "<PARAM_DESC=" + key + ">";
  size_t at = st.resources.find(marker);
  if (at == std::string::npos) return "";
  if (r.shown_descriptions.count(key)) return "<BR>";
  r.shown_descriptions.insert(key);
  size_t line_start = st.resources.rfind('\n', at);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  std::string out = "<BLOCKQUOTE>";
  size_t pos = line_start;
  while (pos < st.resources.size()) {
    size_t nl = st.resources.find('\n', pos);
    std::string line =
        st.resources.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // A trailing CR is stripped so that CRLF text also ends at its empty line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    out += line;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  out += "</BLOCKQUOTE>";
  return out;
}

// Opens a form posting to /5?page. Pages other than 'a' get a selector of the catalogue rows for
// that page, then each loaded parameter of the page is shown.
void add_param_page(AdminState& st, Request& r, char page) {
  add_body(r, printf_text("<BODY BACKGROUND=\"/back_b.jpg\" BGCOLOR=\"#FFFFFF\"><FORM METHOD=POST "
                          "ACTION=\"/5?%c\">",
                          page));
  if (page != 'a') {
    std::string prompt =
        "<P><HR>In order to add parameter,         select parameter type from the list and press "
        "button 'Add'.         <P><SELECT NAME=\"new\">";
    for (int k = 0; k < ADMIN_CATALOGUE_SIZE; k++)
      if (ADMIN_CATALOGUE[k].page == page)
        prompt += std::string("<OPTION>") + ADMIN_CATALOGUE[k].key;
    prompt += "</SELECT>";
    prompt += "<INPUT TYPE=\"submit\" NAME=\"action\" VALUE=\"Add!\"><BR>";
    add_body(r, std::move(prompt));
  }
  for (const auto& p : st.params.items)
    if (p.row->page == page) add_body(r, show_param(st, r, p, false, page));
}
