// The loop of failing and killed writes (test_write_faults.cpp, test_pack_faults.cpp): a
// server of the test build with the operation-fault seam (engine/file_fault.h) on a people
// table of 12 records, fresh copies of its files for each run, and the checks after a run:
// the records as python3-dbf reads them, the NAME tag as Perl XBase's index_dump reads it
// and a SEEK of every key through the server agree (or the index is marked for rebuild and a
// fresh OPEN says so), and another connection writes the record a run held.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine/cdx_format.h"
#include "engine/file_fault.h"
#include "tts_fixture.h"

namespace writefaults {

using namespace vexatest;


constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kIndexDump = "/usr/bin/index_dump";

inline bool have(const char* program) { return access(program, X_OK) == 0; }

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// python3-dbf lists every record: "recno deleted-flag NAME" (NAME trimmed, '_' for blank).
constexpr const char* kListRecords = R"(import sys, dbf
t = dbf.Table(sys.argv[1]); t.open(dbf.READ_ONLY)
for i, r in enumerate(t):
    name = r[0].strip() or '_'
    print(i + 1, 1 if dbf.is_deleted(r) else 0, name)
)";

struct Row {
  int32_t recno;
  bool deleted;
  std::string name;
};

inline std::vector<Row> rows_by_python(const std::string& script, const std::string& dbf) {
  std::vector<Row> rows;
  std::stringstream in(run(std::string(kPython) + " " + script + " " + dbf + " 2>&1"));
  Row r;
  int deleted = 0;
  while (in >> r.recno >> deleted >> r.name) {
    r.deleted = deleted != 0;
    rows.push_back(r);
  }
  return rows;
}

// index_dump's "key recno" lines of the NAME tag: the record numbers in key order.
inline std::vector<std::pair<std::string, int32_t>> name_tag_by_perl(const std::string& cdx) {
  std::vector<std::pair<std::string, int32_t>> keys;
  std::stringstream in(run(std::string(kIndexDump) + " --type=char " + cdx + " NAME 2>&1"));
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    std::string key = line.substr(0, space);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    keys.emplace_back(key.empty() ? "_" : key, std::atoi(line.c_str() + space + 1));
  }
  return keys;
}

// A program run with `env` added to the environment: its exit status, or 128 + the signal
// that ended it.
inline int run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Whether the table's header marks its production index (byte 28, bit 0x01).
inline bool marks_production(const std::string& dbf) {
  std::ifstream in(dbf, std::ios::binary);
  in.seekg(28);
  char flags = 0;
  in.read(&flags, 1);
  return in && (flags & 0x01) != 0;
}

// Marks record n of a people table deleted, as another program would.
inline bool mark_deleted(const std::string& dbf, int32_t n) {
  std::fstream f(dbf, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char header[10] = {};
  f.read(reinterpret_cast<char*>(header), sizeof header);
  const int64_t header_length = header[8] | (header[9] << 8);
  f.seekp(header_length + int64_t{n - 1} * PEOPLE_RECLEN);
  f.put('*');
  return bool(f);
}

// A new index for the people table beside it: the tags NAME and AGEDESC (AGE descending).
inline bool make_new_index(const std::string& table, const std::string& index) {
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  s.open_production_index = 0;
  Table* t = table_open(&s, table.c_str());
  if (!t) return false;
  const TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0},
                         {"AGEDESC", "AGE", nullptr, 0, 1},
                         {nullptr, nullptr, nullptr, 0, 0}};
  IndexFile* ix = index_create(t, index.c_str(), tags);
  const bool ok = ix != nullptr;
  if (ix) index_close(ix);
  table_close(t);
  settings_release(&s);
  return ok;
}

inline bool has_tag(const Reply& list, const std::string& name) {
  for (int32_t i = 0; i < list.h.Parm2; i++)
    if ((size_t)(i + 1) * sizeof(TagSpec) <= list.data.size() &&
        name == list.data.c_str() + (size_t)i * sizeof(TagSpec))
      return true;
  return false;
}

inline bool marked_for_rebuild(const std::string& cdx) {
  std::ifstream in(cdx, std::ios::binary);
  in.seekg(CDX_HEADER_REBUILD_MARK);
  char mark = 0;
  in.read(&mark, 1);
  return in && (uint8_t)mark == CDX_REBUILD_MARKED;
}

inline std::string name_of(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "k%03d", i);
  return b;
}

// One request under test: what it writes and how to tell whether it was made.
struct WriteCase {
  const char* what;
  const char* file;  // the path ending whose operations fail
  int ops;
  int32_t record;  // the record whose lock must be free afterwards (0: none)
  // Sends the request on a connection with the table open as handle 1.
  std::function<Reply(RawClient&)> send;
  // Whether the request's change is in the table (read through a fresh connection).
  std::function<bool(RawClient&)> made;
};

class WriteFaults : public ::testing::Test {
 protected:
  static constexpr int kRecords = 12;

  void SetUp() override {
    if (!file_fault_available()) GTEST_SKIP() << "this build has no fault seam";
    char name[] = "/tmp/vexaopfaultsXXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    control_ = name;
    server_ = std::make_unique<TtsHome>(
        "alias = people data/people.dbf\ncreate_allow = " + harness::current_user() + "\n",
        std::map<std::string, std::string>{{FILE_FAULT_ENV, control_}});
    ASSERT_EQ(0, file_fault_create(control_.c_str()));
    std::vector<Person> rows;
    for (int i = 1; i <= kRecords; i++) rows.push_back({name_of(i), i});
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"), rows));
    // The index a REINDEX swaps in.
    ASSERT_TRUE(make_new_index(server_->path("data/people.dbf"), server_->path("data/newidx.cdx")));
    for (const char* ext : {".dbf", ".cdx", ".fpt"})
      std::filesystem::copy_file(server_->path(std::string("data/people") + ext),
                                 server_->path(std::string("pristine") + ext));
    std::filesystem::copy_file(server_->path("data/newidx.cdx"), server_->path("pristine_new.cdx"));
    script_ = server_->path("list_records.py");
    std::ofstream(script_) << kListRecords;
    ASSERT_TRUE(server_->start());
    baseline_ = attachments(server_->key());
  }
  void TearDown() override {
    file_fault_ops_off();
    server_.reset();
    if (!control_.empty()) unlink(control_.c_str());
  }

  // Fresh copies of the table, once every worker of the last run has gone.
  void restore_table() {
    ASSERT_TRUE(harness::wait_until([&] { return attachments(server_->key()) <= baseline_; },
                                    15000))
        << "a worker of the last run is still there";
    for (const char* ext : {".dbf", ".cdx", ".fpt"})
      std::filesystem::copy_file(server_->path(std::string("pristine") + ext),
                                 server_->path(std::string("data/people") + ext),
                                 std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(server_->path("pristine_new.cdx"), server_->path("data/newidx.cdx"),
                               std::filesystem::copy_options::overwrite_existing);
    // What a stopped swap or pack leaves beside the table.
    for (const auto& entry : std::filesystem::directory_iterator(server_->path("data"))) {
      const std::string name = entry.path().filename().string();
      if (name == "people.cdx.old" || name == "people.cdx.new" || name.rfind("temp", 0) == 0 ||
          name.rfind("people.swap", 0) == 0 || name.find(".swapin") != std::string::npos)
        std::filesystem::remove(entry.path());
    }
  }

  void open_table(RawClient& c) {
    ASSERT_NO_FATAL_FAILURE(log_in(c, *server_));
    ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  }

  // The records as python3-dbf reads them and the NAME tag as index_dump reads it agree,
  // or the index is marked for rebuild and a fresh OPEN refuses it.
  // After a kill, the header's count may lag behind records that a killed append wrote
  // whole (the engine counts by the file's length and gives such a record its missing keys
  // before the next append): those records are read through the server.
  void expect_files_consistent(const std::string& trace, bool killed = false,
                               size_t at_least = kRecords) {
    SCOPED_TRACE(trace);
    const std::string cdx = server_->path("data/people.cdx");
    std::vector<Row> rows = rows_by_python(script_, server_->path("data/people.dbf"));
    if (killed && !marked_for_rebuild(cdx)) {
      RawClient c;
      ASSERT_NO_FATAL_FAILURE(open_table(c));
      const int32_t count = c.request(CMD_RECORD_COUNT, 1).h.Parm2;
      for (int32_t r = (int32_t)rows.size() + 1; r <= count; r++) {
        const std::string image = c.request(CMD_GOTO, 1, r).data;
        std::string name = image.substr(1, 20);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        rows.push_back({r, image[0] == '*', name.empty() ? "_" : name});
      }
    }
    ASSERT_GE(rows.size(), at_least) << "python3-dbf cannot read the table";
    if (marked_for_rebuild(cdx)) {
      RawClient fresh;
      ASSERT_NO_FATAL_FAILURE(log_in(fresh, *server_));
      const Reply r = fresh.request(CMD_OPEN, 0, 0, 0, "people");
      EXPECT_EQ(r.h.Command, -1);
      EXPECT_EQ(r.h.Parm1, ERR_INDEX_REBUILD);
      rebuilds_++;
      return;
    }
    std::vector<std::pair<std::string, int32_t>> expected;
    for (const Row& r : rows) expected.emplace_back(r.name, r.recno);
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(name_tag_by_perl(cdx), expected) << "the NAME tag differs from the records";
    expect_keys_seekable(rows);
  }

  // Once the table was opened again, nothing of a stopped swap stands in data/: the
  // table's files, REINDEX's saved old index and the client's new index file only.
  void expect_no_swap_leftovers(const std::string& trace) {
    SCOPED_TRACE(trace);
    for (const auto& entry : std::filesystem::directory_iterator(server_->path("data"))) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "people.dbf" || name == "people.fpt" || name == "people.cdx" ||
                  name == "people.cdx.old" || name == "newidx.cdx")
          << name << " stays beside the table";
    }
  }

  // Every record's NAME is found by a SEEK through the server, on a record that has it.
  void expect_keys_seekable(const std::vector<Row>& rows) {
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(open_table(c));
    for (const Row& row : rows) {
      if (row.name == "_") continue;
      const Reply r = c.request(CMD_SEEK, 1, 0, 0, "NAME", row.name);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.h.Command, 0) << "SEEK " << row.name << " answers " << r.h.Parm1;
      EXPECT_EQ(r.data.size() > row.name.size() ? r.data.substr(1, row.name.size()) : "", row.name)
          << "SEEK " << row.name;
    }
  }

  // Another connection finds the record free: its UPDATE of it goes through (the killed
  // worker's locks are cleared by the master, so that wait is bounded).
  void expect_record_free(int32_t record, const std::string& trace) {
    SCOPED_TRACE(trace);
    if (record <= 0) return;
    RawClient other;
    ASSERT_NO_FATAL_FAILURE(open_table(other));
    const std::string image = other.request(CMD_GOTO, 1, record).data;
    Reply r;
    harness::wait_until(
        [&] {
          r = other.request(CMD_UPDATE, 1, record, 0, "", image);
          return !r.ok || r.h.Command != -1 || r.h.Parm1 != ERR_LOCKED;
        },
        10000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.h.Command, 0) << "another connection's UPDATE answers " << r.h.Parm1;
  }

  // Runs the case once counting its operations, then once per operation failing with
  // each error and once per operation killed (test_write_faults.cpp).
  void sweep(const WriteCase& w);

  std::unique_ptr<TtsHome> server_;
  std::string control_;
  std::string script_;
  int baseline_ = 0;
  int rebuilds_ = 0;
};

}  // namespace writefaults
