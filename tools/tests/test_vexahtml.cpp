// vexahtml on a table with a field of every type: the page's lines, the file it writes,
// and the failures that must write nothing and exit non-zero.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/index_table.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "tool_run.h"

using namespace tooltest;

namespace {

// Creates a table with fields of types C, N, F, D, L, M, G and B plus C fields of widths 75 and
// 76, and closes it at once so vexahtml opens it itself; true when table_create succeeded, the
// settings released either way.
bool make_customers(const std::string& path) {
  index_module_install();
  // The all-null entry ends the field list.
  const FieldDef fields[] = {{"CUSTNO", 'C', 6, 0},  {"NAME", 'C', 100, 0},  {"AMOUNT", 'N', 10, 2},
                             {"RATE", 'F', 8, 3},    {"DUE", 'D', 8, 0},     {"PAID", 'L', 1, 0},
                             {"NOTES", 'M', 10, 0},  {"PIC", 'G', 10, 0},    {"RAW", 'B', 10, 0},
                             {"WIDE75", 'C', 75, 0}, {"WIDE76", 'C', 76, 0}, {nullptr, 0, 0, 0}};
  EngineSettings s;
  settings_init(&s);
  Table* t = table_create(&s, path.c_str(), fields, nullptr);
  if (t) table_close(t);
  settings_release(&s);
  return t != nullptr;
}

// TITLE is the table's file name without directory and extension; the action appends the second
// argument to the vexacgi path; each field is a text input named in lower case with MAXLENGTH its
// width and SIZE the width capped at 75: NAME 100 gives 75 and 100, WIDE76 gives 75 and 76, WIDE75
// stays 75, and AMOUNT's 2 decimals leave its 10.
const char* const EXPECTED_PAGE =
    "<HTML>\n<HEAD>\n<TITLE>customers</TITLE>\n</HEAD>\n<BODY>\n"
    "<FORM METHOD=POST ACTION=\"/cgi-bin/vexacgi?vexalib.sl?customers?/www/forms/cust.html\">\n"
    "<HR>\n<INPUT TYPE=\"hidden\" CHECKED NAME=\"recno\" VALUE=\"0\" DISABLED>\n"
    "<INPUT TYPE=\"submit\" NAME=\"action\" VALUE=\"First\">\n"
    "<INPUT TYPE=\"submit\" NAME=\"action\" VALUE=\"Next\">\n"
    "<INPUT TYPE=\"submit\" NAME=\"action\" VALUE=\"Prev\">\n"
    "<INPUT TYPE=\"submit\" NAME=\"action\" VALUE=\"Last\">\n"
    "<INPUT TYPE=\"submit\" NAME=\"action\" VALUE=\"Add\">\n"
    "<INPUT TYPE=\"submit\" NAME=\"action\" VALUE=\"Update\">\n"
    "<INPUT TYPE=\"submit\" NAME=\"action\" VALUE=\"Delete\">\n"
    "<INPUT TYPE=\"hidden\" CHECKED NAME=\"tag\" VALUE=\"\" DISABLED>\n<HR>\n"
    "CUSTNO:<INPUT TYPE=\"text\" NAME=\"custno\" VALUE=\"\" SIZE=6 MAXLENGTH=\"6\"><BR>\n"
    "NAME:<INPUT TYPE=\"text\" NAME=\"name\" VALUE=\"\" SIZE=75 MAXLENGTH=\"100\"><BR>\n"
    "AMOUNT:<INPUT TYPE=\"text\" NAME=\"amount\" VALUE=\"\" SIZE=10 MAXLENGTH=\"10\"><BR>\n"
    "RATE:<INPUT TYPE=\"text\" NAME=\"rate\" VALUE=\"\" SIZE=8 MAXLENGTH=\"8\"><BR>\n"
    "DUE:<INPUT TYPE=\"text\" NAME=\"due\" VALUE=\"\" SIZE=8 MAXLENGTH=\"8\"><BR>\n"
    "PAID:<INPUT TYPE=\"text\" NAME=\"paid\" VALUE=\"\" SIZE=1 MAXLENGTH=\"1\"><BR>\n"
    "NOTES:<INPUT TYPE=\"text\" NAME=\"notes\" VALUE=\"\" SIZE=10 MAXLENGTH=\"10\"><BR>\n"
    "PIC:<INPUT TYPE=\"text\" NAME=\"pic\" VALUE=\"\" SIZE=10 MAXLENGTH=\"10\"><BR>\n"
    "RAW:<INPUT TYPE=\"text\" NAME=\"raw\" VALUE=\"\" SIZE=10 MAXLENGTH=\"10\"><BR>\n"
    "WIDE75:<INPUT TYPE=\"text\" NAME=\"wide75\" VALUE=\"\" SIZE=75 MAXLENGTH=\"75\"><BR>\n"
    "WIDE76:<INPUT TYPE=\"text\" NAME=\"wide76\" VALUE=\"\" SIZE=75 MAXLENGTH=\"76\"><BR>\n"
    "<HR>\n</FORM>\n</BODY>\n</HTML>\n";

// Python's HTML parser reads the page: the form's action, the text inputs and the buttons.
const char* const PARSE_SCRIPT = R"PY(
import sys
from html.parser import HTMLParser
class P(HTMLParser):
    def __init__(self):
        super().__init__()
        self.out = []
        self.stack = []
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'form': self.out.append('form ' + a.get('action', ''))
        if tag == 'input' and a.get('type') == 'text':
            self.out.append('text %s %s %s' % (a.get('name'), a.get('size'), a.get('maxlength')))
        if tag == 'input' and a.get('type') == 'submit': self.out.append('submit ' + a.get('value'))
        if tag not in ('input', 'br', 'hr'): self.stack.append(tag)
    def handle_endtag(self, tag):
        if not self.stack or self.stack.pop() != tag: self.out.append('unbalanced ' + tag)
p = P()
p.feed(open(sys.argv[1]).read())
p.close()
if p.stack: p.out.append('unclosed ' + ' '.join(p.stack))
print('\n'.join(p.out))
)PY";

}  // namespace

TEST(Vexahtml, PageOfEveryFieldTypeMatchesTheFormLinesAndParses) {
  TempDir d;
  mkdir(d.path("data").c_str(), 0700);
  ASSERT_TRUE(make_customers(d.path("data/customers.dbf")));
  // Standard error is merged, so the empty r.out below means the tool prints nothing on success.
  Outcome r = run(d.in(tool("vexahtml") + " data/customers.dbf /www/forms/cust.html"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  // The page is written in the current directory under the last part of the second argument, while
  // the whole argument goes into the action.
  const std::string page = read_file(d.path("cust.html"));
  EXPECT_EQ(page, EXPECTED_PAGE);
  // parse.py is written before the python3 check, which is why the directory listing below names
  // it.
  write_file(d.path("parse.py"), PARSE_SCRIPT);
  // Without python3 the rest of the test, including the second run, is skipped.
  if (run("command -v python3 >/dev/null").status != 0) GTEST_SKIP() << "python3 missing";
  Outcome parsed = run("python3 " + d.path("parse.py") + " " + d.path("cust.html"));
  EXPECT_EQ(parsed.status, 0) << parsed.out;
  // The parser lists only the form, submit and text inputs in page order, and adds "unbalanced" or
  // "unclosed" lines when tags do not nest, so this exact output also shows the page is well
  // formed; hidden inputs do not appear.
  EXPECT_EQ(parsed.out,
            "form /cgi-bin/vexacgi?vexalib.sl?customers?/www/forms/cust.html\n"
            "submit First\nsubmit Next\nsubmit Prev\nsubmit Last\nsubmit Add\nsubmit "
            "Update\nsubmit Delete\n"
            "text custno 6 6\ntext name 75 100\ntext amount 10 10\ntext rate 8 8\ntext due 8 8\n"
            "text paid 1 1\ntext notes 10 10\ntext pic 10 10\ntext raw 10 10\ntext wide75 75 75\n"
            "text wide76 75 76\n");
  // Run again: the page is replaced whole, and no temporary file stays behind.
  r = run(d.in(tool("vexahtml") + " data/customers.dbf other/cust.html"));
  EXPECT_EQ(r.status, 0) << r.out;
  // other/ does not exist, yet the page is again cust.html in the current directory, now with the
  // new path in its action.
  EXPECT_NE(read_file(d.path("cust.html")).find("customers?other/cust.html\""), std::string::npos);
  // Only the three expected entries: no temporary file and no other/ directory remain.
  EXPECT_EQ(run(d.in("ls")).out, "cust.html\ndata\nparse.py\n");
}

TEST(Vexahtml, FailuresWriteNothingAndExitNonZero) {
  TempDir d;
  // The table stands at the top of d here, so its name is just customers.dbf.
  ASSERT_TRUE(make_customers(d.path("customers.dbf")));
  struct Case {
    const char* name;
    std::string args;
    std::string message;
  } cases[] = {
      {"usage", "", "vexahtml database_file path_to_html_file\n"},
      {"one argument", "customers.dbf", "vexahtml database_file path_to_html_file\n"},
      {"no such table", "missing.dbf page.html", "missing.dbf cannot be opened\n"},
      {"not a table", "page.txt page.html", "page.txt cannot be opened\n"},
  };
  // A file that exists but is no table, for the "not a table" case.
  write_file(d.path("page.txt"), "not a table at all\n");
  for (const auto& c : cases) {
    Outcome r = run(d.in(tool("vexahtml") + " " + c.args));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, c.message) << c.name;
    // page.html is checked after every case, before the full-disk step writes one on purpose.
    EXPECT_FALSE(exists(d.path("page.html"))) << c.name;
  }
  // A full disk (no file may grow): the page that was there stays whole, nothing is left.
  write_file(d.path("page.html"), "the previous page\n");
  // The file size limit of 0 applies only to that shell and the tool it starts, so every write
  // that grows a file fails there.
  Outcome full = run(d.in("ulimit -f 0; " + tool("vexahtml") + " customers.dbf page.html"));
  EXPECT_EQ(full.status, 1) << full.out;
  EXPECT_NE(full.out.find("Cannot write page.html"), std::string::npos) << full.out;
  // The old page stays intact, so the new page may replace it only once written whole.
  EXPECT_EQ(read_file(d.path("page.html")), "the previous page\n");
  // Only the table's .dbf and .fpt, the kept page and page.txt may remain: no temporary file of
  // the failed write.
  EXPECT_EQ(run(d.in("ls")).out, "customers.dbf\ncustomers.fpt\npage.html\npage.txt\n");
  // The output directory cannot be written: a clear message, no page and no leftovers.
  TempDir ro;
  // Owner read and execute only, so the owner cannot create files in ro.
  chmod(ro.dir().c_str(), 0500);
  // Runs only when a probe file truly cannot be created; a user that ignores permissions, such as
  // root, could create it, and the check is then skipped, and the access call first makes sure no
  // probe stands there already.
  if (access(ro.path("probe").c_str(), F_OK) != 0 && run(ro.in("touch probe")).status != 0) {
    Outcome r = run(ro.in(tool("vexahtml") + " " + d.path("customers.dbf") + " page.html"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Cannot create page.html"), std::string::npos) << r.out;
    // ls -A lists dot files too, so no hidden temporary file may remain either.
    EXPECT_EQ(run(ro.in("ls -A")).out, "");
  }
  // Gives write permission back before the directory is removed.
  chmod(ro.dir().c_str(), 0700);
}
