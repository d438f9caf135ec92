// A full disk during writes, made by the file layer's full-disk seam in the server's
// processes (test builds only), so it runs on any machine. Appends with their keys and
// memo writes: the disk fills after 0, 1, 2 ... of the calls that take new space, over a
// series of writes until one meets it; that write fails with -125 (disk full) and a log line naming
// the table and the system's error, the table keeps what it had (record count, memo,
// every tag equal to an independent sort of the records), and once space returns the same
// write goes through. Key updates on a full disk go through in space set aside or fail
// whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/file_fault.h"
#include "tts_fixture.h"

using namespace vexatest;

namespace {

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Every tag of the table walked with the engine, compared with a sort of the records
// made here: NAME by its bytes, AGE by its value, equal keys in record order.
bool tags_match_sorted_records(const std::string& path, std::string* why) {
  const std::vector<std::string> images = table_images(path);
  auto order_by = [&](auto less) {
    std::vector<int32_t> order(images.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = (int32_t)i + 1;
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
      return less(images[(size_t)a - 1], images[(size_t)b - 1]);
    });
    return order;
  };
  const auto by_name = order_by(
      [](const std::string& a, const std::string& b) { return a.compare(1, 20, b, 1, 20) < 0; });
  const auto by_age = order_by([](const std::string& a, const std::string& b) {
    return std::atoi(a.substr(21, 3).c_str()) < std::atoi(b.substr(21, 3).c_str());
  });
  EngineSettings s;
  settings_init(&s);
  install_test_index_hooks();
  Table* t = table_open(&s, path.c_str());
  if (!t) return settings_release(&s), *why = "cannot open", false;
  bool ok = true;
  for (const auto& [tag, expected] :
       {std::make_pair("NAME", by_name), std::make_pair("AGE", by_age)}) {
    table_set_tag(t, table_find_tag(t, tag));
    std::vector<int32_t> walked;
    for (int rc = table_top(t); rc == 0 && !table_at_end(t) && walked.size() <= images.size();
         rc = table_skip(t, 1))
      walked.push_back(table_recno(t));
    if (engine_get_error(&s) < 0 || walked != expected) {
      ok = false;
      *why = std::string("tag ") + tag + " differs from a sort of the records (error " +
             std::to_string(engine_get_error(&s)) + ", " + std::to_string(walked.size()) + " of " +
             std::to_string(expected.size()) + " keys)";
      engine_set_error(&s, 0);
    }
  }
  table_close(t);
  settings_release(&s);
  return ok;
}

class InjectedDiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!file_fault_available()) GTEST_SKIP() << "this build has no full-disk seam";
    char name[] = "/tmp/vexafaultsXXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    control_ = name;
    server_ =
        std::make_unique<TtsHome>("alias = people data/people.dbf\n",
                                  std::map<std::string, std::string>{{FILE_FAULT_ENV, control_}});
    ASSERT_EQ(0, file_fault_create(control_.c_str()));
    std::vector<Person> rows;
    for (int i = 0; i < 150; i++)
      rows.push_back(
          {std::string("N").append(std::to_string((i * 37) % 151)) + "R" + std::to_string(i),
           i % 100});
    ASSERT_TRUE(make_people(server_->path("data/people.dbf"), rows));
    ASSERT_TRUE(server_->start());
    ASSERT_NO_FATAL_FAILURE(log_in(c_, *server_));
    ASSERT_EQ(c_.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  }
  void TearDown() override {
    file_fault_disarm();
    c_.close_socket();
    server_.reset();
    if (!control_.empty()) unlink(control_.c_str());
  }
  int32_t count() { return c_.request(CMD_RECORD_COUNT, 1).h.Parm2; }
  std::string dbf() const { return server_->path("data/people.dbf"); }

  // Runs `write` with the disk filling after 0, 1, 2 ... allocating calls until it needs
  // no more; `check_kept` looks at the table after each failure. With `until_full` each
  // allowance is tried on write after write until one meets the full disk (for writes
  // that take new space only now and then), up to `rounds` allowances.
  void sweep(const char* what, const std::function<Reply(int round)>& write,
             const std::function<void(int round)>& check_kept, bool until_full = false,
             int rounds = 64) {
    int failed_rounds = 0;
    int round = 0;
    for (int allowance = 0; allowance < rounds; allowance++, round++) {
      SCOPED_TRACE(::testing::Message()
                   << what << ", disk full after " << allowance << " allocations");
      const int64_t failures_before = file_fault_failures();
      const int lines_before = count_of(server_->log_text(), "No space left on device");
      file_fault_arm(allowance);
      Reply r = write(round);
      for (int more = 0; until_full && more < 400 && r.ok && r.h.Command == 0 &&
                         file_fault_failures() == failures_before;
           more++)
        r = write(++round);
      file_fault_disarm();
      ASSERT_TRUE(r.ok);
      if (file_fault_failures() == failures_before) {
        EXPECT_EQ(r.h.Command, 0) << r.h.Parm1;
        EXPECT_GT(failed_rounds, 0) << "the write never met the full disk";
        return;
      }
      failed_rounds++;
      EXPECT_EQ(r.h.Command, -1);
      EXPECT_EQ(r.h.Parm1, ERR_DISK_FULL);
      EXPECT_TRUE(harness::wait_until(
          [&] { return count_of(server_->log_text(), "No space left on device") > lines_before; },
          5000))
          << "no log line for the failed write";
      EXPECT_NE(server_->log_text().find("people"), std::string::npos);
      check_kept(round);
      std::string why;
      ASSERT_TRUE(tags_match_sorted_records(dbf(), &why)) << why;
      // Space returns: the same write goes through.
      Reply again = write(round);
      ASSERT_EQ(again.h.Command, 0) << "after space returned: " << again.h.Parm1;
      ASSERT_TRUE(tags_match_sorted_records(dbf(), &why)) << why;
    }
    if (!until_full)
      ADD_FAILURE() << what << " still meets the full disk after " << rounds << " allocations";
  }

  std::unique_ptr<TtsHome> server_;
  std::string control_;
  RawClient c_;
};

TEST_F(InjectedDiskFull, AppendWithKeysFailsWholeAndWorksWhenSpaceReturns) {
  int32_t before = 0;
  sweep(
      "append",
      [&](int round) {
        before = count();
        // Names all over the NAME tag, so that the keys split leaves in many places.
        return c_.request(
            CMD_APPEND, 1, 0, 0, "",
            person_record(std::string("N").append(std::to_string((round * 53) % 151)) + "A" +
                              std::to_string(round),
                          round));
      },
      [&](int) { EXPECT_EQ(count(), before) << "a failed append left its record"; }, true, 8);
}

TEST_F(InjectedDiskFull, MemoWriteFailsWholeAndWorksWhenSpaceReturns) {
  ASSERT_EQ(c_.request(CMD_SETMEMO, 1, 5, 0, "NOTES", std::string(700, 'o')).h.Command, 0);
  std::string current;
  std::string written;
  sweep(
      "memo",
      [&](int round) {
        current = c_.request(CMD_GETMEMO, 1, 5, 0, "NOTES").data;
        written = std::string(3000 + round * 700, (char)('a' + round % 26));
        Reply r = c_.request(CMD_SETMEMO, 1, 5, 0, "NOTES", written);
        return r;
      },
      [&](int) {
        EXPECT_EQ(c_.request(CMD_GETMEMO, 1, 5, 0, "NOTES").data, current)
            << "a failed memo write changed the memo";
      },
      true, 6);
  EXPECT_EQ(c_.request(CMD_GETMEMO, 1, 5, 0, "NOTES").data, written);
}

// The engine sets index space aside ahead of need, so a key update seldom takes new space:
// with the disk full from the start, every update either goes through in the space set
// aside or fails whole with -125; the tags stay equal to a sort of the records throughout.
TEST_F(InjectedDiskFull, KeyUpdatesOnAFullDiskGoThroughOrFailWhole) {
  for (int i = 0; i < 120; i++)
    ASSERT_EQ(
        c_.request(CMD_APPEND, 1, 0, 0, "",
                   person_record(std::string("M").append(std::to_string(i * 7 % 120)) + "F", i))
            .h.Command,
        0);
  file_fault_arm(0);
  int refused = 0;
  for (int round = 0; round < 40; round++) {
    const int32_t r = 10 + round;
    const std::string before = c_.request(CMD_GOTO, 1, r).data;
    const std::string after = person_record(
        std::string("M").append(std::to_string(round * 11 % 120)) + "G" + std::to_string(round),
        round);
    Reply u = c_.request(CMD_UPDATE, 1, r, 0, "", after);
    ASSERT_TRUE(u.ok);
    if (u.h.Command == 0) {
      EXPECT_EQ(c_.request(CMD_GOTO, 1, r).data, after);
    } else {
      refused++;
      EXPECT_EQ(u.h.Parm1, ERR_DISK_FULL);
      EXPECT_EQ(c_.request(CMD_GOTO, 1, r).data, before) << "a failed update changed the record";
    }
  }
  std::string why;
  EXPECT_TRUE(tags_match_sorted_records(dbf(), &why))
      << why << " (" << refused << " updates refused)";
  file_fault_disarm();
  for (int round = 0; round < 10; round++)
    ASSERT_EQ(c_.request(CMD_UPDATE, 1, 60 + round, 0, "",
                         person_record(std::string("AFTER").append(std::to_string(round)), round))
                  .h.Command,
              0);
  EXPECT_TRUE(tags_match_sorted_records(dbf(), &why)) << why;
}

}  // namespace
