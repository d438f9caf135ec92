// Table paths named by clients: shared files and the data directories (see table_names.h).
#include "server/session/table_names.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "engine/file.h"
#include "server/config/alias_config.h"

namespace {

// The names a table's files go by: as opened and as created, made absolute and normal.
std::vector<std::string> table_name_forms(const std::string& path) {
  // Each path is tried under both forms, as opened (0) and as created (1); a form whose names
  // cannot be made adds nothing, so an empty result means neither form could be made.
  std::vector<std::string> out;
  for (int created = 0; created <= 1; created++) {
    TableFileNames names;
    if (table_file_names(path.c_str(), created, &names) != 0) continue;
    for (const char* n : {names.data, names.memo, names.index}) {
      std::error_code ec;
      // The names are normalized lexically only: ".." and "." go by name and no symbolic link is
      // followed, which is why same_inode is asked as well.
      out.push_back(std::filesystem::absolute(n, ec).lexically_normal().string());
    }
  }
  return out;
}

// False when either file does not exist, so only files present on both sides can match this way.
bool same_inode(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

bool tables_share_files(const std::string& a, const std::string& b) {
  const std::vector<std::string> fa = table_name_forms(a);
  const std::vector<std::string> fb = table_name_forms(b);
  // With no names for one side, only the two path texts as given are compared.
  if (fa.empty() || fb.empty()) return a == b;
  // Every name of one table is compared with every name of the other: with three files under two
  // forms each, up to 36 pairs.
  for (const std::string& x : fa)
    for (const std::string& y : fb)
      if (x == y || same_inode(x, y)) return true;
  return false;
}

std::string alias_sharing_files(const std::string& alias, const std::string& path) {
  for (const auto& [name, other] : configured_aliases())
    if (name != alias && tables_share_files(other, path)) return name;
  return std::string();
}

bool table_in_data_dirs(const std::string& path) {
  // Unlike tables_share_files, a path whose file names cannot be made is refused.
  if (!alias_path_in_data_dirs(path)) return false;
  for (int created = 0; created <= 1; created++) {
    TableFileNames names;
    if (table_file_names(path.c_str(), created, &names) != 0) return false;
    for (const char* name : {names.data, names.memo, names.index}) {
      struct stat st;
      // Files that are missing or are not symbolic links are skipped: only a link can lead outside
      // the directory.
      if (lstat(name, &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      char resolved[PATH_MAX];
      if (!realpath(name, resolved) || !alias_path_in_data_dirs(resolved)) return false;
    }
  }
  return true;
}
