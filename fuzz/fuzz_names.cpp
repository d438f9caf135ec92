// The requests that name tables and paths, on real files: NEW_ALIAS, CREATE, EXCHANGE, DROP
// and OPEN with aliases and paths put together from pieces (case variants of the tables'
// names, "..", a linked directory and a linked table file leading out of the data
// directory, absolute paths). After every input no file outside the data directory has
// changed and the tables the home began with (people, other) have every byte; an input
// breaking either aborts. The home and the data directory are put back before each input.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "fuzz/fuzz_home.h"
#include "server/packet.h"
#include "util/byteorder.h"

namespace {

using namespace fuzz::home;

constexpr int max_requests = 12;

const char* const kAliases[] = {"people", "other", "pp", "People", "mixa", "fresh", "lnk", "far"};
const char* const kPieces[] = {"data/",  "../",   "outside/", "link/", "People", "people",
                               "PEOPLE", "other", "MixA",     "fresh", ".dbf",   ".DBF",
                               ".cdx",   "sub/",  "./",       "lnk",   "o",      "/"};

// Every regular file and link under `dir` (links not followed), by path, with its bytes or
// its target.
void collect(const std::string& dir, std::map<std::string, std::string>* out,
             const std::set<std::string>& skip) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir == "." ? name : dir + "/" + name;
    if (skip.count(path)) continue;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collect(path, out, skip);
    } else if (S_ISLNK(st.st_mode)) {
      char target[512];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      (*out)[path] = "link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      (*out)[path] = slurp(path);
    }
  }
  closedir(d);
}

// The home's name in the directory around it, which is this target's own.
std::string home_name;

// What must never change: everything outside the data directory (but the configuration a
// request rewrites, the log and the transaction log), the directory around the home, and
// the tables the home began with.
std::map<std::string, std::string> guarded() {
  std::map<std::string, std::string> out;
  collect(".", &out, {"data", "log", "tts", "etc/vexa.conf", "etc/vexa.conf.OLD"});
  collect("..", &out, {"../" + home_name});
  for (const char* f : {"data/people.dbf", "data/people.cdx", "data/people.fpt", "data/other.dbf",
                        "data/other.cdx", "data/other.fpt"})
    out[f] = slurp(f);
  return out;
}

std::map<std::string, std::string> before;
std::set<std::string> data_files;  // the data directory's entries at the start

// Removes what an input made in the data directory (links not followed).
void clear_made(const std::string& dir) {
  std::map<std::string, std::string> now;
  collect(dir, &now, {});
  for (const auto& [path, bytes] : now)
    if (!data_files.count(path)) unlink(path.c_str());
}

void prepare() {
  // The home goes into a directory of its own, so that a path leading out of the home
  // ("../") is watched too.
  const char* root = std::getenv("VEXA_FUZZ_TMP");
  std::string around =
      std::string(root != nullptr && *root ? root : "/tmp") + "/vexafuzz-names.XXXXXX";
  if (mkdtemp(around.data()) == nullptr || setenv("VEXA_FUZZ_TMP", around.c_str(), 1) != 0)
    std::abort();
  setup();
  home_name = fuzz::scratch_dir().substr(around.size() + 1);
  catch_worker_end();
  mkdir("outside", 0700);
  mkdir("data/sub", 0700);
  make_table("outside/o.dbf");
  fuzz::put_file("home.txt", reinterpret_cast<const uint8_t*>("home"), 4, false);
  if (symlink("../outside", "data/link") != 0 || symlink("../outside/o.dbf", "data/lnk.dbf") != 0)
    std::abort();
  std::map<std::string, std::string> files;
  collect("data", &files, {});
  for (const auto& [path, bytes] : files) data_files.insert(path);
  before = guarded();
}

std::string piece_path(const uint8_t*& data, size_t& size) {
  std::string path;
  int pieces = size > 0 ? 1 + data[0] % 6 : 0;
  if (size > 0) data++, size--;
  for (; pieces > 0 && size > 0; pieces--, data++, size--)
    path += kPieces[data[0] % (sizeof kPieces / sizeof kPieces[0])];
  return path;
}

std::string create_data(const char* alias, bool with_tag) {
  std::string d(CREATE_SPECS_OFFSET, '\0');
  std::memcpy(d.data(), alias, std::strlen(alias));
  put_le32(reinterpret_cast<unsigned char*>(d.data()) + CREATE_FIELDS_COUNT_OFFSET, 1);
  put_le32(reinterpret_cast<unsigned char*>(d.data()) + CREATE_TAGS_COUNT_OFFSET, with_tag ? 1 : 0);
  FieldSpec f{};
  std::snprintf(f.name, sizeof f.name, "A");
  f.type = 'C';
  f.length = 5;
  d.append(reinterpret_cast<const char*>(&f), sizeof f);
  if (with_tag) {
    TagSpec t{};
    std::snprintf(t.name, sizeof t.name, "A");
    std::snprintf(t.expr, sizeof t.expr, "A");
    d.append(reinterpret_cast<const char*>(&t), sizeof t);
  }
  return d;
}

void send(int32_t command, const char* alias, const std::string& data) {
  PacketHeader h{};
  h.Command = command;
  header_set_tag(&h, alias);
  run(h, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (prepare(), true);
  (void)ready;
  restore_home();
  clear_made("data");
  log_in();
  for (int n = 0; n < max_requests && size >= 2; n++) {
    const int op = data[0] % 6;
    const char* alias = kAliases[data[1] % (sizeof kAliases / sizeof kAliases[0])];
    data += 2, size -= 2;
    switch (op) {
      case 0:
        send(CMD_NEW_ALIAS, alias, piece_path(data, size));
        break;
      case 1:
        send(CMD_EXCHANGE, alias, piece_path(data, size));
        break;
      case 2: {
        const bool with_tag = size > 0 && (data[0] & 1);
        if (size > 0) data++, size--;
        send(CMD_CREATE, "", create_data(alias, with_tag));
        break;
      }
      case 3:
        // Dropping a table the home began with is what DROP is for: only others.
        if (std::strcmp(alias, "people") != 0 && std::strcmp(alias, "other") != 0)
          send(CMD_DROP, alias, "");
        break;
      case 4:
        send(CMD_OPEN, alias, "");
        break;
      default:
        send(CMD_CLOSE_ALL, "", "");
        break;
    }
  }
  close_everything();
  if (guarded() != before) std::abort();
  return 0;
}
