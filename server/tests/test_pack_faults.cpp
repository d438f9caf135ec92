// PACK against a failing file layer: the pack tool's test build with the operation-fault
// seam (vexapack_faults) on the people table of the loop of failing and killed writes
// (write_faults_fixture.h), beside the server of that loop.
#include "write_faults_fixture.h"

using namespace writefaults;

namespace {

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

}  // namespace
