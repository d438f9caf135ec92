// vexahtml: writes an HTML entry form for one table: one text input per field and the
// navigation buttons that the vexacgi script vexalib.sl expects.
//
//   vexahtml table-file html-path
//
// The page is written to <base name of html-path>.html in the current directory. It goes
// to a temporary file first and replaces the page only when it is complete, so a failure
// never leaves a partial page. Texts taken from the command line and the table are
// HTML-escaped (plain names come out unchanged). Failures exit with 1.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cgi/cgi_request.h"
#include "engine/file.h"
#include "engine/index_table.h"
#include "engine/settings.h"
#include "engine/field.h"
#include "engine/table.h"

namespace {

// One field of the table as the page needs it; the list ends with a null name.
struct TableFieldInfo {
  const char* name;  // the engine's field name (upper case)
  int32_t type;
  int32_t length;
  int32_t decimals;
};

constexpr int SIZE_CAP = 75;      // widest input shown
constexpr size_t NAME_PART = 80;  // base names: at most 79 characters

// The field list of an open table, allocated zeroed; null when the engine holds an error
// or memory runs out. Freed with mem_free; the names belong to the table.
TableFieldInfo* table_field_info(Table* t) {
  if (engine_get_error(table_settings(t)) < 0) return nullptr;
  const int32_t n = table_field_count(t);
  auto* info = static_cast<TableFieldInfo*>(
      mem_alloc_retry(table_settings(t), sizeof(TableFieldInfo) * (size_t)(n + 1)));
  if (!info) return nullptr;
  for (int32_t i = 0; i < n; i++) {
    const FieldDesc& f = *field_by_number(t, i + 1);
    info[i] = {f.name, f.type, f.length, f.decimals};
  }
  return info;
}

std::string escaped(const char* text) {
  std::string out(std::strlen(text) * 6 + 1, '\0');
  size_t need = html_escape(text, out.data(), out.size());
  out.resize(need < out.size() ? need : out.size() - 1);
  return out;
}

std::string lower_ascii(const char* text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

bool write_page(FILE* out, const char* title, const char* html_path, const TableFieldInfo* fields) {
  const std::string t = escaped(title), path = escaped(html_path);
  std::fprintf(out, "<HTML>\n<HEAD>\n<TITLE>%s</TITLE>\n</HEAD>\n<BODY>\n", t.c_str());
  std::fprintf(out, "<FORM METHOD=POST ACTION=\"/cgi-bin/vexacgi?vexalib.sl?%s?%s\">\n", t.c_str(),
               path.c_str());
  std::fprintf(out, "<HR>\n<INPUT TYPE=\"hidden\" CHECKED NAME=\"recno\" VALUE=\"0\" DISABLED>\n");
  for (const char* action : {"First", "Next", "Prev", "Last", "Add", "Update", "Delete"})
    std::fprintf(out, "<INPUT TYPE=\"submit\" NAME=\"action\" VALUE=\"%s\">\n", action);
  std::fprintf(out, "<INPUT TYPE=\"hidden\" CHECKED NAME=\"tag\" VALUE=\"\" DISABLED>\n<HR>\n");
  for (const TableFieldInfo* f = fields; f->name; f++) {
    const std::string name = escaped(f->name), lower = escaped(lower_ascii(f->name).c_str());
    char size[32];
    std::snprintf(size, sizeof size, "SIZE=%d", f->length < SIZE_CAP ? (int)f->length : SIZE_CAP);
    std::fprintf(out, "%s:<INPUT TYPE=\"text\" NAME=\"%s\" VALUE=\"\" %s MAXLENGTH=\"%d\"><BR>\n",
                 name.c_str(), lower.c_str(), size, (int)f->length);
  }
  std::fprintf(out, "<HR>\n</FORM>\n</BODY>\n</HTML>\n");
  return std::ferror(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("vexahtml database_file path_to_html_file\n");
    return 1;
  }
  // A file-size limit makes the write fail (and the page stay as it was), not the process.
  signal(SIGXFSZ, SIG_IGN);
  const char* table_arg = argv[1];
  const char* html_arg = argv[2];
  index_module_install();
  EngineSettings settings;
  settings_init(&settings);
  settings.report_open = 0;
  settings.read_only = 1;
  Table* t = table_open(&settings, table_arg);
  if (!t) {
    std::printf("%s cannot be opened\n", table_arg);
    settings_release(&settings);
    return 1;
  }
  char title[NAME_PART], base[NAME_PART];
  file_name_part(title, sizeof title, table_arg, 0, 0);
  file_name_part(base, sizeof base, html_arg, 0, 0);
  const std::string page = std::string(base) + ".html";
  TableFieldInfo* fields = table_field_info(t);
  if (!fields) {
    std::printf("Cannot read the fields of %s\n", table_arg);
    table_close(t);
    settings_release(&settings);
    return 1;
  }
  const std::string temp = page + ".tmp" + std::to_string((long)getpid());
  FILE* out = std::fopen(temp.c_str(), "wx");
  bool ok = out != nullptr;
  if (!out) {
    std::printf("Cannot create %s: %s\n", page.c_str(), std::strerror(errno));
  } else {
    ok = write_page(out, title, html_arg, fields);
    if (std::fflush(out) != 0 || fsync(fileno(out)) != 0) ok = false;
    if (std::fclose(out) != 0) ok = false;
    if (ok && std::rename(temp.c_str(), page.c_str()) != 0) ok = false;
    if (!ok) {
      std::printf("Cannot write %s: %s\n", page.c_str(), std::strerror(errno));
      unlink(temp.c_str());
    }
  }
  mem_free(fields);
  table_close(t);
  settings_release(&settings);
  return ok ? 0 : 1;
}
