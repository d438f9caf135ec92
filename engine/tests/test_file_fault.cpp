// The file layer's full-disk seam: only calls that take new space fail, and only once
// the allowance is spent; space set aside earlier stays usable; disarming ends it.
#include <cerrno>
#include <string>

#include "engine/file.h"
#include "engine/file_fault.h"
#include "engine_test_util.h"

namespace {

class FileFault : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (!file_fault_available()) GTEST_SKIP() << "this build has no full-disk seam";
    ASSERT_EQ(0, file_fault_create(path("control").c_str()));
    ASSERT_EQ(0, file_create(&f_, &s_, path("data.bin").c_str(), 1));
    ASSERT_EQ(0, file_write(&f_, 0, block_.data(), block_.size()));
  }
  void TearDown() override {
    file_fault_disarm();
    if (file_is_open(&f_)) file_close(&f_);
    EngineTest::TearDown();
  }
  int write_at(int64_t offset) {
    engine_set_error(&s_, 0);
    return file_write(&f_, offset, block_.data(), block_.size());
  }
  DiskFile f_{};
  std::string block_ = std::string(512, 'x');
};

TEST_F(FileFault, OnlyCallsThatTakeNewSpaceFailAfterTheAllowance) {
  const int64_t before = file_fault_failures();
  file_fault_arm(1);
  EXPECT_EQ(0, write_at(0));    // inside the file: no new space
  EXPECT_EQ(0, write_at(512));  // the allowance
  EXPECT_EQ(ERR_WRITE, write_at(1024));
  EXPECT_EQ(ENOSPC, s_.error_errno);
  EXPECT_EQ(0, write_at(256));  // still inside the file
  EXPECT_EQ(before + 1, file_fault_failures());
  EXPECT_EQ(1024, file_length(&f_));
  file_fault_disarm();  // space returns
  EXPECT_EQ(0, write_at(1024));
  EXPECT_EQ(1536, file_length(&f_));
}

TEST_F(FileFault, SpaceSetAsideBeforeTheDiskFilledStaysUsable) {
  ASSERT_EQ(0, file_reserve(&f_, 512, 4096));
  const int64_t end = f_.reserved_end;  // what was asked for, and what the layer set aside ahead
  ASSERT_GE(end, 4608);
  file_fault_arm(0);
  EXPECT_EQ(0, write_at(512));
  EXPECT_EQ(0, write_at(end - 512));  // inside what was set aside
  EXPECT_EQ(ERR_WRITE, write_at(end));
  engine_set_error(&s_, 0);
  EXPECT_EQ(ERR_WRITE, file_reserve(&f_, end, 512));  // a new reservation needs space
  engine_set_error(&s_, 0);
  EXPECT_EQ(0, file_reserve(&f_, 1024, 512));  // one inside the old one does not
  // Cutting the file back gives the space set aside back too.
  file_fault_disarm();
  ASSERT_EQ(0, file_set_length(&f_, 512));
  file_fault_arm(0);
  EXPECT_EQ(ERR_WRITE, write_at(512));
}

}  // namespace
