#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>

#include "engine/file.h"
#include "engine/lock.h"
#include "engine_test_util.h"

namespace {

class Files : public EngineTest {
 protected:
  // A handle opened without a copy of its name points at the caller's text,
  // which must live as long as the handle (errors name the file).
  const char* kept_path(const std::string& name) { return kept_.emplace_back(path(name)).c_str(); }
  std::deque<std::string> kept_;
};

TEST(FileNames, SetExtension) {
  struct Case {
    const char* path;
    const char* ext;
    int force;
    const char* expected;
  } cases[] = {
      {"data/orders", "DBF", 0, "data/orders.dbf"},
      {"data/orders.old", "dbf", 0, "data/orders.old"},
      {"data/orders.old", ".dbf", 1, "data/orders.dbf"},
      {"my.dir/orders", "dbf", 0, "my.dir/orders.dbf"},
      {"orders   ", "dbf", 0, "orders.dbf"},
      {".profile", "dbf", 1, ".dbf"},
  };
  for (const auto& c : cases) {
    char path[64];
    std::strcpy(path, c.path);
    EXPECT_EQ(file_set_extension(path, sizeof path, c.ext, c.force), 0);
    EXPECT_STREQ(path, c.expected) << c.path;
  }
}

TEST(FileNames, TooLongFailsInsteadOfCutting) {
  char path[12] = "abcdefghij";
  EXPECT_EQ(file_set_extension(path, sizeof path, "dbf", 0), -1);
  EXPECT_STREQ(path, "abcdefghij");
  char out[4];
  EXPECT_EQ(file_name_part(out, sizeof out, "/x/abcdef.dbf", 0, 0), -1);
}

TEST(FileNames, NamePartAndLowerCaseOnlyTheName) {
  char out[64];
  file_name_part(out, sizeof out, "/usr/db/Cust.dbf", 0, 0);
  EXPECT_STREQ(out, "Cust");
  file_name_part(out, sizeof out, "/usr/db/Cust.dbf", 1, 0);
  EXPECT_STREQ(out, "/usr/db/Cust");
  file_name_part(out, sizeof out, "/usr/my.db/Cust", 0, 1);
  EXPECT_STREQ(out, "Cust");
  file_name_part(out, sizeof out, "", 0, 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(file_name_lower(out, sizeof out, "/Data/Sub/Orders.DBF"), 0);
  EXPECT_STREQ(out, "/Data/Sub/orders.dbf");
}

TEST_F(Files, CreateLowerCasesTheNameOnlyAndOpenKeepsCase) {
  std::filesystem::create_directory(path("Upper"));
  DiskFile f;
  ASSERT_EQ(file_create(&f, &s_, path("Upper/Orders.DBF").c_str(), 1), 0);
  EXPECT_STREQ(f.name, path("Upper/orders.dbf").c_str());
  EXPECT_EQ(file_close(&f), 0);
  EXPECT_TRUE(std::filesystem::exists(path("Upper/orders.dbf")));
  s_.report_open = 0;
  EXPECT_EQ(file_open(&f, &s_, path("Upper/Orders.DBF").c_str(), 0), ENG_OPEN_QUIET);
  EXPECT_EQ(engine_get_error(&s_), ENG_OPEN_QUIET);
  s_.report_open = 1;
  EXPECT_EQ(file_open(&f, &s_, path("Upper/orders.dbf").c_str(), 0), 0);
  file_close(&f);
}

TEST_F(Files, SafetyRefusesExistingFile) {
  DiskFile f;
  ASSERT_EQ(file_create(&f, &s_, path("a").c_str(), 0), 0);
  file_close(&f);
  s_.report_create = 0;
  EXPECT_EQ(file_create(&f, &s_, path("a").c_str(), 0), ENG_CREATE_QUIET);
  s_.report_create = 1;
  EXPECT_EQ(file_create(&f, &s_, path("a").c_str(), 0), ERR_CREATE);
  engine_set_error(&s_, 0);
  s_.safety = 0;
  EXPECT_EQ(file_create(&f, &s_, path("a").c_str(), 0), 0);
  file_close(&f);
}

TEST_F(Files, PathTooLongIsAnError) {
  const std::string long_path = path(std::string(2000, 'x'));
  DiskFile f;
  EXPECT_EQ(file_open(&f, &s_, long_path.c_str(), 0), ERR_OPEN);
  engine_set_error(&s_, 0);
  EXPECT_EQ(file_create(&f, &s_, long_path.c_str(), 0), ERR_CREATE);
}

TEST_F(Files, ShrinkTruncatesInPlaceKeepingInodeAndLocks) {
  DiskFile f;
  ASSERT_EQ(file_create(&f, &s_, path("big.dbf").c_str(), 1), 0);
  std::string bytes(10000, 'q');
  ASSERT_EQ(file_write(&f, 0, bytes.data(), bytes.size()), 0);
  struct stat before {};
  ASSERT_EQ(fstat(f.fd, &before), 0);
  ASSERT_EQ(file_lock(&f, LOCK_APPEND_OFFSET, 1), 0);
  ASSERT_EQ(file_set_length(&f, 1000), 0);
  struct stat after {};
  ASSERT_EQ(stat(path("big.dbf").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, 1000);
  EXPECT_FALSE(std::filesystem::exists(path("big.tmp")));
  // The lock survived: another process still sees it.
  EXPECT_TRUE(lock_seen_by_other_process(path("big.dbf"), LOCK_APPEND_OFFSET, 1));
  ASSERT_EQ(file_set_length(&f, 1500), 0);
  std::string grown(1500, '\1');
  ASSERT_EQ(file_read(&f, 0, grown.data(), grown.size()), 0);
  EXPECT_EQ(grown.substr(0, 1000), std::string(1000, 'q'));
  EXPECT_EQ(grown.substr(1000), std::string(500, '\0'));
  file_close(&f);
}

// Fills the file system under `dir` to the last byte with one file.
void fill_disk(const std::string& dir, const std::string& name) {
  const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (::write(fd, chunk.data(), 1) > 0) {
  }
  ::close(fd);
}

TEST_F(Files, SpaceSetAsideAheadIsThereWhenTheDiskFillsAndGoesWithACut) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace (needs CAP_SYS_ADMIN)";
  const std::string small = path("small");
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs";
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{small};
  DiskFile f;
  ASSERT_EQ(file_create(&f, &s_, (small + "/t.dat").c_str(), 1), 0);
  const std::string bytes(1000, 'q');
  ASSERT_EQ(file_write(&f, 0, bytes.data(), bytes.size()), 0);
  ASSERT_EQ(file_reserve(&f, 1000, 100), 0);
  ASSERT_NO_FATAL_FAILURE(fill_disk(small, "filler1"));
  // Inside the stretch set aside with the first call the space really is there.
  EXPECT_EQ(file_reserve(&f, 1100, 8000), 0);
  const std::string more(9000, 'm');
  EXPECT_EQ(file_write(&f, 1000, more.data(), more.size()), 0);
  // Past it the full disk is reported before anything is written.
  EXPECT_NE(file_reserve(&f, 1 << 20, 4096), 0);
  EXPECT_EQ(engine_get_error(&s_), ERR_WRITE);
  engine_set_error(&s_, 0);
  // Cutting the file gives its blocks back; what was set aside is not taken for granted after.
  ASSERT_EQ(file_set_length(&f, 0), 0);
  ASSERT_NO_FATAL_FAILURE(fill_disk(small, "filler2"));
  EXPECT_NE(file_reserve(&f, 0, 4096), 0);
  EXPECT_EQ(engine_get_error(&s_), ERR_WRITE);
  engine_set_error(&s_, 0);
  file_close(&f);
}

TEST_F(Files, HeldAppendsAreOnDiskBeforeAnyOtherOperationSeesTheFile) {
  // After two held appends (the second overwrites the first one's last byte, as a
  // record overwrites the end-of-file byte), each operation finds the bytes written.
  struct Case {
    const char* operation;
    void (*run)(DiskFile* f);
  } cases[] = {
      {"read",
       [](DiskFile* f) {
         char b[4];
         ASSERT_EQ(file_read(f, 0, b, sizeof b), 0);
       }},
      {"length", [](DiskFile* f) { ASSERT_EQ(file_length(f), 9); }},
      {"write elsewhere", [](DiskFile* f) { ASSERT_EQ(file_write(f, 100, "z", 1), 0); }},
      {"append with a gap", [](DiskFile* f) { ASSERT_EQ(file_append(f, 50, "g", 1), 0); }},
      {"flush", [](DiskFile* f) { ASSERT_EQ(file_flush(f, 0), 0); }},
      {"commit", [](DiskFile* f) { ASSERT_EQ(file_commit(f), 0); }},
      {"cut", [](DiskFile* f) { ASSERT_EQ(file_set_length(f, 9), 0); }},
      {"close", [](DiskFile* f) { ASSERT_EQ(file_close(f), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const std::string name = path(std::string("held_") + std::to_string(&c - cases));
    DiskFile f;
    ASSERT_EQ(file_create(&f, &s_, name.c_str(), 1), 0);
    ASSERT_EQ(file_hold_appends(&f, 64), 0);
    ASSERT_EQ(file_append(&f, 0, "abcd\x1a", 5), 0);
    ASSERT_EQ(file_append(&f, 4, "efgh\x1a", 5), 0);
    EXPECT_EQ(read_file(name), "");  // held so far
    c.run(&f);
    EXPECT_EQ(read_file(name).substr(0, 9), "abcdefgh\x1a");
    if (file_is_open(&f)) {
      ASSERT_EQ(file_close(&f), 0);
    }
  }
}

TEST_F(Files, HeldAppendsPastTheBufferAreWrittenInOrder) {
  DiskFile f;
  ASSERT_EQ(file_create(&f, &s_, path("run").c_str(), 1), 0);
  ASSERT_EQ(file_hold_appends(&f, 16), 0);
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string record = std::string(1, static_cast<char>('a' + i % 26)) + "123456";
    ASSERT_EQ(file_append(&f, static_cast<int64_t>(expected.size()), record.data(), record.size()),
              0);
    expected += record;
  }
  ASSERT_EQ(file_append(&f, static_cast<int64_t>(expected.size()), std::string(40, 'L').data(), 40),
            0);
  expected += std::string(40, 'L');
  ASSERT_EQ(file_close(&f), 0);
  EXPECT_EQ(read_file(path("run")), expected);
}

// A file that was not written since its last sync costs no sync: the commit path syncs
// only the files a transaction changed.
TEST_F(Files, SyncOfWrittenFileOnlyWhenItChanged) {
  DiskFile f;
  ASSERT_EQ(file_create(&f, &s_, kept_path("sync.dbf"), 0), 0);
  struct Step {
    const char* what;
    int (*act)(DiskFile*);
    int expected;
  } steps[] = {
      {"fresh file, nothing written", nullptr, 0},
      {"after a write", [](DiskFile* d) { return file_write(d, 0, "abc", 3); }, 1},
      {"written nothing since", nullptr, 0},
      {"after a change of length", [](DiskFile* d) { return file_set_length(d, 100); }, 1},
      {"after a forced commit",
       [](DiskFile* d) { return file_write(d, 0, "x", 1) != 0 ? -1 : file_commit(d); }, 0},
      {"after a held append (written, then synced)",
       [](DiskFile* d) {
         return file_hold_appends(d, 64) != 0 ? -1 : file_append(d, 100, "held", 4);
       },
       1},
  };
  for (const Step& step : steps) {
    if (step.act) {
      ASSERT_EQ(step.act(&f), 0) << step.what;
    }
    EXPECT_EQ(file_sync_written(&f), step.expected) << step.what;
  }
  EXPECT_EQ(read_file(path("sync.dbf")).substr(100), "held") << "the held append reached the file";
  file_close(&f);
}

// A file held alone is read through a mapping of it: every read finds what the writes,
// cuts and growth past the mapped stretch left, and nothing past the file's end.
TEST_F(Files, FileHeldAloneReadsThroughItsMappingWhatWritesAndCutsLeft) {
  s_.exclusive = 1;
  DiskFile f;
  ASSERT_EQ(file_create(&f, &s_, kept_path("mapped"), 0), 0);
  char buffer[16] = {};
  ASSERT_EQ(file_write(&f, 0, "hello world", 11), 0);
  ASSERT_EQ(file_read(&f, 6, buffer, 5), 0);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_NE(f.map_base, nullptr);               // served by the mapping
  ASSERT_EQ(file_write(&f, 6, "there", 5), 0);  // a write shows at once
  ASSERT_EQ(file_read(&f, 6, buffer, 5), 0);
  EXPECT_EQ(std::string(buffer, 5), "there");
  const int64_t far = int64_t{3} << 20;  // past the first mapped stretch
  ASSERT_EQ(file_write(&f, far, "tail", 4), 0);
  ASSERT_EQ(file_read(&f, far, buffer, 4), 0);
  EXPECT_EQ(std::string(buffer, 4), "tail");
  EXPECT_EQ(file_read_some(&f, far + 2, buffer, sizeof buffer), 2u);  // up to the end only
  ASSERT_EQ(file_set_length(&f, 8), 0);
  EXPECT_EQ(file_read_some(&f, 0, buffer, sizeof buffer), 8u);
  EXPECT_EQ(std::string(buffer, 8), "hello th");
  EXPECT_EQ(file_read_some(&f, far, buffer, 4), 0u);  // cut off: nothing is read there
  EXPECT_EQ(file_read(&f, far, buffer, 4), ERR_READ);
  engine_set_error(&s_, 0);
  ASSERT_EQ(file_write(&f, 8, "ere", 3), 0);
  ASSERT_EQ(file_read(&f, 0, buffer, 11), 0);
  EXPECT_EQ(std::string(buffer, 11), "hello there");
  EXPECT_EQ(file_close(&f), 0);
  s_.exclusive = 0;
}

// Someone cuts a file that this process holds alone (and reads through its mapping): the
// next read fails as a short file does instead of the process dying of SIGBUS, and reads
// go on once the bytes are back.
TEST_F(Files, FileHeldAloneCutByAnotherGivesAnErrorNotACrash) {
  s_.exclusive = 1;
  DiskFile f;
  ASSERT_EQ(file_create(&f, &s_, kept_path("cut"), 0), 0);
  const std::string page(8192, 'p');
  ASSERT_EQ(file_write(&f, 0, page.data(), page.size()), 0);
  char buffer[8] = {};
  ASSERT_EQ(file_read(&f, 4096, buffer, sizeof buffer), 0);
  ASSERT_NE(f.map_base, nullptr);
  ASSERT_EQ(truncate(kept_path("cut"), 0), 0);
  EXPECT_EQ(file_read(&f, 4096, buffer, sizeof buffer), ERR_READ);
  engine_set_error(&s_, 0);
  ASSERT_EQ(file_write(&f, 0, page.data(), page.size()), 0);
  ASSERT_EQ(file_read(&f, 4096, buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(8, 'p'));
  EXPECT_EQ(file_close(&f), 0);
  s_.exclusive = 0;
}

// A write that lies wholly inside a file held alone is a copy into its writable mapping:
// another descriptor of the file sees it at once, the handle is marked for its next sync,
// and a write that grows the file still goes to the system (the mapping follows it).
TEST_F(Files, FileHeldAloneIsWrittenThroughItsMappingInsideItsLength) {
  s_.exclusive = 1;
  DiskFile f;
  ASSERT_EQ(file_create(&f, &s_, kept_path("mapwrite"), 0), 0);
  const std::string page(8192, 'a');
  ASSERT_EQ(file_write(&f, 0, page.data(), page.size()), 0);
  ASSERT_EQ(file_sync_written(&f), 1);
  char buffer[8] = {};
  ASSERT_EQ(file_read(&f, 0, buffer, 1), 0);  // maps the file
  ASSERT_NE(f.map_base, nullptr);
  ASSERT_EQ(file_write(&f, 4094, "inside", 6), 0);  // across a page boundary
  EXPECT_NE(f.map_base, nullptr);
  EXPECT_EQ(read_file(kept_path("mapwrite")).substr(4092, 10), "aainsideaa");
  EXPECT_EQ(file_sync_written(&f), 1) << "a write through the mapping is synced like any other";
  EXPECT_EQ(file_sync_written(&f), 0);
  ASSERT_EQ(file_write(&f, 8190, "grows", 5), 0);  // past the end: a system write
  EXPECT_EQ(file_length(&f), 8195);
  ASSERT_EQ(file_write(&f, 8191, "ROW", 3), 0);
  ASSERT_EQ(file_read(&f, 8188, buffer, 7), 0);
  EXPECT_EQ(std::string(buffer, 7), "aagROWs");
  EXPECT_EQ(file_close(&f), 0);
  EXPECT_EQ(read_file(kept_path("mapwrite")).substr(8188), "aagROWs");
  s_.exclusive = 0;
}

// Someone cuts a file that this process holds alone and writes through its mapping: the
// write that faults is done again by the system (the bytes reach the file, the process
// lives), and the file is never written through a mapping again.
TEST_F(Files, WriteThroughTheMappingOfAFileCutByAnotherIsWrittenBySystemInstead) {
  s_.exclusive = 1;
  DiskFile f;
  ASSERT_EQ(file_create(&f, &s_, kept_path("cutwrite"), 0), 0);
  const std::string page(8192, 'p');
  ASSERT_EQ(file_write(&f, 0, page.data(), page.size()), 0);
  char buffer[8] = {};
  ASSERT_EQ(file_read(&f, 4096, buffer, sizeof buffer), 0);
  ASSERT_NE(f.map_base, nullptr);
  ASSERT_EQ(truncate(kept_path("cutwrite"), 0), 0);
  ASSERT_EQ(file_write(&f, 4096, "written", 7), 0);
  EXPECT_EQ(f.map_base, nullptr);
  EXPECT_EQ(f.map_refused, 1);
  const std::string now = read_file(kept_path("cutwrite"));
  ASSERT_EQ(now.size(), 4096u + 7);
  EXPECT_EQ(now.substr(4096), "written");
  EXPECT_EQ(now.substr(0, 4096), std::string(4096, '\0'));
  EXPECT_EQ(file_close(&f), 0);
  s_.exclusive = 0;
}

TEST_F(Files, ReadOnlyRefusesWrites) {
  DiskFile f;
  ASSERT_EQ(file_create(&f, &s_, kept_path("ro"), 0), 0);
  file_close(&f);
  s_.read_only = 1;
  ASSERT_EQ(file_open(&f, &s_, kept_path("ro"), 0), 0);
  EXPECT_EQ(file_write(&f, 0, "x", 1), ERR_PARAMETER);
  engine_set_error(&s_, 0);
  EXPECT_EQ(file_set_length(&f, 0), -1);
  EXPECT_EQ(engine_get_error(&s_), ERR_PARAMETER);
  engine_set_error(&s_, 0);
  file_close(&f);
}

TEST_F(Files, ShortReadIsAnErrorAndReadSomeIsNot) {
  DiskFile f;
  ASSERT_EQ(file_create(&f, &s_, kept_path("r"), 0), 0);
  ASSERT_EQ(file_write(&f, 0, "hello", 5), 0);
  char buffer[16];
  EXPECT_EQ(file_read_some(&f, 2, buffer, sizeof buffer), 3u);
  EXPECT_EQ(file_read(&f, 2, buffer, 4), ERR_READ);
  engine_set_error(&s_, 0);
  EXPECT_EQ(file_length(&f), 5);
  file_close(&f);
}

TEST_F(Files, TemporaryFilesArePrivateUniqueAndRemoved) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  DiskFile a, b;
  char name_a[ENG_PATH_MAX], name_b[ENG_PATH_MAX];
  ASSERT_EQ(temp_file_create(&a, &s_, name_a, 1), 0);
  ASSERT_EQ(temp_file_create(&b, &s_, name_b, 1), 0);
  EXPECT_STRNE(name_a, name_b);
  EXPECT_NE(std::string(name_a).find("_" + std::to_string(getpid()) + ".tmp"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(name_a, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s_.exclusive, 0);  // switches restored
  EXPECT_EQ(s_.report_create, 1);
  file_close(&a);
  file_close(&b);
  EXPECT_FALSE(std::filesystem::exists(name_a));
  EXPECT_FALSE(std::filesystem::exists(name_b));
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(Files, SequentialBufferSizesAreClampedNotMasked) {
  EXPECT_EQ(seq_buffer_size(65536), 64512);
  EXPECT_EQ(seq_buffer_size(100), 1024);
  EXPECT_EQ(seq_buffer_size(4096), 4096);
  EXPECT_EQ(seq_buffer_size(5000), 4096);
}

TEST_F(Files, SequentialWriterAndReaderRoundTrip) {
  DiskFile f;
  ASSERT_EQ(file_create(&f, &s_, kept_path("seq"), 0), 0);
  std::vector<char> buffer(4096);
  SeqWriter w;
  seq_writer_init(&w, &f, 100, buffer.data(), 4096);
  std::string data;
  for (int i = 0; i < 3000; i++) data += static_cast<char>('a' + i % 23);
  ASSERT_EQ(seq_write(&w, data.data(), data.size()), 0);
  ASSERT_EQ(seq_write_fill(&w, 1300, 'z'), 0);
  ASSERT_EQ(seq_writer_flush(&w), 0);
  EXPECT_EQ(file_length(&f), 100 + 3000 + 1300);
  SeqReader r;
  seq_reader_init(&r, &f, 100, buffer.data(), 1024);
  std::string back(3000, '\0');
  ASSERT_EQ(seq_read(&r, back.data(), back.size()), 0);
  EXPECT_EQ(back, data);
  char tail[2000];
  EXPECT_EQ(seq_read_some(&r, tail, sizeof tail), 1300u);
  EXPECT_EQ(seq_read(&r, tail, 1), ERR_READ);
  engine_set_error(&s_, 0);
  file_close(&f);
}

TEST(FileWait, WaitNextSecondReturnsAfterTheSecondTicks) {
  const time_t before = time(nullptr);
  wait_next_second();
  EXPECT_GT(time(nullptr), before);
}

TEST_F(Files, UnlockableRangeIsAFailureNotAGrant) {
  DiskFile f;
  ASSERT_EQ(file_create(&f, &s_, kept_path("inval"), 0), 0);
  EXPECT_EQ(file_lock(&f, -5, 1), ERR_LOCK);  // the system answers EINVAL
  EXPECT_EQ(engine_set_error(&s_, 0), ERR_LOCK);
  file_close(&f);
}

}  // namespace
