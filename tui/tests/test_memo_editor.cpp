// The memo editor's event procedure on the virtual screen: keys, painting, the block keys,
// search and replace (case-insensitive Cyrillic in CP866) and the search forms.
#include "tui_harness.h"

#include <cstring>
#include <string>

#include "tui/vexamemo.h"

namespace {

// Drives the memo editor mostly by handing single events straight to Widget_Memo_Event_Proc, using
// vexaRunApplication only where the run loop itself is tested. The Memo fixture opens a form with
// one memo widget and registers it. It exposes the editor state (current line with its scroll and
// col, line_number, top), finds the n-th line counting from 1, and reads the whole text back
// through vexaGetMemoData, where every line ends in a newline. key reports consumption as the
// event turning into VEXA_EV_NONE, drain feeds queued follow-up events back to the editor, and to
// places the cursor directly. Searches read Last_Search and Last_Replace, which the tests fill
// first.
class Memo : public Tui {
 protected:
  vexaForm* form = nullptr;
  vexaWidget* w = nullptr;

  void open(const char* text, int width = 20, int height = 5, int flags = 0) {
    form = vexaCreateForm("M", 0, 0, 40, height + 2, " M ", nullptr, 0, 0, nullptr);
    ASSERT_NE(form, nullptr);
    w = vexaCreateMemoWidget("memo", 1, 1, width, height, text, flags);
    ASSERT_NE(w, nullptr);
    vexaInsertWidget(form, w);
    vexaInsertForm(form);
  }
  vexaMemoState* st() { return static_cast<vexaMemoState*>(w->extra); }
  ListHead* lines() { return static_cast<ListHead*>(w->items); }
  // Counts from 1. A number of 0 or less also gives the first line, and a number past the end
  // gives null.
  vexaMemoLine* line(int n) {
    auto* l = static_cast<vexaMemoLine*>(list_first(lines()));
    while (l && --n > 0) l = static_cast<vexaMemoLine*>(list_next(lines(), l));
    return l;
  }
  // Allocates one byte more than vexaMemoSize and drops it after the copy, so the string holds
  // only the text.
  std::string text() {
    std::string buf(static_cast<size_t>(vexaMemoSize(w)) + 1, '\0');
    vexaGetMemoData(w, buf.data());
    buf.resize(buf.size() - 1);
    return buf;
  }
  int pos() { return st()->current->scroll + st()->current->col; }
  // Sends one key; true when the editor consumed it.
  bool key(int code) {
    vexaEvent e{};
    e.type = VEXA_EV_KEY;
    e.code = code;
    Widget_Memo_Event_Proc(w, &e);
    return e.type == VEXA_EV_NONE;
  }
  void keys(std::initializer_list<int> codes) {
    for (int c : codes) key(c);
  }
  // Runs the queued events through the editor (a queued End after Backspace).
  void drain() {
    while (Event_Queue.count) {
      vexaEvent e{};
      vexaGetEvent(&e);
      Widget_Memo_Event_Proc(w, &e);
    }
  }
  void command(int code, int param) {
    vexaEvent e{};
    e.type = VEXA_EV_COMMAND;
    e.code = code;
    e.param = param;
    Widget_Memo_Event_Proc(w, &e);
  }
  // Sets current and line_number together, because tests compare line_number with the line
  // reached. It also resets scroll, so col is the column in the line.
  void to(int n, int position) {
    st()->current = line(n);
    st()->line_number = n;
    line(n)->scroll = 0;
    line(n)->col = position;
  }
};

}  // namespace

TEST_F(Memo, EditingKeys) {
  struct Case {
    const char* name;
    const char* text;
    int line, position;
    std::vector<int> keys;
    const char* want;
    int want_line, want_pos;
  } cases[] = {
      {"enter splits", "abcdef", 1, 3, {VEXA_KEY_ENTER}, "abc\ndef\n", 2, 0},
      {"backspace removes an empty line", "abc\n\nx", 2, 0, {VEXA_KEY_BS}, "abc\nx\n", 1, 3},
      {"backspace deletes before", "abc", 1, 2, {VEXA_KEY_BS}, "ac\n", 1, 1},
      {"del at line end does not join", "ab\ncd", 1, 2, {VEXA_KEY_DEL}, "ab\ncd\n", 1, 2},
      {"del removes an empty line", "ab\n\ncd", 2, 0, {4}, "ab\ncd\n", 2, 0},
      {"typing inserts", "ac", 1, 1, {'b'}, "abc\n", 1, 2},
      {"typing cyrillic byte", "", 1, 0, {0xAF}, "\xAF\n", 1, 1},
      {"tab inserts 8 blanks", "ab", 1, 1, {VEXA_KEY_TAB}, "a        b\n", 1, 9},
      {"ctrl-y deletes the line", "a\nb\nc", 2, 0, {25}, "a\nc\n", 2, 0},
      {"ctrl-y on the last line", "a\nb", 2, 0, {25}, "a\n", 1, 0},
      {"home end", "abcdef", 1, 3, {VEXA_KEY_HOME, 'x', VEXA_KEY_END, 'y'}, "xabcdefy\n", 1, 8},
      {"left right",
       "abc",
       1,
       0,
       {VEXA_KEY_LEFT, VEXA_KEY_RIGHT, VEXA_KEY_RIGHT, 'x'},
       "abxc\n",
       1,
       3},
      {"up at the first line stays", "a\nb", 1, 0, {VEXA_KEY_UP}, "a\nb\n", 1, 0},
      {"down at the last line stays", "a\nb", 2, 0, {VEXA_KEY_DOWN}, "a\nb\n", 2, 0},
      {"down follows the column", "abcd\nxy", 1, 3, {VEXA_KEY_DOWN}, "abcd\nxy\n", 2, 2},
  };
  for (const Case& c : cases) {
    open(c.text);
    to(c.line, c.position);
    for (int k : c.keys) key(k);
    drain();
    EXPECT_EQ(text(), c.want) << c.name;
    EXPECT_EQ(st()->line_number, c.want_line) << c.name;
    EXPECT_EQ(st()->current, line(c.want_line)) << c.name;
    EXPECT_EQ(pos(), c.want_pos) << c.name;
    vexaDestroyForm(form);
    form = nullptr;
  }
  list_free(&vexaClipboard);
}

TEST_F(Memo, TabInAFullLineAndTabNextAreLeftToTheForm) {
  std::string long_line(120, 'a');
  open(long_line.c_str());
  // 120 characters plus the 8 blanks of a Tab would pass 128, so the key is not consumed and the
  // text is unchanged.
  EXPECT_FALSE(key(VEXA_KEY_TAB));
  EXPECT_EQ(text(), long_line + "\n");
  vexaDestroyForm(form);
  open("x", 20, 5, VEXA_W_TABNEXT);
  // With VEXA_W_TABNEXT, Tab is consumed and queues a NEXT command instead of inserting blanks.
  EXPECT_TRUE(key(VEXA_KEY_TAB));
  vexaEvent e{};
  vexaGetEvent(&e);
  EXPECT_EQ(e.type, VEXA_EV_COMMAND);
  EXPECT_EQ(e.code, VEXA_CMD_NEXT);
  EXPECT_EQ(text(), "x\n");
}

TEST_F(Memo, TypingIntoAFullLineKeeps128Characters) {
  std::string full(128, 'a');
  open(full.c_str());
  to(1, 0);
  // Inserting into a full line of 128 drops the last character, so the length stays at 128.
  key('b');
  EXPECT_EQ(text(), "b" + std::string(127, 'a') + "\n");
  to(1, 128);
  key('c');
  EXPECT_EQ(std::strlen(line(1)->text), 128u);
}

TEST_F(Memo, PastTheLastColumnNothingIsTypedAndTheCursorStays) {
  std::string full(128, 'a');
  open(full.c_str());
  to(1, 0);
  key(VEXA_KEY_END);
  ASSERT_EQ(pos(), 128);
  for (char c : std::string("overflow")) key(c);
  EXPECT_EQ(pos(), 128);
  EXPECT_EQ(text(), full + "\n");
}

TEST_F(Memo, ToolkitCommandsAreNotKeys) {
  open("abc\ndef");
  for (int code : {VEXA_CMD_ACTIVATE, VEXA_CMD_DEACTIVATE, VEXA_CMD_LEAVE, VEXA_CMD_NEXT,
                   VEXA_CMD_TOGGLE, VEXA_CMD_TAGGED, VEXA_CMD_FOCUS})
    command(code, 0);
  EXPECT_EQ(text(), "abc\ndef\n");
  // The form list still holds only this form, so none of these commands opened a search form.
  EXPECT_EQ(list_first(&vexaForms), form);  // no search form was opened
  EXPECT_EQ(vexaForms.count, 1);
}

TEST_F(Memo, PaintShowsTheWindowAndTheBlock) {
  open("hello world\nsecond\n", 8, 3);
  to(1, 2);
  key(2);  // Ctrl-B at column 2
  keys({VEXA_KEY_RIGHT, VEXA_KEY_RIGHT});
  EXPECT_EQ(at(1, 1, 8), "hello wo");
  EXPECT_EQ(at(2, 1, 8), "second  ");
  EXPECT_EQ(at(3, 1, 8), "        ");
  // The widget starts at screen column 1, so screen columns 3 to 5 are text columns 2 to 4. The
  // open block, from column 2 through the cursor at column 4, takes the block colour; screen
  // column 6 does not.
  EXPECT_EQ(colour(1, 1), 10);
  EXPECT_EQ(colour(1, 3), 17);
  EXPECT_EQ(colour(1, 5), 17);
  EXPECT_EQ(colour(1, 6), 10);
  EXPECT_EQ(st()->cursor_row, 0);
}

TEST_F(Memo, BlockKeysMoveAndCut) {
  // Ctrl-V with the cursor after the block on the same line moves the marked text.
  open("abcdefgh");
  to(1, 1);
  key(2);
  keys({VEXA_KEY_RIGHT, VEXA_KEY_RIGHT});
  key(2);  // block "bc" closed
  keys({VEXA_KEY_END});
  key(22);
  EXPECT_EQ(text(), "adefghbc\n");
  vexaDestroyForm(form);

  // Ctrl-V with the cursor before the block on the same line.
  open("abcdefgh");
  to(1, 4);
  key(2);
  keys({VEXA_KEY_RIGHT, VEXA_KEY_RIGHT});
  key(2);  // "ef"
  keys({VEXA_KEY_HOME});
  key(22);
  EXPECT_EQ(text(), "efabcdgh\n");
  vexaDestroyForm(form);

  // Ctrl-Y on an open block cuts it; Ctrl-U pastes it back.
  open("abcdefgh");
  to(1, 2);
  key(2);
  keys({VEXA_KEY_RIGHT, VEXA_KEY_RIGHT, VEXA_KEY_RIGHT});
  // The open block runs from column 2 up to the cursor at column 5, so 'cde' is cut.
  key(25);
  EXPECT_EQ(text(), "abfgh\n");
  to(1, 2);
  key(21);
  EXPECT_EQ(text(), "abcdefgh\n");
  vexaDestroyForm(form);

  // Ctrl-C duplicates a closed block over two lines at the cursor.
  open("1234\nabcd\nxy");
  to(1, 2);
  key(2);
  key(VEXA_KEY_DOWN);
  key(2);
  to(3, 1);
  key(3);
  EXPECT_EQ(text(), "1234\nabcd\nx34\naby\n");
  list_free(&vexaClipboard);
}

TEST_F(Memo, GotoLineShowsTheLineAtTheTop) {
  std::string t;
  for (int i = 1; i <= 60; i++) t += std::string("line").append(std::to_string(i)) + "\n";
  open(t.c_str());
  to(40, 0);
  st()->top = line(38);
  vexaVirtualKey('5');
  vexaVirtualKey(VEXA_KEY_ENTER);
  key(12);
  EXPECT_EQ(st()->current, line(5));
  EXPECT_EQ(st()->top, line(5));
  EXPECT_EQ(st()->line_number, 5);
  EXPECT_EQ(at(1, 1, 6), "line5 ");
}

TEST_F(Memo, PageKeysKeepTheLineNumber) {
  std::string t;
  for (int i = 1; i <= 12; i++) t += std::string("l").append(std::to_string(i)) + "\n";
  open(t.c_str(), 20, 5);
  key(VEXA_KEY_PGDN);
  EXPECT_EQ(st()->line_number, 6);
  EXPECT_EQ(st()->current, line(6));
  key(VEXA_KEY_PGDN);
  key(VEXA_KEY_PGDN);
  EXPECT_EQ(st()->current, line(12));
  EXPECT_EQ(st()->line_number, 12);
  key(VEXA_KEY_PGUP);
  EXPECT_EQ(st()->current, line(st()->line_number));
}

TEST_F(Memo, SearchIgnoresCyrillicCaseUnlessAsked) {
  // CP866: "привет" in small letters, the text holds it in capitals.
  const char* lower = "\xAF\xE0\xA8\xA2\xA5\xE2";
  const char* upper = "\x8F\x90\x88\x82\x85\x92";
  std::string t = std::string("first\nsay ") + upper + " now\n";
  open(t.c_str());
  std::strcpy(Last_Search, lower);
  command(VEXA_MEMO_CMD_SEARCH, 2);  // case-sensitive: not found, nothing changes
  EXPECT_EQ(st()->current, line(1));
  EXPECT_EQ(pos(), 0);
  command(VEXA_MEMO_CMD_SEARCH, 0);
  EXPECT_EQ(st()->current, line(2));
  EXPECT_EQ(st()->top, line(2));
  EXPECT_EQ(st()->line_number, 2);
  EXPECT_EQ(pos(), 4);
  std::strcpy(Last_Search, "FIRST");
  command(VEXA_MEMO_CMD_SEARCH, 4);  // global: from the first line's start
  EXPECT_EQ(st()->current, line(1));
  EXPECT_EQ(pos(), 0);
}

TEST_F(Memo, SearchFromPastTheLineEndStaysInTheLine) {
  std::string full(128, 'z');
  open((full + "\nzz").c_str());
  to(1, 128);
  std::strcpy(Last_Search, "z");
  command(VEXA_MEMO_CMD_SEARCH, 2);
  EXPECT_EQ(st()->current, line(2));
  EXPECT_EQ(pos(), 0);
}

TEST_F(Memo, ReplaceAnswersAndRest) {
  struct Case {
    const char* name;
    const char* text;
    const char *find, *with;
    int options;
    std::vector<int> answers;
    const char* want;
  } cases[] = {
      {"two letters by one", "abcdef", "cd", "X", 8 | 4, {}, "abXef\n"},
      {"N skips and ends", "aa aa\naa", "aa", "b", 8, {'n'}, "aa aa\naa\n"},
      {"Y replaces one and ends", "aa aa\naa", "aa", "b", 8, {'y'}, "b aa\naa\n"},
      {"R replaces the rest", "aa aa\naa", "aa", "b", 8, {'q', 'r'}, "b b\nb\n"},
      {"no prompt, case-insensitive", "Ab ab\nAB", "ab", "c", 8 | 4, {}, "c c\nc\n"},
      {"replacement holding the text ends", "a a", "a", "aa", 8 | 4, {}, "aa aa\n"},
  };
  // With option 8 alone, each match waits for an answer queued beforehand: 'n' skips and ends, 'y'
  // replaces one match and ends, and 'r' replaces this match and the rest after 'q' is passed
  // over. With 8 | 4, every match is replaced without asking. A replacement containing the pattern
  // does not rescan what it inserted.
  for (const Case& c : cases) {
    open(c.text);
    std::strcpy(Last_Search, c.find);
    std::strcpy(Last_Replace, c.with);
    for (int k : c.answers) vexaVirtualKey(k);
    command(VEXA_MEMO_CMD_REPLACE, c.options);
    EXPECT_EQ(text(), c.want) << c.name;
    vexaDestroyForm(form);
    vexaFlushEvents();
  }
}

TEST_F(Memo, SearchFormPostsTheCommandWithItsOptions) {
  open("abc");
  key(23);  // Ctrl-W
  vexaForm* search = vexaGetForm("Search");
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->userdata, w);
  EXPECT_EQ(static_cast<char*>(vexaGetData(search, "text")), Last_Search);
  vexaWidget* opt = vexaGetWidget(search, "opt");
  vexaSetCheckedItem(opt, 1);
  vexaEvent e{};
  e.type = VEXA_EV_COMMAND;
  e.code = VEXA_MEMO_CMD_SEARCH;
  // Memo_Event_Proc consumes the command and queues the form's destroy, then SEARCH. Its param is
  // built from the options, where checking item n adds bit 1 << n: item 1 gives 2, and items 2 and
  // 3 give 4 | 8.
  Memo_Event_Proc(search, &e);
  EXPECT_EQ(e.type, VEXA_EV_NONE);
  vexaEvent q{};
  vexaGetEvent(&q);
  EXPECT_EQ(q.code, VEXA_CMD_DESTROY);
  vexaGetEvent(&q);
  EXPECT_EQ(q.code, VEXA_MEMO_CMD_SEARCH);
  EXPECT_EQ(q.param, 2);

  key(14);  // Ctrl-N
  vexaForm* sr = vexaGetForm("SR");
  ASSERT_NE(sr, nullptr);
  opt = vexaGetWidget(sr, "opt");
  vexaSetCheckedItem(opt, 2);
  vexaSetCheckedItem(opt, 3);
  e = vexaEvent{};
  e.type = VEXA_EV_COMMAND;
  e.code = VEXA_MEMO_CMD_REPLACE;
  Memo_Event_Proc(sr, &e);
  vexaGetEvent(&q);
  vexaGetEvent(&q);
  EXPECT_EQ(q.code, VEXA_MEMO_CMD_REPLACE);
  EXPECT_EQ(q.param, 4 | 8);
}

TEST_F(Memo, FileKeysAreLeftToTheFormWithNoFiles) {
  open("abc", 20, 5, VEXA_W_NOFILES);
  EXPECT_FALSE(key(15));
  EXPECT_FALSE(key(18));
  EXPECT_FALSE(key(10));
}

TEST_F(Memo, SearchFormThroughTheRunLoop) {
  // Space on the last option moves on to the button.
  open("The memo editor.\nsecond\nthird");
  to(3, 2);
  Last_Search[0] = 0;
  vexaSetCurrent(form, "memo");
  // Ctrl-W opens the search form and 'MEMO' fills its text. Tab and Down reach the last option,
  // Space is pressed there, then Enter.
  for (int k : std::initializer_list<int>{23, 'M', 'E', 'M', 'O', VEXA_KEY_TAB, VEXA_KEY_DOWN, ' ',
                                          VEXA_KEY_ENTER})
    vexaVirtualKey(k);
  vexaVirtualKey(VEXA_KEY_CTRL_X);
  vexaRunApplication();
  EXPECT_EQ(vexaGetForm("Search"), nullptr);
  EXPECT_EQ(st()->line_number, 1);
  EXPECT_EQ(pos(), 4);
  vexaDestroyForm(form);
}
