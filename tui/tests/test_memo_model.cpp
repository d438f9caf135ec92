// The memo editor's lines, files and block: put/get and size, file round trips, and the
// block operations across line boundaries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tui/vexamemo.h"
#include "util/vexaerr.h"

namespace {

// Owns one memo widget for a test. The widget is created at column 1, row 1 with the given text
// and size, and destroyed when the test scope ends. The accessors reach straight into its state
// and line list so tests can set the cursor and block by hand.
struct Memo {
  vexaWidget* w;
  explicit Memo(const char* text, int width = 20, int height = 5)
      : w(vexaCreateMemoWidget("memo", 1, 1, width, height, text, 0)) {}
  ~Memo() { vexaDestroyWidget(w); }
  vexaMemoState* st() const { return static_cast<vexaMemoState*>(w->extra); }
  ListHead* lines() const { return static_cast<ListHead*>(w->items); }
  // Walks the line list from the first line and counts down n, so line numbers are 1-based. For
  // example, n = 3 steps twice and returns the third line. Past the end it returns null, and n of
  // 0 or less returns the first line.
  vexaMemoLine* line(int n) const {
    auto* l = static_cast<vexaMemoLine*>(list_first(lines()));
    while (l && --n > 0) l = static_cast<vexaMemoLine*>(list_next(lines(), l));
    return l;
  }
  std::string text() const {
    // The buffer is one byte longer than vexaMemoSize, and the resize drops that spare byte. The
    // string then holds exactly the memo's size, for example "\n" for a memo holding one empty
    // line.
    std::string buf(static_cast<size_t>(vexaMemoSize(w)) + 1, '\0');
    vexaGetMemoData(w, buf.data());
    buf.resize(buf.size() - 1);
    return buf;
  }
  // Places the cursor by writing the state directly instead of sending keys. current and
  // line_number must always be set together: OperationsAcrossLineBoundaries checks that
  // line_number matches current's position in the list. The line's scroll is zeroed before its col
  // is set.
  void cursor(int n, int position) {
    st()->current = line(n);
    st()->line_number = n;
    line(n)->scroll = 0;
    line(n)->col = position;
  }
};

// Each clipboard line is followed by '|', so the lines "aaaa" and "bbbb" give "aaaa|bbbb|". An
// empty clipboard gives "".
std::string clipboard() {
  std::string out;
  for (auto* l = static_cast<vexaMemoLine*>(list_first(&vexaClipboard)); l;
       l = static_cast<vexaMemoLine*>(list_next(&vexaClipboard, l)))
    out += std::string(l->text) + "|";
  return out;
}

std::string tmpname(const char* stem) {
  // The process id in the name keeps parallel test runs from sharing a file.
  return "/tmp/vexamemo_" + std::to_string(getpid()) + "_" + stem;
}

std::string slurp(const std::string& path) {
  // Opens the file in binary mode so "\r\n" and missing final newlines reach the comparison
  // unchanged.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// Marks lines from..to (1-based) by walking the cursor as the editor does.
void mark_down(Memo& m, int from_line, int from_pos, int to_line, int to_pos) {
  m.cursor(from_line, from_pos);
  // The anchor line starts with an empty block (bstart == bend) at the start column, which the
  // walk below then stretches.
  m.st()->anchor = m.line(from_line);
  m.line(from_line)->bstart = m.line(from_line)->bend = from_pos;
  m.st()->block_end = nullptr;
  // For each following line, the cursor first moves to column 0 of it, and only then is the line
  // just left extended with direction 2. Direction 2 is the value get_way reports for a downward
  // mark in RangeWideAndWay.
  for (int n = from_line + 1; n <= to_line; n++) {
    vexaMemoLine* left = m.line(n - 1);
    m.cursor(n, 0);
    setblock(m.w, left, 2);
  }
  // On the last line the cursor column becomes the end position, and setblock with 0 stretches
  // that line's bend to it. The one-line block test shows bend going from 2 to 5.
  m.line(to_line)->col = to_pos;
  setblock(m.w, m.line(to_line), 0);
  m.st()->block_end = m.line(to_line);
}

// Marks upward, from from_line back to to_line. Unlike mark_down, the cursor sits at to_pos on
// every line it passes, each line left is extended with direction 1, and no final setblock
// follows.
void mark_up(Memo& m, int from_line, int from_pos, int to_line, int to_pos) {
  m.cursor(from_line, from_pos);
  m.st()->anchor = m.line(from_line);
  m.line(from_line)->bstart = m.line(from_line)->bend = from_pos;
  for (int n = from_line - 1; n >= to_line; n--) {
    vexaMemoLine* left = m.line(n + 1);
    m.cursor(n, to_pos);
    setblock(m.w, left, 1);
  }
  m.st()->block_end = m.line(to_line);
}

}  // namespace

// A put breaks any line longer than 128 characters into pieces of at most 128, and a newline at
// the very end adds no empty line. For example, 200 'x' gives lines of 128 and 72, and a memo size
// of 129 + 73 = 202.
TEST(MemoData, PutSplitsAt128WithoutLosingCharacters) {
  struct Case {
    std::string in;
    std::vector<size_t> lengths;
  } cases[] = {
      {std::string(200, 'x'), {128, 72}},
      {std::string(128, 'x') + "\n", {128}},
      {std::string(128, 'x') + "\nab", {128, 2}},
      {std::string(256, 'x'), {128, 128}},
      {"a\n\nb", {1, 0, 1}},
      {"a\n", {1}},
  };
  for (const Case& c : cases) {
    Memo m(c.in.c_str());
    // The input length is printed so a failing case can be told apart.
    ASSERT_EQ(m.lines()->count, static_cast<int>(c.lengths.size())) << c.in.size();
    size_t total = 0;
    for (size_t i = 0; i < c.lengths.size(); i++) {
      EXPECT_EQ(std::string(m.line(static_cast<int>(i) + 1)->text).size(), c.lengths[i]);
      // vexaMemoSize counts each line plus one newline, including the last line.
      total += c.lengths[i] + 1;
    }
    EXPECT_EQ(vexaMemoSize(m.w), static_cast<int32_t>(total));
  }
}

TEST(MemoData, GetGivesEveryLineWithNewlineAndPutReplacesTheEmptyLine) {
  Memo m(nullptr);
  EXPECT_EQ(m.text(), "\n");
  vexaPutMemoData(m.w, "one\ntwo");
  EXPECT_EQ(m.text(), "one\ntwo\n");
  vexaPutMemoData(m.w, "three\n");
  EXPECT_EQ(m.text(), "one\ntwo\nthree\n");
  EXPECT_EQ(m.st()->current, m.line(1));
  EXPECT_EQ(m.st()->line_number, 1);
  vexaClearMemo(m.w);
  EXPECT_EQ(m.text(), "\n");
  EXPECT_EQ(vexaMemoSize(nullptr), 0);
}

// Each tab becomes 8 spaces, wherever it falls: "a\t\tb" gives 16 spaces. A line that grows past
// 128 characters is broken there, even in the middle of a tab's spaces. For example, 125 'q' and a
// tab give 125 + 3 characters, then a new line starting with the other 5 spaces.
TEST(MemoFiles, ReadKeepsLineBreaksExpandsTabsAndWrapsLongLines) {
  struct Case {
    const char* name;
    std::string data;
    std::string text;
  } cases[] = {
      {"tabs", "a\t\tb\n", std::string("a").append(16, ' ').append("b\n")},
      {"crlf", "one\r\ntwo\r\n", "one\ntwo\n"},
      {"exact127", std::string(127, 'y') + "\nz\n", std::string(127, 'y') + "\nz\n"},
      {"exact254", std::string(254, 'y') + "\n",
       std::string(128, 'y') + "\n" + std::string(126, 'y') + "\n"},
      {"no final newline", "a\nb", "a\nb\n"},
      {"tab overflow", std::string(125, 'q') + "\tr\n",
       std::string(125, 'q') + "   \n" + std::string(5, ' ') + "r\n"},
      {"empty lines", "\n\n", "\n\n"},
  };
  for (const Case& c : cases) {
    std::string path = tmpname("read");
    spit(path, c.data);
    Memo m(nullptr);
    EXPECT_EQ(vexaMemoReadFile(m.w, path.c_str()), 0) << c.name;
    EXPECT_EQ(m.text(), c.text) << c.name;
    EXPECT_EQ(vexaIsMemoChanged(m.w), 1) << c.name;
    // Every case reuses the same path, so the file is removed each time.
    unlink(path.c_str());
  }
}

// A file read goes in after the current line, not at the end, and the cursor stays on the line it
// was on.
TEST(MemoFiles, ReadInsertsAfterTheCurrentLine) {
  std::string path = tmpname("after");
  spit(path, "x\ny\n");
  Memo m("a\nb\n");
  m.cursor(1, 0);
  ASSERT_EQ(vexaMemoReadFile(m.w, path.c_str()), 0);
  EXPECT_EQ(m.text(), "a\nx\ny\nb\n");
  EXPECT_EQ(m.st()->current, m.line(1));
  unlink(path.c_str());
}

// An empty file reads as success and adds nothing. Neither failing read touches the text.
TEST(MemoFiles, EmptyAndUnreadableFiles) {
  std::string path = tmpname("empty");
  spit(path, "");
  Memo m("keep\n");
  EXPECT_EQ(vexaMemoReadFile(m.w, path.c_str()), 0);
  EXPECT_EQ(m.text(), "keep\n");
  EXPECT_EQ(vexaMemoReadFile(m.w, (path + "-missing").c_str()), ERR_OPEN_FILE);
  EXPECT_EQ(vexaMemoReadFile(m.w, "/"), ERR_READ);  // a directory opens but cannot be read
  EXPECT_EQ(m.text(), "keep\n");
  unlink(path.c_str());
}

TEST(MemoFiles, WriteRoundTripClearsChanged) {
  std::string path = tmpname("write");
  // The 128-character line fills a line exactly, and the round trip shows it is written and read
  // back without an extra break.
  std::string text = "first\n" + std::string(128, 'w') + "\n\nlast\n";
  Memo m(text.c_str());
  vexaSetMemoChanged(m.w, 1);
  ASSERT_EQ(vexaMemoWriteFile(m.w, path.c_str()), 0);
  EXPECT_EQ(vexaIsMemoChanged(m.w), 0);
  EXPECT_EQ(slurp(path), text);
  Memo back(nullptr);
  ASSERT_EQ(vexaMemoReadFile(back.w, path.c_str()), 0);
  EXPECT_EQ(back.text(), text);
  unlink(path.c_str());
}

// The changed mark is cleared only by a successful write, so both failures must leave it set.
TEST(MemoFiles, FailedWritesAreReportedAndKeepTheChangedMark) {
  Memo m("a\nb\n");
  vexaSetMemoChanged(m.w, 1);
  EXPECT_EQ(vexaMemoWriteFile(m.w, "/nonexistent-dir/x"), ERR_CREATE_FILE);
  EXPECT_EQ(vexaIsMemoChanged(m.w), 1);
  // /dev/full accepts the open but fails every write, which separates ERR_WRITE from
  // ERR_CREATE_FILE. The check is skipped where the device cannot be opened for writing.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(vexaMemoWriteFile(m.w, "/dev/full"), ERR_WRITE);
    EXPECT_EQ(vexaIsMemoChanged(m.w), 1);
    mark_down(m, 1, 0, 2, 1);
    EXPECT_EQ(vexaMemoWriteBlock(m.w, "/dev/full"), ERR_WRITE);
  }
  EXPECT_EQ(vexaMemoWriteBlock(m.w, "/nonexistent-dir/x"), ERR_CREATE_FILE);
}

TEST(MemoBlock, OneLineMarkWriteCutAndPaste) {
  std::string path = tmpname("block");
  // Removes any leftover file so the written block is the only content.
  unlink(path.c_str());
  Memo m("abcdefgh\n");
  m.cursor(1, 2);
  m.st()->anchor = m.line(1);
  // The anchor is at column 2 and the cursor at column 5. setblock with 0 moves bend to the
  // cursor, giving the block 2..5, "cde".
  m.line(1)->bstart = m.line(1)->bend = 2;
  m.line(1)->col = 5;
  setblock(m.w, m.line(1), 0);
  EXPECT_EQ(m.line(1)->bend, 5);
  ASSERT_EQ(vexaMemoWriteBlock(m.w, path.c_str()), 0);
  EXPECT_EQ(slurp(path), "cde\n");
  // Cutting removes only the marked columns, "cde". The clipboard keeps the whole source line,
  // "abcdefgh", which is how the paste below knows what to restore. The anchor is cleared, so no
  // block remains.
  kill_block(m.w);
  EXPECT_EQ(m.text(), "abfgh\n");
  EXPECT_EQ(clipboard(), "abcdefgh|");
  EXPECT_EQ(m.st()->anchor, nullptr);
  m.cursor(1, 2);
  insert_block(m.w);
  EXPECT_EQ(m.text(), "abcdefgh\n");
  unlink(path.c_str());
}

TEST(MemoBlock, OperationsAcrossLineBoundaries) {
  // Each case marks a block, runs one operation and compares the text and the clipboard.
  struct Case {
    const char* name;
    const char* text;
    bool up;
    int from_line, from_pos, to_line, to_pos;
    // Cutting across lines never joins them. Lines fully inside the block disappear, and the end
    // lines keep their unmarked parts. For example, "aaaa\nbbbb\ncccc" cut from (1,2) to (3,1)
    // gives "aa\nccc\n". A paste splits the target line at the cursor, so copying "aa"/"bb" into
    // "xyz" at column 1 gives "xaa" and "bbyz".
    int op;  // 0 cut, 1 copy at (at_line, at_pos), 2 cut then paste at (at_line, at_pos)
    int at_line, at_pos;
    const char* want;
    const char* clip;
  } cases[] = {
      {"cut down mid to mid", "aaaa\nbbbb\ncccc\n", false, 1, 2, 3, 1, 0, 0, 0, "aa\nccc\n",
       "aaaa|bbbb|cccc|"},
      {"cut down from column 0", "aaaa\nbbbb\ncccc\n", false, 1, 0, 2, 0, 0, 0, 0, "bbbb\ncccc\n",
       "aaaa|"},
      {"cut up over three lines", "aaaa\nbbbb\ncccc\n", true, 3, 2, 1, 1, 0, 0, 0, "a\ncc\n",
       "aaaa|bbbb|cccc|"},
      {"cut every line", "aaaa\nbbbb\n", false, 1, 0, 2, 4, 0, 0, 0, "\n", "aaaa|bbbb|"},
      {"copy down into line", "aaaa\nbbbb\nxyz\n", false, 1, 2, 2, 2, 1, 3, 1,
       "aaaa\nbbbb\nxaa\nbbyz\n", nullptr},
      {"copy up keeps text order", "aaaa\nbbbb\ncccc\nxy\n", true, 3, 2, 1, 1, 1, 4, 1,
       "aaaa\nbbbb\ncccc\nxaaa\nbbbb\nccy\n", nullptr},
      {"move whole lines", "aaaa\nbbbb\ncccc\n", false, 1, 0, 2, 0, 2, 2, 4, "bbbb\ncccc\naaaa\n",
       "aaaa|"},
      {"column 128 line", nullptr, false, 1, 127, 2, 1, 0, 0, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The case without text uses a full 128-character line. Marking from column 127 to column 1 of
    // the next line must drop one 'L' and one 'm', without breaking the line again.
    std::string text = c.text ? c.text : std::string(128, 'L') + "\nmm\n";
    Memo m(text.c_str());
    if (c.up)
      mark_up(m, c.from_line, c.from_pos, c.to_line, c.to_pos);
    else
      mark_down(m, c.from_line, c.from_pos, c.to_line, c.to_pos);
    if (c.op == 0) {
      kill_block(m.w);
    } else if (c.op == 1) {
      m.cursor(c.at_line, c.at_pos);
      copy_block(m.w);
    } else {
      kill_block(m.w);
      // A cut can leave fewer lines than at_line, so the target is clamped to the last line. In
      // the "move whole lines" case, two lines remain and the paste goes at column 4 of "cccc".
      m.cursor(c.at_line < m.lines()->count ? c.at_line : m.lines()->count, 0);
      m.st()->current->col = c.at_pos;
      insert_block(m.w);
    }
    if (c.text) {
      EXPECT_EQ(m.text(), c.want) << c.name;
    } else {
      EXPECT_EQ(m.text(), std::string(127, 'L') + "\nm\n") << c.name;
    }
    // The copy cases leave the clipboard unchecked.
    if (c.clip) {
      EXPECT_EQ(clipboard(), c.clip) << c.name;
    }
    // line_number must still equal current's 1-based position after every operation. The lambda
    // recounts it by walking from the first line.
    EXPECT_EQ(
        m.st()->line_number, 1 +
                                 [&] {
                                   int n = 0;
                                   for (auto* l = m.line(1); l && l != m.st()->current;
                                        l = static_cast<vexaMemoLine*>(list_next(m.lines(), l)))
                                     n++;
                                   return n;
                                 }())
        << c.name;
    // Every operation, copying included, sets the changed mark.
    EXPECT_EQ(vexaIsMemoChanged(m.w), 1) << c.name;
  }
  // vexaClipboard is a global list that outlives every Memo, so it is emptied here.
  list_free(&vexaClipboard);
}

TEST(MemoBlock, RangeWideAndWay) {
  // A zeroed line, so block fields not set below start at 0.
  vexaMemoLine l{};
  std::snprintf(l.text, sizeof l.text, "abcdefgh");
  // bstart is above bend on purpose. The cases show block_range counts both ends, in either order:
  // columns 2 to 5 are inside, 1 and 6 outside.
  l.bstart = 5;
  l.bend = 2;
  struct {
    int pos;
    int in;
  } cases[] = {{1, 0}, {2, 1}, {4, 1}, {5, 1}, {6, 0}};
  for (auto c : cases) {
    l.col = c.pos;
    EXPECT_EQ(block_range(&l), c.in) << c.pos;
  }
  // Widening by 3 moves bstart from 5 to 8 and leaves bend at 2.
  block_wide(&l, 3);
  EXPECT_EQ(l.bstart, 8);
  EXPECT_EQ(l.bend, 2);

  Memo m("aaaa\nbbbb\ncccc\n");
  mark_down(m, 1, 1, 2, 2);
  // A downward mark reports direction 2, an upward one 1, and 0 once clear_block has run.
  EXPECT_EQ(get_way(m.w), 2);
  clear_block(m.w);
  EXPECT_EQ(m.line(1)->bend, 0);
  EXPECT_EQ(m.line(2)->bend, 0);
  mark_up(m, 3, 1, 2, 2);
  EXPECT_EQ(get_way(m.w), 1);
  clear_block(m.w);
  EXPECT_EQ(get_way(m.w), 0);
}
