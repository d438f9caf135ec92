// The shipped vexad and table tools carry no full-disk seam: a control file that says
// "the disk is full" (armed, nothing allowed), named by the environment setting the test
// builds read, changes nothing they do. Only the test builds of the programs that use the
// seam have it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "table_fixture.h"

using namespace vexatest;

namespace {

// The seam's control file as the test builds lay it out: armed 1, allowance 0, failures
// 0, syncs 1 (little-endian 64-bit words).
std::string full_disk_control() {
  char name[] = "/tmp/vexanoseamXXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return {};
  const uint8_t words[32] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  const bool written = write(fd, words, sizeof words) == static_cast<ssize_t>(sizeof words);
  close(fd);
  return written ? name : std::string();
}

TEST(ShippedPrograms, IgnoreTheFullDiskSetting) {
  const std::string control = full_disk_control();
  ASSERT_FALSE(control.empty());
  {
    ServerHome server("alias = people data/people.dbf\n", false, {{"VEXAFAULTS", control}});
    ASSERT_TRUE(make_people(server.path("data/people.dbf"), {{"SMITH", 20}, {"JONES", 40}}));
    ASSERT_TRUE(server.start()) << server.log_text();
    RawClient c;
    ASSERT_NO_FATAL_FAILURE(log_in(c, server));
    ASSERT_EQ(c.request(CMD_OPEN, 0, 0, 0, "people").h.Command, 1);
    for (int i = 0; i < 50; ++i)
      ASSERT_EQ(
          c.request(CMD_APPEND, 1, 0, 0, "", person_record("P" + std::to_string(i), i)).h.Command,
          0)
          << i;
    c.close_socket();
  }
  // A tool that writes index nodes past the end of the file.
  char dir[] = "/tmp/vexanoseamtoolXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string table = std::string(dir) + "/people.dbf";
  ASSERT_TRUE(make_people(table, {{"SMITH", 20}, {"JONES", 40}}));
  FILE* pipe = popen(("VEXAFAULTS=" + control + " " + VEXA_BINARY_DIR + "/tools/tagmaker " + table +
                      " nm2 NAME 2>&1")
                         .c_str(),
                     "r");
  ASSERT_NE(pipe, nullptr);
  char out[512] = "";
  const size_t n = fread(out, 1, sizeof out - 1, pipe);
  out[n] = '\0';
  EXPECT_EQ(pclose(pipe), 0) << out;
  EXPECT_EQ(access((std::string(dir) + "/people.cdx").c_str(), F_OK), 0);
  EXPECT_EQ(std::system(("rm -rf " + std::string(dir)).c_str()), 0);
  unlink(control.c_str());
}

}  // namespace
