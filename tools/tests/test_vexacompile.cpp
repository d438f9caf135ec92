// vexacompile on a good configuration, on configurations with errors, and byte-compiling
// S-Lang files after them; its log vexa.log in the directory it runs in.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include "tool_run.h"

using namespace tooltest;

namespace {

// The name of the user running the tests, copied out of getpwuid's result; "root" when the user id
// has no password entry.
std::string user() {
  const passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

// A home with etc/vexa.conf (admitting the current user, then `conf`) and a work directory.
struct Homes {
  // The tool runs in work, not in home, so vexa.log and stderr.txt land in work and home holds
  // only etc and data.
  TempDir home, work;
  explicit Homes(const std::string& conf) {
    mkdir(home.path("etc").c_str(), 0700);
    mkdir(home.path("data").c_str(), 0700);
    write_file(home.path("etc/vexa.conf"), "access_allow = " + user() + "\n" + conf);
  }
  // Runs the tool in the work directory with VEXAHOME; standard output and error apart.
  Outcome compile(const std::string& args, std::string* err) const {
    // VEXAHOME is single-quoted so the path reaches the tool as one word; run with false leaves
    // standard error to the redirect, so r.out holds only standard output and err only this run's
    // standard error.
    Outcome r = run(work.in("VEXAHOME='" + home.dir() + "' " + tool("vexacompile") + " " + args +
                            " 2>stderr.txt"),
                    false);
    *err = read_file(work.path("stderr.txt"));
    return r;
  }
  // The tool opens vexa.log for appending, so on a Homes compiled several times the log holds
  // every session.
  std::string log() const { return read_file(work.path("vexa.log")); }
};

const char* const GOOD_CONF =
    "alias = people data/people.dbf\n"
    "update_deny in people { vexaLong(\"people\", \"AGE\") < 0 }\n";
const char* const GOOD_SCRIPT = "define twice(x) { return 2 * x; }\n";

}  // namespace

TEST(Vexacompile, AGoodConfigurationPassesAndTheSessionIsLogged) {
  Homes h(GOOD_CONF);
  std::string err;
  Outcome r = h.compile("", &err);
  EXPECT_EQ(r.status, 0) << r.out << err << h.log();
  // Position 0 means the banner is the first thing on standard error; only the prefix of the usage
  // line is matched because it goes on with the program's path.
  EXPECT_EQ(err.find("Config file checker and S-Lang compiler for VEXA server\nUsage: "), 0u)
      << err;
  EXPECT_EQ(err.find("VEXA:Error"), std::string::npos) << err;
  // A ctime date follows the path, so only the text up to the space after vexa.conf is compared.
  const std::string begins =
      "vexaCompile session begins,checking " + h.home.dir() + "/etc/vexa.conf ";
  EXPECT_EQ(r.out.find(begins), 0u) << r.out;
  // The last line has no line end.
  EXPECT_EQ(r.out.substr(r.out.size() - 30), "vexaCompile session completed.");
  EXPECT_EQ(h.log().find(begins), 0u) << h.log();
  EXPECT_EQ(h.log().substr(h.log().size() - 30), "vexaCompile session completed.");
}

TEST(Vexacompile, ConfigurationAndRuleErrorsExitNonZeroAndShowOnBothStreams) {
  struct Case {
    const char* name;
    std::string conf;
    // Text that must appear both in vexa.log and on standard error.
    std::string shown;
  } cases[] = {
      {"rule syntax error", "alias = people data/people.dbf\nappend_deny in people { ( }\n",
       "Rule:0 File etc/vexa.conf Line 3:"},
      {"malformed line", "open_deny = secret\n", "VEXA:Error:"},
  };
  for (const auto& c : cases) {
    // A fresh home per case keeps each case's log apart.
    Homes h(c.conf);
    std::string err;
    Outcome r = h.compile("", &err);
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(h.log().find(c.shown), std::string::npos) << c.name << "\n" << h.log();
    EXPECT_NE(err.find(c.shown), std::string::npos) << c.name << "\n" << err;
    // The closing line still comes after a configuration error: the tool runs to its end.
    EXPECT_NE(r.out.find("vexaCompile session completed."), std::string::npos) << c.name;
  }
}

TEST(Vexacompile, AFileIsStillByteCompiledAfterAConfigurationError) {
  Homes h("alias = people data/people.dbf\nappend_deny in people { ( }\n");
  write_file(h.work.path("good.sl"), GOOD_SCRIPT);
  std::string err;
  Outcome r = h.compile("good.sl", &err);
  EXPECT_NE(r.status, 0) << "the configuration error still counts";
  EXPECT_NE(r.out.find("Compiling S-Lang file good.sl...\n"), std::string::npos) << r.out;
  // The byte-compiled file is the source name with "c" appended.
  EXPECT_TRUE(exists(h.work.path("good.slc"))) << err << h.log();
}

TEST(Vexacompile, ByteCompilingGoodAndBadFiles) {
  Homes h(GOOD_CONF);
  write_file(h.work.path("good.sl"), GOOD_SCRIPT);
  write_file(h.work.path("bad.sl"), "define broken( { return ; }\n");
  std::string err;
  Outcome r = h.compile("good.sl", &err);
  EXPECT_EQ(r.status, 0) << err << h.log();
  EXPECT_TRUE(exists(h.work.path("good.slc")));
  // A second argument only sets the byte compiler's method flag; bad.sl is still the only file
  // compiled.
  r = h.compile("bad.sl any", &err);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(err.find("VEXA:Error:"), std::string::npos) << err;
  // The log now holds both sessions, but the first compiled cleanly, so this error comes from
  // bad.sl.
  EXPECT_NE(h.log().find("VEXA:Error:"), std::string::npos) << h.log();
  r = h.compile("missing.sl", &err);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(err.find("VEXA:Error:"), std::string::npos) << err;
}

TEST(Vexacompile, WithoutVexahomeItChecksTheCurrentDirectory) {
  Homes h(GOOD_CONF);
  // Run in the home itself with VEXAHOME removed, so the home is "." and vexa.log is made there;
  // standard error is thrown away.
  Outcome r = run(h.home.in("env -u VEXAHOME " + tool("vexacompile") + " 2>/dev/null"), false);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("vexaCompile session begins,checking ./etc/vexa.conf "), 0u) << r.out;
  EXPECT_EQ(read_file(h.home.path("vexa.log"))
                .find("vexaCompile session begins,checking ./etc/vexa.conf "),
            0u);
}

TEST(Vexacompile, ALogThatCannotBeCreatedEndsWithStatus9) {
  TempDir d;
  mkdir(d.path("vexa.log").c_str(), 0700);  // a directory cannot be opened for appending
  // The log is opened before VEXAHOME is used, so the nonexistent home never matters; standard
  // error is merged into r.out here.
  Outcome r = run(d.in("VEXAHOME=/nonexistent " + tool("vexacompile")));
  EXPECT_EQ(r.status, 9);
  EXPECT_NE(r.out.find("Cannot create vexa.log\n"), std::string::npos) << r.out;
}

// Every rule is compiled with the server's limits, every faulty one reported with its
// line; a faulty etc/vexa.sl counts; a failed byte-compile leaves no .slc.
TEST(Vexacompile, EveryRuleIsCheckedAndEveryFaultCounts) {
  const std::string rules =
      "alias = people data/people.dbf\n"
      "update_deny in people { vexaLong(\"people\", \"AGE\") < 0 }\n"
      "append_deny in people { vexaLong(\"people\", \"AGE\") > 200 }\n"
      "delete_deny in people { ( }\n"
      "update_deny in people { vexaLong(\"people\", \"AGE\") == 7 }\n"
      "append_deny in people { ) ) }\n";
  Homes h(rules);
  std::string err;
  Outcome r = h.compile("", &err);
  EXPECT_NE(r.status, 0) << err;
  // Five rules must not trip a rule-count message.
  EXPECT_EQ(err.find("Max rules"), std::string::npos) << err;
  // Both faults are reported, so checking goes on past the first faulty rule.
  EXPECT_NE(err.find("File etc/vexa.conf Line 5:"), std::string::npos) << err;
  EXPECT_NE(err.find("File etc/vexa.conf Line 7:"), std::string::npos) << err;
  EXPECT_NE(h.log().find("File etc/vexa.conf Line 7:"), std::string::npos) << h.log();

  Homes script(GOOD_CONF);
  // The home's etc/vexa.sl is the only fault in this configuration.
  write_file(script.home.path("etc/vexa.sl"), "define broken( { return ; }\n");
  r = script.compile("", &err);
  EXPECT_NE(r.status, 0) << err << script.log();

  Homes good(GOOD_CONF);
  write_file(good.work.path("bad.sl"), "define broken( { return ; }\n");
  r = good.compile("bad.sl", &err);
  EXPECT_NE(r.status, 0);
  // The tool unlinks a partial .slc after a failed compile; a missing source leaves none either.
  EXPECT_FALSE(exists(good.work.path("bad.slc")));
  r = good.compile("missing.sl", &err);
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(exists(good.work.path("missing.slc")));
}
