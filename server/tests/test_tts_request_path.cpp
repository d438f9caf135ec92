// The transaction path of a worker in system calls: what BEGIN, a write journalled inside
// the transaction, and COMMIT each cost, with use_fsync off and on, so that a call that
// creeps back onto the path (a look at a file's length, a second read of a record, a
// process id asked again) fails here. Counted with strace on the worker; skipped when
// strace is missing or may not attach. And since appends find the log's end in the
// status segment instead of asking the file: a log that many connections write at once
// stays whole, record after record, up to its last byte.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "syscall_count.h"
#include "table_fixture.h"
#include "tts_fixture.h"

using namespace vexatest;

namespace {

// The most system calls each request may cost: the calls of the request itself, its
// reply and the wait for the next request.
struct PathCase {
  const char* name;
  bool use_fsync;
  int32_t write;  // the journalled write: CMD_UPDATE or CMD_APPEND
  double begin, write_calls, commit;
};

// With use_fsync off:
//   BEGIN:  recv, the reply's sendmsg, the wait for the next request (ppoll)
//   UPDATE: recv; the record's lock (semaphore 0 taken and given back); the append
//           under semaphore 3 (taken and given back): one write at the log's end as the
//           status segment keeps it; sendmsg, ppoll. The record number is checked
//           against the count the table is known to have reached.
//   APPEND: as UPDATE without the lock
//   COMMIT: recv; the commit's locks (whole-file lock, the production byte, guard); the
//           mark; the log record read back with one read; the re-run write (lock table,
//           the record read, the index lock with one look at the index's length, nodes
//           and header written, the data written); the apply stamp and the completion
//           (no look at the log's length); the guard and the record's lock given back in
//           one turn of the lock table, then the whole-file lock; sendmsg, ppoll. The
//           whole-file lock is held from the mark to the writes: there is no log sync to
//           share. An APPEND's commit records where it lands and looks at the table's
//           length. Before its mark the commit sets aside the space of its writes, under
//           the index lock taken and given back (2 more, within an APPEND's bound).
// With use_fsync on the COMMIT adds the mark's registration under semaphore 3 and the
// log's group sync (its leader lock taken and given back, one fdatasync, the wake of
// waiting syncs), and leaves the completion to a checkpoint. A commit that only updates
// a table gives its whole-file lock back around the log sync and takes it again (lock,
// production byte): 3 more.
const PathCase kCases[] = {
    {"no sync, UPDATE", false, CMD_UPDATE, 3, 8, 26},
    {"no sync, APPEND", false, CMD_APPEND, 3, 6, 30},
    {"use_fsync, UPDATE", true, CMD_UPDATE, 3, 8, 34},
    {"use_fsync, APPEND", true, CMD_APPEND, 3, 6, 35},
};

constexpr int kRecords = 50;
constexpr int kTransactions = 30;

std::string conf(bool use_fsync) {
  return std::string("alias = people data/people.dbf\nuse_fsync = ") + (use_fsync ? "1" : "0") +
         "\n";
}

// The people table the counts run on: kRecords rows.
std::vector<Person> people_rows() {
  std::vector<Person> rows;
  for (int i = 0; i < kRecords; i++)
    rows.push_back({std::string("P").append(std::to_string(100 + i)), i % 90});
  return rows;
}

TEST(TransactionRequestPath, EachRequestStaysWithinItsSystemCalls) {
  for (const PathCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // No checkpoint runs on its own during the count (an idle connection's).
    ServerHome server(conf(c.use_fsync), false, {{"VEXA_CHECKPOINT_IDLE_MS", "600000"}});
    ASSERT_TRUE(make_people(server.path("data/people.dbf"), people_rows()));
    ASSERT_TRUE(server.start());
    RawClient client;
    ASSERT_NO_FATAL_FAILURE(log_in(client, server));
    ASSERT_EQ(client.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    harness::SharedView view;
    ASSERT_TRUE(view.attach(server.key()));
    const std::vector<pid_t> workers = view.used_pids();
    ASSERT_EQ(workers.size(), 1u);

    int serial = 0;
    auto transaction = [&] {
      const int n = serial++;
      ASSERT_EQ(client.request(CMD_BEGIN, 0).h.Command, 1);
      const int32_t recno = c.write == CMD_UPDATE ? n % kRecords + 1 : 0;
      // Every write changes the name, so the index is written each time.
      const Reply w =
          client.request(c.write, 1, recno, 0, "",
                         person_record(std::string("N").append(std::to_string(1000 + n)), n % 90));
      ASSERT_EQ(w.h.Command, 0) << w.h.Parm1;
      const Reply done = client.request(CMD_COMMIT, 0);
      ASSERT_EQ(done.h.Command, 0) << done.h.Parm1;
    };
    for (int i = 0; i < 5; i++) ASSERT_NO_FATAL_FAILURE(transaction());  // files open, nodes read

    RequestSyscalls counter;
    if (!counter.start(workers[0])) GTEST_SKIP() << "strace is not installed or may not attach";
    for (int i = 0; i < kTransactions; i++) ASSERT_NO_FATAL_FAILURE(transaction());
    ASSERT_TRUE(client.sync());  // the last COMMIT's calls up to its wait are in the trace
    ASSERT_TRUE(counter.stop());

    const struct {
      const char* request;
      RequestSyscalls::Count count;
      double most;
    } checks[] = {{"BEGIN", counter.of(CMD_BEGIN), c.begin},
                  {c.write == CMD_UPDATE ? "UPDATE" : "APPEND", counter.of(c.write), c.write_calls},
                  {"COMMIT", counter.of(CMD_COMMIT), c.commit}};
    for (const auto& k : checks) {
      // The attach may cut the first request short; every other one is whole.
      EXPECT_GE(k.count.requests, kTransactions - 1) << k.request;
      // A little room for the once-a-second look at the master and the tracer's attach.
      EXPECT_LE(k.count.per_request(), k.most + 0.2)
          << k.request << ": " << k.count.per_request() << " system calls each: " << k.count.text();
      std::printf("%-18s %-6s %5.2f system calls (%ld requests): %s\n", c.name, k.request,
                  k.count.per_request(), k.count.requests, k.count.text().c_str());
    }
  }
}

// Six connections (six processes) journal, commit and abort at once: every record lands
// whole after the one before it, nothing overlaps and nothing is left between them, and
// every committed write is in the table.
TEST(TransactionRequestPath, LogWrittenByManyConnectionsAtOnceStaysWhole) {
  constexpr int kClients = 6, kRounds = 25;
  ServerHome server(conf(false));
  std::vector<Person> rows;
  for (int i = 0; i < kClients; i++)
    rows.push_back({std::string("P").append(std::to_string(100 + i)), i});
  ASSERT_TRUE(make_people(server.path("data/people.dbf"), rows));
  ASSERT_TRUE(server.start());
  std::vector<RawClient> clients(kClients);
  for (RawClient& c : clients) {
    ASSERT_NO_FATAL_FAILURE(log_in(c, server));
    ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  }
  std::atomic<int> failures{0};
  std::vector<std::string> last_image(kClients);
  std::vector<int> appended(kClients, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < kClients; k++)
    threads.emplace_back([&, k] {
      RawClient& c = clients[(size_t)k];
      for (int n = 0; n < kRounds && failures == 0; n++) {
        const std::string image =
            person_record(std::string("C").append(std::to_string(k)) + "-" + std::to_string(n), k);
        const bool commit = n % 5 != 4;  // every fifth transaction is aborted
        if (c.request(CMD_BEGIN, 0).h.Command != 1 ||
            c.request(CMD_UPDATE, 1, k + 1, 0, "", image).h.Command != 0 ||
            c.request(CMD_APPEND, 1, 0, 0, "",
                      person_record(std::string("A").append(std::to_string(k)), n))
                    .h.Command != 0) {
          failures++;
          return;
        }
        if (commit) {
          if (c.request(CMD_COMMIT, 0).h.Command != 0) {
            failures++;
            return;
          }
          last_image[(size_t)k] = image;
          appended[(size_t)k]++;
        } else {
          c.request(CMD_ABORT, 0, 0, 0, "", "", false);
        }
      }
      if (!c.sync()) failures++;
    });
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);

  const std::string log_path = server.path("etc/vexalog.tts");
  const std::vector<LoggedRecord> log = read_log(log_path);
  ASSERT_EQ(log.size(), (size_t)(kClients * kRounds * 2)) << "each transaction logged two records";
  std::set<int32_t> pids;
  int64_t expected_offset = TTS_HEADER_SIZE;
  for (const LoggedRecord& r : log) {
    ASSERT_EQ(r.offset, expected_offset);
    EXPECT_TRUE(r.rec.Command == CMD_UPDATE || r.rec.Command == CMD_APPEND) << "at " << r.offset;
    EXPECT_STREQ(r.rec.Alias, "people") << "at " << r.offset;
    // An UPDATE's data end with its record check.
    EXPECT_EQ(r.rec.Length, (int32_t)person_record("", 0).size() +
                                (r.rec.Command == CMD_UPDATE ? TTS_CHECK_SIZE : 0))
        << "at " << r.offset;
    pids.insert(r.rec.Pid);
    expected_offset = r.offset + TTS_RECORD_SIZE + r.rec.Length;
  }
  EXPECT_EQ(file_size(log_path), (off_t)expected_offset) << "nothing after the last record";
  EXPECT_EQ(pids.size(), (size_t)kClients);

  const std::vector<std::string> images = table_images(server.path("data/people.dbf"));
  int appends = 0;
  for (int n : appended) appends += n;
  ASSERT_EQ(images.size(), (size_t)(kClients + appends));
  for (int k = 0; k < kClients; k++)
    EXPECT_EQ(images[(size_t)k], last_image[(size_t)k]) << "record " << k + 1;
}

// The system calls of the BEGIN and the UPDATE of one-update transactions (each with its
// reply and the wait for the next request) on a worker whose checkpoint stays owed; false
// when strace is missing or may not attach.
bool begin_and_update_calls(bool use_fsync, RequestSyscalls::Count* begin,
                            RequestSyscalls::Count* update) {
  ServerHome server(conf(use_fsync), false, {{"VEXA_CHECKPOINT_IDLE_MS", "600000"}});
  EXPECT_TRUE(make_people(server.path("data/people.dbf"), people_rows()));
  EXPECT_TRUE(server.start());
  RawClient client;
  EXPECT_TRUE(client.connect_tcp(server.port()) && client.login() == 0);
  EXPECT_EQ(client.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
  harness::SharedView view;
  EXPECT_TRUE(view.attach(server.key()));
  const std::vector<pid_t> workers = view.used_pids();
  EXPECT_EQ(workers.size(), 1u);
  if (workers.size() != 1) return true;
  auto transaction = [&](int n) {
    EXPECT_EQ(client.request(CMD_BEGIN, 0).h.Command, 1);
    EXPECT_EQ(client
                  .request(CMD_UPDATE, 1, n % kRecords + 1, 0, "",
                           person_record(std::string("N").append(std::to_string(1000 + n)), n))
                  .h.Command,
              0);
    EXPECT_EQ(client.request(CMD_COMMIT, 0).h.Command, 0);
  };
  for (int i = 0; i < 5; i++) transaction(i);
  RequestSyscalls counter;
  if (!counter.start(workers[0])) return false;
  for (int i = 5; i < 5 + kTransactions; i++) transaction(i);
  EXPECT_TRUE(client.sync());
  EXPECT_TRUE(counter.stop());
  *begin = counter.of(CMD_BEGIN);
  *update = counter.of(CMD_UPDATE);
  return true;
}

// With use_fsync a connection that has committed owes a checkpoint until it has been idle
// for a while; its requests other than COMMIT still cost what they cost without syncs
// (the wait for the next request is the same one blocking receive), so syncing adds
// nothing to a transaction outside its COMMIT.
TEST(TransactionRequestPath, SyncsAddNothingToTheRequestsBeforeTheCommit) {
  RequestSyscalls::Count begin[2], update[2];
  for (bool use_fsync : {false, true})
    if (!begin_and_update_calls(use_fsync, &begin[use_fsync], &update[use_fsync]))
      GTEST_SKIP() << "strace is not installed or may not attach";
  const struct {
    const char* request;
    const RequestSyscalls::Count *without, *with;
  } checks[] = {{"BEGIN", &begin[0], &begin[1]}, {"UPDATE", &update[0], &update[1]}};
  for (const auto& k : checks) {
    EXPECT_GE(k.with->requests, kTransactions - 1) << k.request;
    // Room for the once-a-second look at the master, the tracer's attach and a request
    // that comes later than the blocking receive waits (under the tracer, on a busy
    // machine): the wait of a checkpoint owed the old way costs one more call on each.
    EXPECT_LE(k.with->per_request(), k.without->per_request() + 0.5)
        << k.request << " with use_fsync: " << k.with->text() << "; without: " << k.without->text();
  }
}

}  // namespace
