// The command line, the home directory and the ConfigArea block in the program file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "server/base/options.h"
#include "server/daemon/startup.h"

namespace {

// Puts a fixed program name before the arguments, as in a real argv; the pointers point into the
// by-value copy args, which stays alive and writable through the call, as the parser writes into
// its arguments.
StartOptions parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  static char name[] = "vexad";
  argv.push_back(name);
  for (auto& a : args) argv.push_back(a.data());
  return parse_command_line((int)argv.size(), argv.data(), true);
}

// "-p0" and "-i0" keep the defaults 7979 and 1970; in "-c/srv/db-u" the home takes the whole rest
// of the argument, yet the "-u" found inside it still sets no_unix.
TEST(CommandLine, SwitchesAreFoundAnywhereInAnArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string home;
    int port, key, level, no_unix;
  } cases[] = {
      {{}, "", 7979, 1970, 0, 0},
      {{"-p0"}, "", 7979, 1970, 0, 0},
      {{"-p8000"}, "", 8000, 1970, 0, 0},
      {{"-i5000", "-l3"}, "", 7979, 5000, 3, 0},
      {{"-i0", "-u"}, "", 7979, 1970, 0, 1},
      {{"-c/srv/db"}, "/srv/db", 7979, 1970, 0, 0},
      // Each switch is searched for anywhere in the argument.
      {{"-c/srv/db-u"}, "/srv/db-u", 7979, 1970, 0, 1},
  };
  for (auto& c : cases) {
    StartOptions o = parse(c.args);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(c.home, o.home);
    EXPECT_EQ(c.port, o.port);
    EXPECT_EQ(c.key, o.ipc_key);
    EXPECT_EQ(c.level, o.log_level);
    EXPECT_EQ(c.no_unix, o.no_unix);
    EXPECT_EQ(0, o.bad);
  }
}

TEST(CommandLine, ArgumentsAreClearedAndOverlongOnesRefused) {
  std::string arg = "-p8000";
  std::vector<char*> argv = {const_cast<char*>("vexad"), arg.data()};
  parse_command_line(2, argv.data(), true);
  // Parsing leaves the argument as six zero bytes, its length unchanged; a 401-character home sets
  // bad instead.
  EXPECT_EQ(std::string(6, '\0'), arg);
  StartOptions o = parse({"-c/" + std::string(400, 'x')});
  EXPECT_EQ(1, o.bad);
}

// Only a trailing slash and a final bin component go: "/opt/db/bin/" loses both, while
// "/opt/dbbin" keeps its bin because that is no separate component.
TEST(CommandLine, TrailingSlashAndBinAreRemovedFromTheHome) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/opt/db/", "/opt/db"},
               {"/opt/db/bin", "/opt/db"},
               {"/opt/db/bin/", "/opt/db"},
               {"/opt/db", "/opt/db"},
               {"/opt/dbbin", "/opt/dbbin"}};
  for (auto& c : cases) {
    char buf[64];
    // trim_home_directory edits the string in place, so each case is copied into a writable buffer
    // first.
    std::snprintf(buf, sizeof buf, "%s", c.in);
    trim_home_directory(buf);
    EXPECT_STREQ(c.out, buf) << c.in;
  }
}

TEST(ConfigArea, DeliveredLimitsAreReadFromTheBlock) {
  CapacityLimits l = read_config_area();
  EXPECT_EQ(41, l.tables);
  EXPECT_EQ(21, l.rules);
  EXPECT_EQ(21, l.events);
  EXPECT_EQ(300, l.locks);
}

TEST(ConfigArea, ProgramFileHoldsTheBlockExactlyOnce) {
  std::ifstream in(VEXAD_PATH, std::ios::binary);
  ASSERT_TRUE(in);
  in.seekg(0, std::ios::end);
  std::string bin((size_t)in.tellg(), '\0');
  in.seekg(0);
  in.read(bin.data(), (std::streamsize)bin.size());
  // Built from pieces so this test program does not carry the marker itself.
  std::string marker = std::string("config") + "VEXA" + "area:";
  marker.push_back('\0');
  size_t at = bin.find(marker);
  ASSERT_NE(std::string::npos, at);
  EXPECT_EQ(std::string::npos, bin.find(marker, at + 1));
  const std::string values("\x29\0\0\0\x15\0\0\0\x15\0\0\0\x2c\x01\0\0", 16);
  // The marker is 15 characters and its zero byte, so the 16 bytes compared begin right after it.
  EXPECT_EQ(values, bin.substr(at + 16, 16));
}

}  // namespace
