// Every write request against a failing file layer: the operation-fault seam of the test
// build (engine/file_fault.h) makes the n-th write, sync or truncation of one file of the
// request fail with EIO or ENOSPC, or kills the worker there. The driver runs the request
// once to count its operations on that file, then once per n failing and once per n
// killed, each on fresh copies of the table. After each run:
// - the record locks are free: another connection writes the same record;
// - the reply told the truth: a failed write left no trace, a successful one is whole;
// - a later successful write of the same connection writes no abandoned change;
// - independent readers (python3-dbf for the records, Perl XBase's index_dump for the NAME
//   tag) find every key where the records put it, or the index is marked for rebuild and
//   a fresh OPEN says so.
// REINDEX swaps in a new index under the same loop; PACK is the seam's build of vexapack on
// the table, failed or killed at each of its operations, after which the table is the old
// one or the packed one, whole, and a run of the shipped vexapack finishes what a stopped
// one left.
// Besides: the lock row's share per connection and the level that can always commit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine/cdx_format.h"
#include "engine/file_fault.h"
#include "tts_fixture.h"

using namespace vexatest;

namespace {

const char* kPython = "/usr/bin/python3";
const char* kIndexDump = "/usr/bin/index_dump";

bool have(const char* program) { return access(program, X_OK) == 0; }

std::string run(const std::string& command) {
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
const char* kListRecords = R"(import sys, dbf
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

std::vector<Row> rows_by_python(const std::string& script, const std::string& dbf) {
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
std::vector<std::pair<std::string, int32_t>> name_tag_by_perl(const std::string& cdx) {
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
int run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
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
bool marks_production(const std::string& dbf) {
  std::ifstream in(dbf, std::ios::binary);
  in.seekg(28);
  char flags = 0;
  in.read(&flags, 1);
  return in && (flags & 0x01) != 0;
}

// Marks record n of a people table deleted, as another program would.
bool mark_deleted(const std::string& dbf, int32_t n) {
  std::fstream f(dbf, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char header[10] = {};
  f.read(reinterpret_cast<char*>(header), sizeof header);
  const int64_t header_length = header[8] | (header[9] << 8);
  f.seekp(header_length + int64_t{n - 1} * PEOPLE_RECLEN);
  f.put('*');
  return bool(f);
}

// A new index for the people table beside it: the tags NAME and AGEDESC (AGE descending).
bool make_new_index(const std::string& table, const std::string& index) {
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

bool has_tag(const Reply& list, const std::string& name) {
  for (int32_t i = 0; i < list.h.Parm2; i++)
    if ((size_t)(i + 1) * sizeof(TagSpec) <= list.data.size() &&
        name == list.data.c_str() + (size_t)i * sizeof(TagSpec))
      return true;
  return false;
}

bool marked_for_rebuild(const std::string& cdx) {
  std::ifstream in(cdx, std::ios::binary);
  in.seekg(CDX_HEADER_REBUILD_MARK);
  char mark = 0;
  in.read(&mark, 1);
  return in && (uint8_t)mark == CDX_REBUILD_MARKED;
}

std::string name_of(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "k%03d", i);
  return b;
}

enum class Outcome { Failed, Killed };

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
      if (name == "people.cdx.old" || name == "people.cdx.new" || name.rfind("temp", 0) == 0)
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
  // each error and once per operation killed.
  void sweep(const WriteCase& w) {
    ASSERT_NO_FATAL_FAILURE(restore_table());
    int64_t count = 0;
    {
      RawClient c;
      ASSERT_NO_FATAL_FAILURE(open_table(c));
      file_fault_ops(w.file, w.ops, 0, FAULT_COUNT);
      const Reply r = w.send(c);
      count = file_fault_op_count();
      file_fault_ops_off();
      ASSERT_EQ(r.h.Command, 0) << w.what << " without faults: " << r.h.Parm1;
    }
    ASSERT_GT(count, 0) << w.what << " made no operation on " << w.file;
    for (const int action : {FAULT_EIO, FAULT_ENOSPC, FAULT_KILL}) {
      for (int64_t n = 1; n <= count; n++) {
        const std::string trace = std::string(w.what) + ", " + w.file + " operation " +
                                  std::to_string(n) + " of " + std::to_string(count) +
                                  (action == FAULT_KILL    ? " killed"
                                   : action == FAULT_EIO   ? " EIO"
                                                           : " ENOSPC");
        SCOPED_TRACE(trace);
        ASSERT_NO_FATAL_FAILURE(restore_table());
        RawClient c;
        ASSERT_NO_FATAL_FAILURE(open_table(c));
        file_fault_ops(w.file, w.ops, n, action);
        const Reply r = w.send(c);
        const bool met = file_fault_op_done();
        file_fault_ops_off();
        if (!met) continue;  // a later run took another way (a cached block)
        if (action == FAULT_KILL) {
          EXPECT_FALSE(r.ok) << "the worker was to be killed";
        } else {
          ASSERT_TRUE(r.ok);
          // An index marked for rebuild is refused to every fresh OPEN (checked below).
          if (!marked_for_rebuild(server_->path("data/people.cdx"))) {
            RawClient reader;
            ASSERT_NO_FATAL_FAILURE(open_table(reader));
            EXPECT_EQ(w.made(reader), r.h.Command == 0)
                << "answered " << r.h.Command << "/" << r.h.Parm1;
            // The same connection writes again: nothing of the failed write comes with it.
            const Reply later = c.request(CMD_UPDATE, 1, 5, 0, "", person_record("later", 5));
            EXPECT_EQ(later.h.Command, 0) << "a later UPDATE answers " << later.h.Parm1;
          }
        }
        c.close_socket();
        if (marked_for_rebuild(server_->path("data/people.cdx"))) {
          expect_files_consistent(trace);  // every OPEN refuses the table until its rebuild
          continue;
        }
        expect_record_free(w.record, trace);
        if (action != FAULT_KILL) {
          expect_files_consistent(trace);
        } else {
          // A record that the killed append wrote gets its missing keys before the next
          // append lands: one more APPEND, then the files agree. A direct UPDATE killed
          // between its index and its record write left the index marked (above).
          RawClient next;
          ASSERT_NO_FATAL_FAILURE(open_table(next));
          EXPECT_EQ(next.request(CMD_APPEND, 1, 0, 0, "", person_record("next", 1)).h.Command, 0);
          next.close_socket();
          expect_files_consistent(trace, true);
        }
      }
    }
  }

  std::unique_ptr<TtsHome> server_;
  std::string control_;
  std::string script_;
  int baseline_ = 0;
  int rebuilds_ = 0;
};

bool record_is(RawClient& c, int32_t r, const std::string& image) {
  return c.request(CMD_GOTO, 1, r).data == image;
}

TEST_F(WriteFaults, FailedOrKilledWritesLeaveNoTraceAndNoLock) {
  if (!have(kPython) || run(std::string(kPython) + " -c 'import dbf' 2>&1") != "")
    GTEST_SKIP() << "python3-dbf not installed";
  if (!have(kIndexDump)) GTEST_SKIP() << "index_dump not installed";
  const std::string moved = person_record("zzz", 2);
  const std::string added = person_record("aaa", 99);
  const WriteCase update{
      "UPDATE", "", FAULT_OP_WRITE | FAULT_OP_SYNC, 2,
      [&](RawClient& c) { return c.request(CMD_UPDATE, 1, 2, 0, "", moved); },
      [&](RawClient& c) { return record_is(c, 2, moved); }};
  const WriteCase append{
      "APPEND", "", FAULT_OP_WRITE | FAULT_OP_SYNC | FAULT_OP_TRUNCATE, 0,
      [&](RawClient& c) { return c.request(CMD_APPEND, 1, 0, 0, "", added); },
      [&](RawClient& c) { return c.request(CMD_RECORD_COUNT, 1).h.Parm2 == kRecords + 1; }};
  const WriteCase remove{
      "DELETE", "", FAULT_OP_WRITE | FAULT_OP_SYNC, 3,
      [&](RawClient& c) { return c.request(CMD_DELETE, 1, 3); },
      [&](RawClient& c) { return c.request(CMD_GOTO, 1, 3).data[0] == '*'; }};
  const std::string text(3000, 'm');
  const WriteCase memo{
      "SETMEMO", "", FAULT_OP_WRITE | FAULT_OP_SYNC, 4,
      [&](RawClient& c) { return c.request(CMD_SETMEMO, 1, 4, 0, "NOTES", text); },
      [&](RawClient& c) { return c.request(CMD_GETMEMO, 1, 4, 0, "NOTES").data == text; }};
  // The new index's own tag shows which index the table has.
  const WriteCase reindex{
      "REINDEX", "", FAULT_OP_WRITE | FAULT_OP_SYNC | FAULT_OP_TRUNCATE | FAULT_OP_RENAME, 1,
      [&](RawClient& c) { return c.request(CMD_REINDEX, 0, 0, 0, "", "people@data/newidx"); },
      [&](RawClient& c) { return has_tag(c.request(CMD_TAG_LIST, 1), "AGEDESC"); }};
  const WriteCase commit{
      "COMMIT", "", FAULT_OP_WRITE | FAULT_OP_SYNC | FAULT_OP_TRUNCATE, 6,
      [&](RawClient& c) {
        if (c.request(CMD_BEGIN, 0).h.Command <= 0) return Reply{};
        c.request(CMD_UPDATE, 1, 6, 0, "", person_record("bbb", 6));
        c.request(CMD_APPEND, 1, 0, 0, "", added);
        Reply r = c.request(CMD_COMMIT, 0);
        if (r.ok && r.h.Command != 0) c.request(CMD_ABORT, 0, 0, 0, "", "", false);
        return r;
      },
      [&](RawClient& c) { return record_is(c, 6, person_record("bbb", 6)); }};
  struct Target {
    const WriteCase* w;
    const char* file;
  };
  for (const Target& t : {Target{&update, ".cdx"}, Target{&update, ".dbf"},
                          Target{&append, ".cdx"}, Target{&append, ".dbf"},
                          Target{&remove, ".dbf"}, Target{&memo, ".fpt"},
                          Target{&commit, ".cdx"}, Target{&commit, ".dbf"},
                          Target{&reindex, ".cdx"}, Target{&reindex, ".dbf"}}) {
    WriteCase w = *t.w;
    w.file = t.file;
    ASSERT_NO_FATAL_FAILURE(sweep(w));
  }
}

// PACK: the seam's build of vexapack on the table with records 3 and 7 deleted, failed at
// each write, sync, truncation and rename of its copy and index files (temporary files
// beside the table), of the table and of its index, and killed at each. A failed run says
// so; the table is then the old one or the packed one, whole: python3-dbf reads either
// all 12 records or the 10 live ones, and an index the header marks fits the records
// (index_dump, SEEK through the server). Another connection writes the table. A failed run
// leaves no temporary file; the shipped vexapack finishes what a run stopped in between
// left (packed records whose index the header does not mark yet, a killed run's files).
TEST_F(WriteFaults, PackFailedOrKilledLeavesTheOldTableOrThePackedOne) {
  if (!have(kPython) || run(std::string(kPython) + " -c 'import dbf' 2>&1") != "")
    GTEST_SKIP() << "python3-dbf not installed";
  if (!have(kIndexDump)) GTEST_SKIP() << "index_dump not installed";
  const std::string dbf = server_->path("data/people.dbf");
  const std::map<std::string, std::string> env{{FILE_FAULT_ENV, control_}};
  auto prepare = [&] {
    restore_table();
    ASSERT_TRUE(mark_deleted(dbf, 3) && mark_deleted(dbf, 7));
  };
  std::vector<std::string> live;
  for (int i = 1; i <= kRecords; i++)
    if (i != 3 && i != 7) live.push_back(name_of(i));
  auto names = [&](const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(r.name);
    return out;
  };
  auto expect_packed = [&](const std::string& trace) {
    SCOPED_TRACE(trace);
    const std::vector<Row> rows = rows_by_python(script_, dbf);
    EXPECT_EQ(names(rows), live);
    for (const Row& r : rows) EXPECT_FALSE(r.deleted) << r.recno;
    EXPECT_TRUE(marks_production(dbf));
    EXPECT_FALSE(marked_for_rebuild(server_->path("data/people.cdx")));
    expect_files_consistent(trace, false, live.size());
  };
  auto no_temporary_files = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(server_->path("data")))
      EXPECT_NE(entry.path().filename().string().rfind("temp", 0), 0u) << entry.path();
  };
  const int ops = FAULT_OP_WRITE | FAULT_OP_SYNC | FAULT_OP_TRUNCATE | FAULT_OP_RENAME;
  for (const char* file : {".tmp", ".dbf", ".cdx"}) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    file_fault_ops(file, ops, 0, FAULT_COUNT);
    ASSERT_EQ(run_program({VEXAPACK_FAULTS_PATH, dbf}, env), 0) << "vexapack without faults";
    const int64_t count = file_fault_op_count();
    file_fault_ops_off();
    ASSERT_NO_FATAL_FAILURE(expect_packed(std::string("no faults on ") + file));
    ASSERT_GT(count, 0) << "vexapack made no operation on " << file;
    for (const int action : {FAULT_EIO, FAULT_ENOSPC, FAULT_KILL}) {
      for (int64_t n = 1; n <= count; n++) {
        const std::string trace = std::string("PACK, ") + file + " operation " +
                                  std::to_string(n) + " of " + std::to_string(count) +
                                  (action == FAULT_KILL    ? " killed"
                                   : action == FAULT_EIO   ? " EIO"
                                                           : " ENOSPC");
        SCOPED_TRACE(trace);
        ASSERT_NO_FATAL_FAILURE(prepare());
        file_fault_ops(file, ops, n, action);
        const int status = run_program({VEXAPACK_FAULTS_PATH, dbf}, env);
        const bool met = file_fault_op_done();
        file_fault_ops_off();
        if (!met) continue;
        if (action == FAULT_KILL)
          EXPECT_EQ(status, 128 + SIGKILL);
        else
          EXPECT_EQ(status, 1) << "a pack whose write failed reports success";
        // The old table or the packed one, whole.
        const std::vector<Row> rows = rows_by_python(script_, dbf);
        const bool packed = rows.size() == live.size();
        if (packed) {
          EXPECT_EQ(names(rows), live);
        } else {
          ASSERT_EQ(rows.size(), (size_t)kRecords) << "neither the old table nor the packed one";
          for (const Row& r : rows) EXPECT_EQ(r.deleted, r.recno == 3 || r.recno == 7) << r.recno;
        }
        // An index the header marks fits the records.
        const bool marked = marks_production(dbf);
        if (marked) expect_files_consistent(trace, false, rows.size());
        expect_record_free(1, trace);
        // A failed run takes its temporary files away itself.
        if (action != FAULT_KILL) no_temporary_files();
        // What a run stopped in between left (the packed records, an index the header does
        // not mark yet, a killed run's files) the next run of the shipped vexapack finishes.
        if (marked && action != FAULT_KILL) continue;
        ASSERT_TRUE(harness::wait_until(
            [&] { return attachments(server_->key()) <= baseline_; }, 15000));
        EXPECT_EQ(run_program({VEXAPACK_PATH, dbf}, {}), 0) << "the shipped vexapack";
        expect_packed(trace + ", packed again");
        no_temporary_files();
      }
    }
  }
}

// One connection locks record after record: it gets its share of the row and then the
// lock-table code; another connection still locks a free record, and is refused one the
// first holds with the code of a real conflict. Both ask at once, over several rounds.
TEST_F(WriteFaults, OneConnectionTakesOnlyItsShareOfTheLockRow) {
  RawClient a, b;
  ASSERT_NO_FATAL_FAILURE(open_table(a));
  ASSERT_NO_FATAL_FAILURE(open_table(b));
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    int granted = 0;
    Reply refused;
    for (int32_t r = 1; r <= 300; r++) {
      refused = a.request(CMD_LOCK, 1, r);
      ASSERT_TRUE(refused.ok);
      if (refused.h.Command != 0) break;
      granted++;
    }
    EXPECT_LT(granted, 300) << "one connection took the whole row";
    EXPECT_GT(granted, 200);
    EXPECT_EQ(refused.h.Command, -1);
    EXPECT_EQ(refused.h.Parm1, ERR_LOCK_TABLE_FULL);
    // Sent together: B's LOCK of a free record and A's LOCK of one more.
    ASSERT_TRUE(b.request(CMD_LOCK, 1, 299, 0, "", "", false).ok);
    ASSERT_TRUE(a.request(CMD_LOCK, 1, 298, 0, "", "", false).ok);
    const Reply free_one = b.receive(30000);
    const Reply more = a.receive(30000);
    EXPECT_EQ(free_one.h.Command, 0) << "a free record is refused: " << free_one.h.Parm1;
    EXPECT_EQ(more.h.Parm1, ERR_LOCK_TABLE_FULL);
    const Reply held = b.request(CMD_LOCK, 1, 7);
    EXPECT_EQ(held.h.Command, -1);
    EXPECT_EQ(held.h.Parm1, ERR_LOCK) << "a record the other holds";
    ASSERT_TRUE(a.request(CMD_UNLOCK, 1, 0, 0, "", "", false).ok);
    ASSERT_TRUE(b.request(CMD_UNLOCK, 1, 0, 0, "", "", false).ok);
    ASSERT_TRUE(a.sync() && b.sync());
  }
}

// A level of 300 UPDATEs of one table: the writes past what the row can give the level
// are refused with the lock-table code, and the COMMIT of the rest goes through.
TEST_F(WriteFaults, ALevelTakesNoMoreLockEntriesThanItsCommitCanUse) {
  RawClient c, other;
  ASSERT_NO_FATAL_FAILURE(open_table(c));
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(c.request(CMD_APPEND, 1, 0, 0, "", person_record("p" + std::to_string(i), 1))
                  .h.Command,
              0);
  ASSERT_GT(c.request(CMD_BEGIN, 0).h.Command, 0);
  int accepted = 0;
  for (int32_t r = 1; r <= 300; r++) {
    const Reply u = c.request(CMD_UPDATE, 1, r, 0, "", person_record("level", r % 1000));
    ASSERT_TRUE(u.ok);
    if (u.h.Command == 0) {
      accepted++;
      continue;
    }
    EXPECT_EQ(u.h.Parm1, ERR_LOCK_TABLE_FULL) << "record " << r;
  }
  EXPECT_LT(accepted, 300);
  EXPECT_GT(accepted, 200);
  const Reply done = c.request(CMD_COMMIT, 0);
  ASSERT_TRUE(done.ok);
  EXPECT_EQ(done.h.Command, 0) << "COMMIT answers " << done.h.Parm1;
  ASSERT_NO_FATAL_FAILURE(open_table(other));
  EXPECT_TRUE(record_is(other, 1, person_record("level", 1)));
  EXPECT_TRUE(record_is(other, accepted, person_record("level", accepted)));
  EXPECT_FALSE(record_is(other, accepted + 1, person_record("level", accepted + 1)));
  // Nothing of the level's locks stays: the other connection updates every record.
  EXPECT_EQ(other.request(CMD_UPDATE, 1, 1, 0, "", person_record("free", 1)).h.Command, 0);
}

}  // namespace
