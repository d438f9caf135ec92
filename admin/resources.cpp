// Reading etc/admin.res and serving its entries.
#include "admin/resources.h"

#include <time.h>

#include <fstream>
#include <sstream>

#include "admin/admin.h"
#include "admin/http.h"

namespace {

// A larger etc/admin.res is refused like an unreadable one: 16 << 20 bytes is 16 MiB.
constexpr size_t RESOURCE_FILE_MAX = 16 << 20;

// The extension may appear anywhere in the path, so "x.jpg.html" is also served as a picture.
// Pictures are uudecoded; every other entry is sent line by line with macros expanded.
bool is_picture(std::string_view path) {
  return path.find(".jpg") != std::string_view::npos || path.find(".gif") != std::string_view::npos;
}

}  // namespace

bool load_resources(AdminState& st) {
  // The expiry line is built from the current UTC time at load; if strftime fails, n is 0 and the
  // line is empty.
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[128];
  size_t n = strftime(buf, sizeof buf, "Expired: %a, %d %h %Y %H:%M:%S %Z\r\n", &tm);
  st.expiry_line.assign(buf, n);

  std::string path = st.opt.home + "/etc/admin.res";
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    st.resources = ss.str();
  }
  // The stream's state changes only when opening fails, so this catches a missing file. Clearing
  // the text means an oversized file leaves no resources at all.
  if (!in || st.resources.size() > RESOURCE_FILE_MAX) {
    st.resources.clear();
    admin_log(st, "Cannot open resourse file %s/etc/admin.res\n", st.opt.home.c_str());
    return false;
  }
  return true;
}

// Text after the opening marker on its own line is skipped. If no line end comes before the
// closing marker, as in "<ADMIN_ENTRY=x></ADMIN_ENTRY=x>", the entry is found but empty.
bool find_entry(const std::string& resources, std::string_view path, std::string& out) {
  std::string open = "<ADMIN_ENTRY=" + std::string(path) + ">";
  std::string close = "</ADMIN_ENTRY=" + std::string(path) + ">";
  size_t a = resources.find(open);
  if (a == std::string::npos) return false;
  size_t b = resources.find(close, a + open.size());
  if (b == std::string::npos) return false;
  size_t start = resources.find('\n', a + open.size());
  if (start == std::string::npos || start >= b) {
    out.clear();
    return true;
  }
  out = resources.substr(start + 1, b - start - 1);
  return true;
}

// For "a\nb\n" only "a\n" is kept: after "b" the next line would start at the entry's end. A line
// without a line end is also dropped. ok is always set to true.
std::string page_lines_of(const std::string& entry, bool& ok) {
  ok = true;
  std::string out;
  size_t pos = 0;
  while (pos < entry.size()) {
    size_t nl = entry.find('\n', pos);
    if (nl == std::string::npos) break;  // the closing marker's line
    if (nl + 1 >= entry.size()) break;   // the line just before the closing marker
    out += entry.substr(pos, nl - pos);
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// Each line's first character gives its byte count as (c - 32) & 63, so '`' or ' ' ends decoding.
// Each group of four characters yields three bytes, and characters past the line's end count as 0.
// Carriage returns are stripped and blank lines skipped.
std::string uudecode(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    int count = ((unsigned char)line[0] - 32) & 63;
    if (count == 0) break;
    size_t i = 1;
    while (count > 0) {
      unsigned v[4] = {0, 0, 0, 0};
      for (int k = 0; k < 4; k++, i++)
        v[k] = i < line.size() ? (((unsigned char)line[i] - 32) & 63) : 0;
      unsigned char bytes[3] = {(unsigned char)(v[0] << 2 | v[1] >> 4),
                                (unsigned char)(v[1] << 4 | v[2] >> 2),
                                (unsigned char)(v[2] << 6 | v[3])};
      for (int k = 0; k < 3 && count > 0; k++, count--) out += (char)bytes[k];
    }
  }
  return out;
}

bool serve_page_path(AdminState& st, Request& r, const std::string& path) {
  std::string entry;
  // The body is cleared first, so the 404 answer or the page holds only this entry.
  r.body.clear();
  if (!find_entry(st.resources, path, entry)) {
    answer_error(st, r, HTTP_NOT_FOUND);
    return false;
  }
  std::string saved = r.path;
  r.path = path;  // macros and the content type go by the page shown
  if (is_picture(path)) {
    add_body(r, uudecode(entry));
  } else {
    bool ok;
    std::string lines = page_lines_of(entry, ok);
    size_t pos = 0;
    // Each line from page_lines_of ends in '\n', so nl is never npos here.
    while (pos < lines.size()) {
      size_t nl = lines.find('\n', pos);
      std::string line = lines.substr(pos, nl - pos);
      pos = nl + 1;
      // A line holding "<&&" anywhere is replaced as a whole by the macro's text.
      if (line.find("<&&") != std::string::npos)
        add_body(r, expand_macro(st, r, line));
      else
        add_body(r, std::move(line));
    }
  }
  send_page(st, r, content_type_of(path));
  r.path = saved;
  return true;
}

bool serve_page(AdminState& st, Request& r) { return serve_page_path(st, r, r.path); }
