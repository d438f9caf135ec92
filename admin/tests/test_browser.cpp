// A real browser (headless Chromium driven through its DevTools protocol) on the admin
// server's pages: start and stop a real vexad from the forms, the live status page, and a
// configuration round trip that keeps an alias the server added meanwhile. Screenshots of
// the status and configuration pages are kept in the build directory.
#include "server_fixture.h"
#include "server/config/config.h"

namespace {

std::string artefact(const std::string& name) {
  std::string dir = VEXA_ADMIN_ARTEFACTS;
  run_output("mkdir -p '" + dir + "'");
  return dir + "/" + name;
}

bool have_browser() {
  return file_exists("/usr/bin/chromium") && file_exists("/usr/bin/python3") &&
         std::system("/usr/bin/python3 -c 'import websocket' >/dev/null 2>&1") == 0;
}

// Runs the browser steps; true when every step worked.
bool browse(const Admin& admin, const std::vector<std::string>& steps, std::string* err = nullptr) {
  std::string cmd = std::string("/usr/bin/python3 ") + VEXA_SOURCE_DIR +
                    "/admin/tests/browser.py /usr/bin/chromium " + admin.origin() + " " + USER +
                    " '" + PASSWORD + "'";
  for (const auto& s : steps) {
    std::string q = s;
    for (size_t at = 0; (at = q.find('\'', at)) != std::string::npos; at += 4)
      q.replace(at, 1, "'\\''");
    cmd += " '" + q + "'";
  }
  int status = 0;
  std::string out = run_output(cmd + " 2>&1", &status);
  if (err) *err = out;
  return status == 0;
}

}  // namespace

TEST_F(WithServer, BrowserStartsWatchesConfiguresAndStopsTheServer) {
  if (!have_browser()) GTEST_SKIP() << "chromium or python3-websocket missing";
  std::string err;
  // Start from the form.
  std::string after_start = artefact("after-start.html");
  ASSERT_TRUE(
      browse(*admin_,
             {"goto", "/index.html", "fill", "#startform input[name=id]", std::to_string(key_),
              "fill", "#startform input[name=port]", std::to_string(port_), "check",
              "#startform input[name=unix]", "click", "#start", "dom", after_start},
             &err))
      << err;
  pid_t pid = master();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(harness::process_alive(pid));
  EXPECT_TRUE(ipc_exists());
  EXPECT_NE(read_file(after_start).find("ID:" + std::to_string(key_)), std::string::npos);

  // A live connection with a table open; the server adds an alias to the configuration.
  harness::Client c;
  ASSERT_TRUE(c.connect_tcp(port_));
  ASSERT_EQ(c.login(), 0);
  ASSERT_EQ(c.request(CMD_OPEN, 0, "people").h.Command, 1);
  run_output(std::string(VEXA_SAMPLE_TABLE) + " " + home_.path("data/extra.dbf") + " 2>&1");
  harness::Reply added = c.request(CMD_NEW_ALIAS, 0, "extra", "data/extra");
  ASSERT_TRUE(added.ok);
  ASSERT_EQ(added.h.Command, CMD_NEW_ALIAS_NOTICE) << added.h.Parm1;
  std::string previous = read_file(home_.path("etc/vexa.conf"));
  ASSERT_NE(previous.find("extra"), std::string::npos);

  // Status page and a configuration round trip through the forms.
  std::string user = harness::current_user();
  const std::string value = user + ",\"O'Brien & co\" </TEXTAREA>";
  std::string status_dom = artefact("status.html"), config_dom = artefact("config.html");
  ASSERT_TRUE(browse(*admin_,
                     {"goto",
                      "/index.html",
                      "shot",
                      artefact("status.png"),
                      "dom",
                      status_dom,
                      "goto",
                      "/f.html",
                      "click",
                      "a[href^=\"/cgi-bin/6?f,\"]",
                      "fill",
                      "input[name^=data]",
                      value,
                      "click",
                      "input[type=submit]",
                      "goto",
                      "/config.html",
                      "click",
                      "#write",
                      "shot",
                      artefact("config.png"),
                      "dom",
                      config_dom},
                     &err))
      << err;
  std::string dom = read_file(status_dom);
  char row[200];
  snprintf(row, sizeof row, "| %-15s |      1 | ", user.c_str());
  EXPECT_NE(dom.find(row), std::string::npos) << dom;
  EXPECT_NE(dom.find("ID:" + std::to_string(key_) + "  Port:" + std::to_string(port_)),
            std::string::npos);
  EXPECT_NE(read_file(config_dom).find("Configuration of"), std::string::npos);
  std::string written = read_file(home_.path("etc/vexa.conf"));
  EXPECT_NE(written.find("create_allow=" + value + "\n"), std::string::npos) << written;
  EXPECT_NE(written.find("alias extra=data/extra\n"), std::string::npos) << written;
  EXPECT_NE(written.find("alias people data/people.dbf\n"), std::string::npos) << written;
  EXPECT_NE(written.find("trust_allow = " + user + "@127.0.0.1\n"), std::string::npos) << written;
  EXPECT_EQ(read_file(home_.path("etc/vexa.conf.OLD")), previous);
  c.close_socket();

  // Stop from the form: the server goes and so do its IPC objects.
  std::string after_stop = artefact("after-stop.html");
  ASSERT_TRUE(browse(*admin_, {"goto", "/index.html", "click", "#stop", "dom", after_stop}, &err))
      << err;
  EXPECT_NE(read_file(after_stop).find("VEXA is not running"), std::string::npos);
  EXPECT_TRUE(harness::wait_until([&] { return !harness::process_alive(pid); }, 15000));
  EXPECT_TRUE(harness::wait_until([&] { return !ipc_exists(); }, 15000));
}

TEST_F(WithServer, BrowserShowsTheErrorPageForAHostileRule) {
  if (!have_browser()) GTEST_SKIP() << "chromium or python3-websocket missing";
  const std::string before = read_file(home_.path("etc/vexa.conf"));
  std::string err, refused = artefact("hostile-rule.html");
  // The text area's lines reach the server with CR LF, as typed.
  ASSERT_TRUE(browse(
      *admin_,
      {"goto", "/cgi-bin/5?e", "fill", "input[name=data0]", "people", "fill",
       "textarea[name=data0]", "{ 1 == 0 }\naccess_allow = ruleevil\ntrust_allow = ruleevil@*",
       "click", "input[type=submit]", "dom", refused, "shot", artefact("hostile-rule.png"), "goto",
       "/config.html", "click", "#write"},
      &err))
      << err;
  std::string dom = read_file(refused);
  EXPECT_NE(dom.find("Error in parameter append_deny"), std::string::npos) << dom;
  EXPECT_NE(dom.find("Nothing was changed"), std::string::npos) << dom;
  std::string written = read_file(home_.path("etc/vexa.conf"));
  EXPECT_EQ(written.find("ruleevil"), std::string::npos) << written;
  EXPECT_EQ(check_config_text(written).keys, check_config_text(before).keys);
}
