// Rewriting the alias lines of etc/vexa.conf when a client defines or moves an alias.
//
// The alias and the path come from a client, so they are checked before anything is
// written: no newline, control character or quote can reach the file, and a name cannot
// carry a second key. The rewrite is atomic: the new text goes to a temporary file in etc/,
// is flushed to disk and renamed over the old file, whose previous text is kept as
// etc/vexa.conf.OLD. Every other line is written back byte for byte. A path that another
// alias already names is refused: a second alias for the same table would escape the
// read-only and open restrictions set on the first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/config/config.h"
#include "server/config/alias_config.h"
#include "server/base/log.h"

namespace {

constexpr const char* CONF_FILE = "etc/vexa.conf";
constexpr const char* BACKUP_FILE = "etc/vexa.conf.OLD";
constexpr const char* ETC_DIR = "etc";

// Owned by this process's user with the owner-write bit, or by its group with the
// group-write bit.
bool writable_by_server(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  if (st.st_uid == geteuid() && (st.st_mode & S_IWUSR)) return true;
  return st.st_gid == getegid() && (st.st_mode & S_IWGRP);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_alias_line(const std::string& raw) {
  std::string line = config_trim(raw);
  if (line.empty() || line[0] == '#') return false;
  return config_word(line, 1, "= ") == "alias";
}

std::string alias_of(const std::string& raw) { return config_word(config_trim(raw), 2, " ="); }

// The data file an alias line names, as the login pass stores it.
std::string data_file_of(const std::string& raw) {
  std::string file = config_word(config_trim(raw), 3, " =");
  return alias_data_path(file);
}

// Both texts name one file: the same inode when both exist, else the same normal path.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ec;
  auto na = std::filesystem::absolute(a, ec).lexically_normal();
  auto nb = std::filesystem::absolute(b, ec).lexically_normal();
  return na == nb;
}

std::string alias_line(const char* alias, const char* file) {
  bool quote = std::strpbrk(file, " =,\t") != nullptr;
  return std::string("alias ") + alias + "=" + (quote ? "\"" : "") + file + (quote ? "\"" : "");
}

// Writes `text` to `path` through a temporary sibling: write, fsync, rename. The new file
// gets `mode` (and, for root, the old owner).
bool replace_file(const char* path, const std::string& text, const struct stat& like) {
  char tmp[256];
  std::snprintf(tmp, sizeof tmp, "%s.new%ld", path, (long)getpid());
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, like.st_mode & 07777);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += (size_t)n;
  }
  if (ok && geteuid() == 0 && fchown(fd, like.st_uid, like.st_gid) != 0) ok = false;
  if (ok && fchmod(fd, like.st_mode & 07777) != 0) ok = false;
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp, path) != 0) ok = false;
  if (!ok) unlink(tmp);
  return ok;
}

void sync_directory(const char* dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool read_whole(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *out = s.str();
  return !in.bad();
}

// The new text of the file, or false when the alias lines do not allow the change.
bool rewritten_text(const std::string& old_text, const char* alias, const char* file, int kind,
                    std::string* out, ModiFailure* why) {
  std::vector<std::string> lines = split_lines(old_text);
  std::string new_file = data_file_of(std::string("alias x=") + file);
  long last_alias = -1, target = -1;
  bool file_taken = false;
  for (size_t i = 0; i < lines.size(); i++) {
    if (!is_alias_line(lines[i])) continue;
    last_alias = (long)i;
    if (alias_of(lines[i]) == alias && target < 0)
      target = (long)i;
    else if (same_file(data_file_of(lines[i]), new_file))
      file_taken = true;
  }
  // A second alias for a table would escape the restrictions set on the first.
  if (file_taken && kind != MODI_REMOVE) {
    *why = MODI_FILE_TAKEN;
    return false;
  }
  *why = MODI_NO_LINE;
  if (kind == MODI_CHANGE) {
    if (target < 0) return false;  // no line to change
    lines[(size_t)target] = alias_line(alias, file);
  } else if (kind == MODI_REMOVE) {
    if (target < 0) return false;  // no line to remove
    lines.erase(lines.begin() + target);
  } else {
    if (target >= 0) return false;  // the alias is already defined
    // After the last alias line (at the end when there is none), so that the handles of
    // the aliases already defined stay what they are for every later login.
    size_t at = last_alias < 0 ? lines.size() : (size_t)last_alias + 1;
    lines.insert(lines.begin() + (long)at, alias_line(alias, file));
  }
  out->clear();
  for (const std::string& line : lines) *out += line + "\n";
  return true;
}

}  // namespace

int modi_conf(const char* alias, const char* file, int kind, ModiFailure* why,
              void (*before_write)()) {
  ModiFailure ignored;
  if (!why) why = &ignored;
  *why = MODI_BAD_TEXT;
  if ((kind != MODI_CHANGE && kind != MODI_ADD && kind != MODI_REMOVE) || !config_name_ok(alias) ||
      !config_path_ok(file)) {
    log_repeatable("Refused to write alias line %s: bad alias or path\n",
                   config_name_ok(alias) ? alias : "(bad name)");
    return -1;
  }
  if (!writable_by_server(CONF_FILE) || !writable_by_server(".") || !writable_by_server(ETC_DIR)) {
    log_printf("Cannot rewrite %s: it or its directory is not writable by the server\n", CONF_FILE);
    *why = MODI_NOT_WRITTEN;
    return -1;
  }
  struct stat st;
  std::string old_text, new_text;
  if (stat(CONF_FILE, &st) != 0 || !read_whole(CONF_FILE, &old_text)) {
    log_printf("Cannot open conf file %s %s", CONF_FILE, time_text());
    *why = MODI_NOT_WRITTEN;
    return -1;
  }
  if (!rewritten_text(old_text, alias, file, kind, &new_text, why)) {
    log_repeatable("Alias line %s=%s not written: %s\n", alias, file,
                   kind == MODI_CHANGE ? "no such alias, or its file belongs to another alias"
                                       : "the alias or its file is already defined");
    return -1;
  }
  if (before_write) before_write();
  if (!replace_file(BACKUP_FILE, old_text, st) || !replace_file(CONF_FILE, new_text, st)) {
    log_printf("Cannot open conf file %s %s", CONF_FILE, time_text());
    *why = MODI_NOT_WRITTEN;
    return -1;
  }
  sync_directory(ETC_DIR);
  return 0;
}
