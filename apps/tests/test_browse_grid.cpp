// The browse grid on an in-memory table through the toolkit's virtual screen: the page
// and its refill modes, movement and its ends, sideways scrolling, tags, type-ahead,
// search, go to, locate, and every change path with its refusal.
#include <cstring>
#include <string>
#include <vector>

#include "apps/browse.h"
#include "memory_table.h"
#include "tui/tests/tui_harness.h"

namespace {

class Grid : public Tui {
 protected:
  MemoryTable table;
  vexaForm* form = nullptr;
  vexaWidget* grid = nullptr;

  // Each test starts with an empty message list, because the list is a function-local static that
  // would otherwise carry messages over from the test before. The grid's messages are then sent to
  // record().
  void SetUp() override {
    Tui::SetUp();
    messages().clear();
    browse_message = record;
  }

  // Fills the table with NAME C(10) and AGE N(3), each with a tag of the same name. Record i gets
  // names[(i-1) % 12] and age 19+i, so record 1 is Smith 20 and record 4 is Baker 23. Past twelve
  // records the names repeat.
  void people(int count) {
    table.add_field("NAME", 'C', 10);
    table.add_field("AGE", 'N', 3);
    table.add_tag("NAME", "NAME");
    table.add_tag("AGE", "AGE");
    const char* names[] = {"Smith", "Adams", "Jones", "Baker", "Jonson", "Brown",
                           "Clark", "Davis", "Evans", "Ford",  "Gray",   "Hill"};
    for (int i = 0; i < count; i++) table.add({names[i % 12], std::to_string(20 + i)});
  }
  // Must run after the table is filled, since the page is already built when make returns. The
  // grid sits one row below the form's top, and `hidden` is a comma-separated list of field names
  // to leave out.
  void make(int height, int32_t flags = BROWSE_DEFAULT, const char* hidden = nullptr) {
    form = vexaCreateForm("browse", 1, 1, 78, 23, "people", nullptr, 0, 0, nullptr);
    ASSERT_NE(form, nullptr);
    grid = browse_create("browse", 1, 2, 76, height, MemoryTable::backend(), &table, "people",
                         hidden, flags);
    ASSERT_NE(grid, nullptr);
    vexaInsertWidget(form, grid);
  }
  // Only the form is destroyed; the grid is never destroyed on its own. The form is null when make
  // never ran.
  void TearDown() override {
    if (form) vexaDestroyForm(form);
    Tui::TearDown();
  }
  // Reaches into the grid's own state, so tests can read or set top, hscroll, tag, search and the
  // other fields directly.
  BrowseState* st() { return browse_state(grid); }
  ListHead* rows() { return static_cast<ListHead*>(grid->items); }
  // Each list item's value is a record number, so this gives the page's records from top to
  // bottom.
  std::vector<int32_t> recnos() {
    std::vector<int32_t> v;
    for (auto* it = static_cast<vexaListItem*>(list_first(rows())); it;
         it = static_cast<vexaListItem*>(list_next(rows(), it)))
      v.push_back(it->value);
    return v;
  }
  int32_t current() { return browse_current_recno(grid); }
  // Gives the drawn text of the current row, or an empty string when the list has no current node.
  std::string current_text() {
    auto* it = reinterpret_cast<vexaListItem*>(rows()->current);
    return it ? it->text : "";
  }
  // Runs the form over the queued keys (the run ends when they are used up).
  void run(std::initializer_list<int> codes) {
    keys(codes);
    vexaExecForm(form);
  }
  // Queues the keys before, then the text as typed characters, then the keys after, and runs the
  // form once. The form uses them in exactly that order.
  void run_text(std::initializer_list<int> before, const char* text,
                std::initializer_list<int> after) {
    keys(before);
    vexaVirtualType(text);
    keys(after);
    vexaExecForm(form);
  }
  // The grid's messages, in order; each still waits for a key as on a terminal.
  static std::vector<std::string>& messages() {
    static std::vector<std::string> m;
    return m;
  }
  // Because vexaWaitWindow takes a key, a test that expects a message queues one more key, usually
  // ' ', to dismiss it.
  static void record(const char* text) {
    messages().push_back(text);
    vexaWaitWindow(text, 1);
  }
  // Needs an exact match, and looks anywhere in the list, not only at the last message.
  static bool said(const std::string& text) {
    for (const auto& m : messages())
      if (m == text) return true;
    return false;
  }
  // Strips trailing blanks first, then leading ones; an all-blank string gives "".
  static std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    size_t b = s.find_first_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b);
  }
};

// Ten records on a four-row page show records 1 to 4, with the first one current.
TEST_F(Grid, PageShowsHeaderAndOneRowPerRecord) {
  people(10);
  make(4);
  EXPECT_EQ(recnos(), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(current(), 1);
  // 13 is NAME's 10 plus AGE's 3. The four-field sideways test follows the same pattern: 120 + 1 +
  // 4 + 1.
  EXPECT_EQ(st()->rowwidth, 1 + 13 + 2 + 1);
  vexaRedrawForm(form, 0);
  // The header sits on the grid's first screen row, and each record is drawn on a row below it.
  EXPECT_EQ(at(2, 2, 16), " NAME      |AGE|");
  EXPECT_EQ(at(3, 2, 16), " Smith     |20 |");
  EXPECT_EQ(at(6, 2, 16), " Baker     |23 |");
  // The current row is drawn in a colour different from the other rows.
  EXPECT_EQ(colour(3, 2), 17) << "the current row";
  EXPECT_EQ(colour(4, 2), 12);
  EXPECT_EQ(trimmed(at(7, 2, 76)), "") << "below the page";
}

// 255 fields of C(4). Field i holds "v" followed by i % 100, so field 254 holds "v54".
TEST_F(Grid, EveryOneOf255FieldsCanBeHiddenAndTheRestShow) {
  std::vector<std::string> values;
  for (int i = 1; i <= BROWSE_MAX_FIELDS; i++) {
    table.add_field((std::string("F").append(std::to_string(i))).c_str(), 'C', 4);
    values.push_back(std::string("v").append(std::to_string(i % 100)));
  }
  table.add(values);
  make(4, BROWSE_DEFAULT, "F1,F255");
  ASSERT_EQ(st()->nfields, 255);
  EXPECT_EQ(st()->hidden[1], 1);
  EXPECT_EQ(st()->hidden[255], 1) << "the last field number has its own entry";
  EXPECT_EQ(st()->hidden[254], 0);
  std::string header = st()->header;
  // Once F1 is hidden, F2 leads the header, padded to its width of 4 and followed by its
  // separator.
  EXPECT_EQ(header.substr(0, 5), "F2  |");
  ASSERT_GE(header.size(), 5u);
  EXPECT_EQ(header.substr(header.size() - 5), "F254|");
  std::string row = current_text();
  EXPECT_EQ(row.substr(row.size() - 5), "v54 |") << "the row ends with field 254";
}

TEST_F(Grid, HiddenFieldsLeaveHeaderAndRows) {
  people(3);
  // Lower-case "name" hides NAME, so the hidden list is matched without regard to case.
  make(4, BROWSE_DEFAULT, "name");
  EXPECT_STREQ(st()->header, "AGE|");
  EXPECT_EQ(current_text(), " 20 |");
}

// Each case marks current_before as the current row and sets top, then refills with the given
// mode. For example, with mode -1, current 2 and top 5, the new page 5..8 no longer holds record
// 2, so the first row, 5, becomes current.
TEST_F(Grid, RefillModesChooseTheCurrentRow) {
  const struct {
    const char* name;
    int mode;
    int32_t current_before;
    int32_t top;
    int32_t expected;
  } cases[] = {
      {"mode 0: the first row", 0, 3, 1, 1},
      {"mode 1: the last row", 1, 1, 1, 4},
      {"mode -1: the record that was current", -1, 3, 1, 3},
      {"mode -1: a record no longer on the page gives the first", -1, 2, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the table and the form from scratch, and the old form is destroyed before
    // make overwrites the pointer.
    table = MemoryTable{};
    people(10);
    if (form) vexaDestroyForm(form);
    make(4);
    // Sets the list's current node directly, without any keys.
    for (auto* it = static_cast<vexaListItem*>(list_first(rows())); it;
         it = static_cast<vexaListItem*>(list_next(rows(), it)))
      if (it->value == c.current_before) rows()->current = &it->node;
    st()->top = c.top;
    EXPECT_EQ(browse_refill(grid, c.mode), 0);
    EXPECT_EQ(current(), c.expected);
  }
}

// Record number 0 makes refill return -2 and leave the earlier page as it was.
TEST_F(Grid, TopAtRecordZeroBuildsNoPageAndKeepsTheRows) {
  people(5);
  make(4);
  st()->top = 0;
  EXPECT_EQ(browse_refill(grid, 0), -2);
  EXPECT_EQ(recnos(), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST_F(Grid, GoFailureKeepsTheOldRows) {
  people(5);
  make(4);
  // Record 99 lies beyond the five records, so positioning fails and refill returns a negative
  // value while the old rows stay.
  st()->top = 99;
  EXPECT_LT(browse_refill(grid, 0), 0);
  EXPECT_EQ(recnos(), (std::vector<int32_t>{1, 2, 3, 4}));
}

// Key codes 4 and 21 are the ASCII control codes Ctrl-D and Ctrl-U. Trace of the second case: ten
// records, height 4, four Downs. Three Downs move the current row to record 4; the fourth shifts
// the page one record, to 2..5, with 5 current and top 2.
TEST_F(Grid, MovementKeysAndTheEndsOfTheTable) {
  const int D = VEXA_KEY_DOWN, U = VEXA_KEY_UP, PD = VEXA_KEY_PGDN, PU = VEXA_KEY_PGUP;
  const struct {
    const char* name;
    int records, height;
    std::vector<int> keys;
    std::vector<int32_t> rows;
    int32_t current, top;
  } cases[] = {
      {"down inside the page", 10, 4, {D}, {1, 2, 3, 4}, 2, 1},
      {"down past the last row shifts one", 10, 4, {D, D, D, D}, {2, 3, 4, 5}, 5, 2},
      {"Ctrl-D is down", 10, 4, {4, 4, 4, 4}, {2, 3, 4, 5}, 5, 2},
      {"down at the end of the table stays", 3, 4, {D, D, D, D, D}, {1, 2, 3}, 3, 1},
      {"up at the first record stays", 10, 4, {U}, {1, 2, 3, 4}, 1, 1},
      {"up past the first row shifts back", 10, 4, {D, D, D, D, U, U, U, U}, {1, 2, 3, 4}, 1, 1},
      {"Ctrl-U is up", 10, 4, {D, D, D, D, 21, 21, 21, 21}, {1, 2, 3, 4}, 1, 1},
      {"page down", 10, 4, {PD}, {5, 6, 7, 8}, 5, 5},
      {"page down to a short last page", 6, 4, {PD}, {5, 6}, 5, 5},
      {"page down on the last page stays", 6, 4, {PD, PD}, {5, 6}, 5, 5},
      {"page up with too few records before stays", 10, 4, {D, PU}, {1, 2, 3, 4}, 2, 1},
      {"page up", 10, 4, {PD, PD, PU}, {5, 6, 7, 8}, 5, 5},
      {"a page of one row moves its top", 5, 1, {D, D}, {3}, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table = MemoryTable{};
    people(c.records);
    if (form) vexaDestroyForm(form);
    make(c.height);
    // All of a case's keys are queued first and then used up in a single run of the form.
    for (int k : c.keys) vexaVirtualKey(k);
    vexaExecForm(form);
    EXPECT_EQ(recnos(), c.rows);
    EXPECT_EQ(current(), c.current);
    EXPECT_EQ(st()->top, c.top);
  }
}

// Four C(30) fields make a 126-column row, wider than the grid's 76 columns. The largest scroll is
// therefore 126 - 76 = 50, which End reaches and Right never passes.
TEST_F(Grid, SidewaysScrollingCoversEveryField) {
  table.add_field("A", 'C', 30);
  table.add_field("B", 'C', 30);
  table.add_field("C", 'C', 30);
  table.add_field("D", 'C', 30);
  table.add({"a", "b", "c", "d"});
  make(4);
  ASSERT_EQ(st()->rowwidth, 121 + 4 + 1);
  const struct {
    const char* name;
    std::vector<int> keys;
    int32_t hscroll;
  } cases[] = {
      {"End shows the last column", {VEXA_KEY_END}, 50},
      {"Right stops at the last column", {VEXA_KEY_END, VEXA_KEY_RIGHT}, 50},
      {"Left", {VEXA_KEY_END, VEXA_KEY_LEFT}, 49},
      {"Left stops at 0", {VEXA_KEY_LEFT}, 0},
      {"Home", {VEXA_KEY_END, VEXA_KEY_HOME}, 0},
      {"Ctrl-F moves to the next field", {6}, 31},
      {"Ctrl-F stops where the last column shows", {6, 6}, 31},
      {"Ctrl-B moves back to the first field", {6, 2}, 0},
      {"Ctrl-B from inside a field moves to its start", {VEXA_KEY_END, 2}, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The form is not rebuilt between cases; only the scroll offset is reset to 0 before each one.
    st()->hscroll = 0;
    for (int k : c.keys) vexaVirtualKey(k);
    vexaExecForm(form);
    EXPECT_EQ(st()->hscroll, c.hscroll);
  }
  // At a scroll of 19, the grid's leftmost column shows '>', and the next columns show the end of
  // field A, then its separator and B's header.
  st()->hscroll = 19;
  vexaRedrawForm(form, 0);
  EXPECT_EQ(at(2, 2, 1), ">") << "a scrolled view is marked";
  EXPECT_EQ(at(2, 3, 13), "           |B");
}

// 20 is Ctrl-T, which opens the tag list. Down moves past "NO TAG" to NAME. Records 1..5 are
// Smith, Adams, Jones, Baker and Jonson, which in NAME order gives 2, 4, 3, 5, 1.
TEST_F(Grid, SelectTagOrdersThePageAndNoTagRestoresNaturalOrder) {
  people(5);
  make(5);
  run({20, VEXA_KEY_DOWN, VEXA_KEY_ENTER});
  EXPECT_STREQ(st()->tag, "NAME");
  EXPECT_EQ(recnos(), (std::vector<int32_t>{2, 4, 3, 5, 1})) << "Adams Baker Jones Jonson Smith";
  // Enter on the first item, "NO TAG", clears the tag and brings back record-number order.
  run({20, VEXA_KEY_ENTER});
  EXPECT_STREQ(st()->tag, "");
  EXPECT_EQ(recnos(), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST_F(Grid, SelectTagFormListsEveryTag) {
  people(2);
  make(4);
  // Builds the dialog without running it. Its list lines are kept in the grid state's
  // dialog_items: "NO TAG", then one line per tag with its number, name and expression.
  vexaForm* f = select_tag_form(grid);
  ASSERT_NE(f, nullptr);
  std::vector<std::string> items;
  for (auto* it = static_cast<vexaListItem*>(list_first(&st()->dialog_items)); it;
       it = static_cast<vexaListItem*>(list_next(&st()->dialog_items, it)))
    items.push_back(it->text);
  EXPECT_EQ(items, (std::vector<std::string>{"NO TAG", " 0  | NAME      |    NAME",
                                             " 1  | AGE       |    AGE"}));
  vexaDestroyForm(f);
}

// Writes over the stack below the caller, where a returned function's locals lay.
__attribute__((noinline)) void scribble_stack() {
  // volatile keeps the compiler from dropping the stores, and noinline gives the function its own
  // frame. Called between building a dialog and drawing it, it overwrites the stack the builder
  // used, so a title held only in the builder's locals would no longer draw correctly.
  volatile char junk[4096];
  for (size_t i = 0; i < sizeof junk; i++) junk[i] = 'X';
}

TEST_F(Grid, TheDialogsShowTheirTitlesAfterTheyAreBuilt) {
  people(2);
  make(4);
  // Moves the table to record 1, so the change form has a current record to describe.
  ASSERT_EQ(MemoryTable::backend()->go(&table, 1), 0);
  const struct {
    vexaForm* (*build)(vexaWidget*);
    const char* title;
  } cases[] = {
      {select_tag_form, " #  | Name        | Expr"},
      {change_record_form, " #  | Name        | type    | len   | dec   |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    vexaForm* f = c.build(grid);
    ASSERT_NE(f, nullptr);
    scribble_stack();
    vexaRedrawForm(f, 0);
    // The list sits at (1,1) in the form at (5,3): its title on row 4 from column 7.
    EXPECT_EQ(plain(at(4, 7, static_cast<int>(std::strlen(c.title)))), c.title) << row(4);
    vexaDestroyForm(f);
    // Each builder fills dialog_items, so the list is freed after each case and the next builder
    // starts from an empty one.
    vexaFreeList(&st()->dialog_items);
  }
}

// With the NAME tag, each typed character is added to the search text and the whole text is
// sought. J, Jo and Jon find Jones (record 3), and Jons finds Jonson (5). Jonsx finds nothing, yet
// record 5 stays current and the x stays in the text.
TEST_F(Grid, TypeAheadExtendsTheSearchAndKeepsAFailedCharacter) {
  people(5);
  make(5);
  browse_set_tag(grid, "NAME");
  run({'J', 'o', 'n', 's', 'x'});
  EXPECT_EQ(table.seek_keys, (std::vector<std::string>{"J", "Jo", "Jon", "Jons", "Jonsx"}));
  EXPECT_EQ(current(), 5) << "Jonson";
  EXPECT_STREQ(st()->search, "Jonsx");
  // Typing on another row starts a new text.
  run({VEXA_KEY_UP, 'S'});
  EXPECT_EQ(table.seek_keys.back(), "S");
  EXPECT_EQ(current(), 1);
}

TEST_F(Grid, TypeAheadNeedsATag) {
  people(3);
  make(4);
  // Without a tag a typed character seeks nothing.
  run({'S'});
  EXPECT_TRUE(table.seek_keys.empty());
}

TEST_F(Grid, SearchGoToAndTheirMessages) {
  people(10);
  make(4);
  // Without a tag the search only reports.
  run({19, ' '});
  EXPECT_TRUE(said("No selected tag.Press any key"));
  browse_set_tag(grid, "NAME");
  // "Jo" first matches Jones, record 3, and the page then starts at that record.
  run_text({19}, "Jo", {VEXA_KEY_ENTER});
  EXPECT_EQ(st()->top, 3);
  int before = static_cast<int>(table.seek_keys.size());
  // "Zz" costs exactly one more seek. The failure message is dismissed with ' '.
  run_text({19}, "Zz", {VEXA_KEY_ENTER, ' '});
  EXPECT_EQ(static_cast<int>(table.seek_keys.size()), before + 1);
  EXPECT_EQ(st()->top, 3) << "the page stays";
  // 7 is Ctrl-G, which goes to a record number: record 7 becomes both the page top and the current
  // row. Record 99 does not exist, so after its message the page stays at 7.
  run_text({7}, "7", {VEXA_KEY_ENTER});
  EXPECT_EQ(st()->top, 7);
  EXPECT_EQ(current(), 7);
  run_text({7}, "99", {VEXA_KEY_ENTER, ' '});
  EXPECT_EQ(st()->top, 7);
}

TEST_F(Grid, MessagesOfSearchAndGoTo) {
  people(10);
  make(4);
  browse_set_tag(grid, "NAME");
  // Keys: Ctrl-S Z z Enter (message) Space
  run_text({19}, "Zz", {VEXA_KEY_ENTER, ' '});
  EXPECT_TRUE(said("Not found:-103 End of table encountered"));
}

TEST_F(Grid, LocateFindsAndRemembersItsTexts) {
  people(10);
  make(4);
  // Without a tag the focus starts in the expression field.
  run_text({12}, "NAME=Jon", {VEXA_KEY_ENTER, VEXA_KEY_ENTER});
  EXPECT_EQ(st()->top, 3);
  // The expression is kept; Next goes on from the found record.
  run({12, VEXA_KEY_ENTER, VEXA_KEY_TAB, VEXA_KEY_ENTER});
  EXPECT_EQ(st()->top, 5);
}

// With no records, every listed key handed straight to the event procedure stays a key event,
// meaning the grid left it for the form. Only Ins acts, and it appends record 1.
TEST_F(Grid, EmptyTableLetsOnlyInsertAndTypeAheadAct) {
  table.add_field("NAME", 'C', 10);
  table.add_tag("NAME", "NAME");
  make(4);
  EXPECT_TRUE(recnos().empty());
  for (int key : std::vector<int>{VEXA_KEY_DOWN, VEXA_KEY_PGDN, VEXA_KEY_ENTER, 7, VEXA_KEY_DEL}) {
    vexaEvent e{};
    e.type = VEXA_EV_KEY;
    e.code = key;
    browse_event_proc(grid, &e);
    EXPECT_EQ(e.type, VEXA_EV_KEY) << "key " << key << " passes on";
  }
  run({VEXA_KEY_INS});
  EXPECT_EQ(table.records.size(), 1u);
  EXPECT_EQ(recnos(), (std::vector<int32_t>{1}));
}

// With ten records, Ins appends record 11 and refills the page from it, so only that row shows.
// With two records, the page has room, and record 3 joins as the last row. The new NAME is ten
// blanks.
TEST_F(Grid, InsertAppendsABlankRecordAndShowsIt) {
  const struct {
    const char* name;
    int records;
    std::vector<int32_t> rows;
  } cases[] = {
      {"more records than rows: the page starts at the new record", 10, {11}},
      {"a short table: the new record is the last row", 2, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table = MemoryTable{};
    people(c.records);
    if (form) vexaDestroyForm(form);
    make(4);
    run({VEXA_KEY_INS});
    EXPECT_EQ(recnos(), c.rows);
    EXPECT_EQ(current(), c.rows.back());
    EXPECT_EQ(table.value(c.rows.back(), "NAME"), std::string(10, ' '));
  }
}

TEST_F(Grid, RefusedInsertIsReportedAndAddsNoRow) {
  people(2);
  make(4);
  // refuse_append makes the append fail with this code. The message shows the code and its text,
  // and ' ' dismisses it.
  table.refuse_append = -1017;
  run({VEXA_KEY_INS, ' '});
  EXPECT_TRUE(said("Cannot append record:-1017 Read-only table"));
  EXPECT_EQ(table.records.size(), 2u);
  EXPECT_EQ(recnos(), (std::vector<int32_t>{1, 2}));
}

// Del asks for confirmation: Tab then Enter picks No, and Enter alone picks Yes. records[i][0] is
// a record's mark byte, ' ' when live and '*' when deleted, and the row's first character shows
// the same mark. 18 is Ctrl-R, which undeletes.
TEST_F(Grid, DeleteAndUndeleteNeedAYes) {
  people(3);
  make(4);
  run({VEXA_KEY_DOWN, VEXA_KEY_DEL, VEXA_KEY_TAB, VEXA_KEY_ENTER});
  EXPECT_EQ(table.records[1][0], ' ') << "No deletes nothing";
  run({VEXA_KEY_DOWN, VEXA_KEY_DEL, VEXA_KEY_ENTER});
  EXPECT_EQ(table.records[1][0], '*');
  EXPECT_EQ(current_text()[0], '*');
  EXPECT_EQ(current(), 2) << "the grid stays on the record";
  run({VEXA_KEY_DOWN, 18, VEXA_KEY_ENTER});
  EXPECT_EQ(table.records[1][0], ' ');
  EXPECT_EQ(current_text()[0], ' ');
}

TEST_F(Grid, RefusedDeleteAndUndeleteLeaveTheStoredMark) {
  const struct {
    const char* name;
    bool deleted;
    int key;
    const char* message;
  } cases[] = {
      {"delete refused", false, VEXA_KEY_DEL, "Cannot delete record:-150 Record or file locked"},
      {"undelete refused", true, 18, "Cannot undelete record:-150 Record or file locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tui::TearDown();
    Tui::SetUp();
    form = nullptr;
    table = MemoryTable{};
    table.add_field("NAME", 'C', 10);
    // The second argument stores the record already marked as deleted.
    table.add({"Smith"}, c.deleted);
    // Both refusals are set, so whichever of delete or undelete a case uses fails with -150.
    table.refuse_delete = table.refuse_recall = -150;
    make(4);
    run({c.key, VEXA_KEY_ENTER, ' '});
    EXPECT_TRUE(said(c.message));
    EXPECT_EQ(table.records[0][0], c.deleted ? '*' : ' ');
    EXPECT_EQ(current_text()[0], c.deleted ? '*' : ' ');
  }
}

// Each field's value is stored padded to the field's width, so "Baker" becomes ten characters.
// updates counts writes, and changed is 0 again once the write is done.
TEST_F(Grid, ChangeWritesTheTypedValue) {
  people(3);
  make(4);
  // ENTER opens the form on NAME "Smith", ENTER on the field list moves to the value:
  // End, five rubs, the new text, Enter (the value goes into the record buffer), Enter
  // on "Change".
  run_text({VEXA_KEY_ENTER, VEXA_KEY_ENTER, VEXA_KEY_END, VEXA_KEY_BS, VEXA_KEY_BS, VEXA_KEY_BS,
            VEXA_KEY_BS, VEXA_KEY_BS},
           "Baker", {VEXA_KEY_ENTER, VEXA_KEY_ENTER});
  EXPECT_EQ(table.value(1, "NAME"), "Baker     ");
  EXPECT_EQ(table.updates, 1);
  EXPECT_EQ(current_text().substr(0, 12), " Baker     |");
  EXPECT_EQ(st()->changed, 0);
}

TEST_F(Grid, NumbersAreStoredRightAligned) {
  people(1);
  make(4);
  // Down in the field list picks AGE (20).
  run_text({VEXA_KEY_ENTER, VEXA_KEY_DOWN, VEXA_KEY_ENTER, VEXA_KEY_END, VEXA_KEY_BS, VEXA_KEY_BS},
           "7", {VEXA_KEY_ENTER, VEXA_KEY_ENTER});
  // A value typed into N(3) is stored right-aligned: "7" becomes two blanks and 7.
  EXPECT_EQ(table.value(1, "AGE"), "  7");
  EXPECT_EQ(table.updates, 1);
}

// Each case leaves the form with the edit still pending. Down, Up and Ins follow, each a move
// after which a pending edit could be written. Record 4, appended by Ins, is also blank, so the
// abandoned "Baker" did not carry over into the record buffer either.
TEST_F(Grid, AbandonedEditsAreNeverWritten) {
  const struct {
    const char* name;
    std::vector<int> leave;
  } cases[] = {
      {"Cancel", {VEXA_KEY_TAB, VEXA_KEY_ENTER}},
      {"Ctrl-X", {VEXA_KEY_CTRL_X}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table = MemoryTable{};
    people(3);
    if (form) vexaDestroyForm(form);
    make(4);
    keys({VEXA_KEY_ENTER, VEXA_KEY_ENTER, VEXA_KEY_END, VEXA_KEY_BS, VEXA_KEY_BS, VEXA_KEY_BS,
          VEXA_KEY_BS, VEXA_KEY_BS});
    vexaVirtualType("Baker");
    vexaVirtualKey(VEXA_KEY_ENTER);
    for (int k : c.leave) vexaVirtualKey(k);
    // Moves after the form: nothing may write the abandoned value.
    keys({VEXA_KEY_DOWN, VEXA_KEY_UP, VEXA_KEY_INS});
    vexaExecForm(form);
    EXPECT_EQ(table.value(1, "NAME"), "Smith     ");
    EXPECT_EQ(table.updates, 0);
    EXPECT_EQ(table.value(4, "NAME"), std::string(10, ' ')) << "the appended record is blank";
    EXPECT_EQ(st()->changed, 0);
  }
}

TEST_F(Grid, RefusedChangeIsReportedAndTheStoredRecordShown) {
  people(3);
  make(4);
  table.refuse_update = -150;
  keys({VEXA_KEY_ENTER, VEXA_KEY_ENTER, VEXA_KEY_END, VEXA_KEY_BS, VEXA_KEY_BS, VEXA_KEY_BS,
        VEXA_KEY_BS, VEXA_KEY_BS});
  vexaVirtualType("Baker");
  keys({VEXA_KEY_ENTER, VEXA_KEY_ENTER, ' '});
  vexaExecForm(form);
  EXPECT_TRUE(said("Cannot change record:-150 Record or file locked"));
  EXPECT_EQ(table.value(1, "NAME"), "Smith     ");
  EXPECT_EQ(current_text().substr(0, 12), " Smith     |");
  // Byte 0 of the buffer is the mark, so NAME lies at bytes 1..10. After the refusal, the buffer
  // holds the stored record again instead of the edit.
  EXPECT_EQ(table.buffer.substr(1, 10), "Smith     ")
      << "the record buffer holds the stored record";
  EXPECT_EQ(st()->changed, 0);
}

// Change holds the record's lock from its look at the stored record until the write is
// done, so no other user's write falls in between; a record another user holds is refused
// with the code and the edit stays in the form, unwritten.
TEST_F(Grid, ChangeHoldsTheRecordLockFromTheLookToTheWrite) {
  const struct {
    int32_t refuse_lock;
    const char* name;  // NAME of record 1 afterwards
    int updates;
  } cases[] = {{0, "Baker     ", 1}, {-150, "Smith     ", 0}};
  // With refuse_lock 0, one lock is taken, the write happens, and one unlock follows. With -150,
  // no lock counts as taken, the message is dismissed with ' ', and Ctrl-X leaves the form with
  // nothing written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuse_lock);
    table = MemoryTable{};
    people(3);
    if (form) vexaDestroyForm(form);
    make(4);
    table.refuse_lock = c.refuse_lock;
    keys({VEXA_KEY_ENTER, VEXA_KEY_ENTER, VEXA_KEY_END, VEXA_KEY_BS, VEXA_KEY_BS, VEXA_KEY_BS,
          VEXA_KEY_BS, VEXA_KEY_BS});
    vexaVirtualType("Baker");
    keys({VEXA_KEY_ENTER, VEXA_KEY_ENTER, ' ', VEXA_KEY_CTRL_X});
    vexaExecForm(form);
    EXPECT_EQ(table.value(1, "NAME"), c.name);
    EXPECT_EQ(table.updates, c.updates);
    EXPECT_EQ(table.locks, table.unlocks) << "every lock the form took is given back";
    EXPECT_EQ(table.locks, c.refuse_lock ? 0 : 1);
    if (c.refuse_lock) {
      EXPECT_TRUE(said("Cannot change record:-150 Record or file locked"));
    }
  }
}

TEST_F(Grid, MemoFieldsAreReadOnlyInTheChangeForm) {
  table.add_field("NAME", 'C', 10);
  table.add_field("NOTES", 'M', 10);
  // A memo's field holds a block reference, here nine blanks and 5, and the form shows it trimmed
  // to "5".
  table.add({"Smith", "         5"});
  make(4);
  ASSERT_EQ(MemoryTable::backend()->go(&table, 1), 0);
  vexaForm* f = change_record_form(grid);
  ASSERT_NE(f, nullptr);
  vexaWidget* list = vexaGetWidget(f, "list");
  vexaWidget* data = vexaGetWidget(f, "data");
  auto* items = static_cast<ListHead*>(list->items);
  // Picks the last item, NOTES, and sends the chosen notice that the list itself would send.
  items->current = static_cast<ListNode*>(list_last(items));
  vexaEvent n{};
  n.type = VEXA_EV_NOTIFY;
  n.code = VEXA_CMD_CHOSEN;
  n.object = list;
  f->callback(f, &n);
  EXPECT_TRUE(data->flags & VEXA_W_DISABLED);
  EXPECT_STREQ(static_cast<char*>(data->data), "5");
  // Even a leave event from the value field never replaces a memo's block reference.
  std::snprintf(static_cast<char*>(data->data), 4, "99");
  vexaEvent leave{};
  leave.type = VEXA_EV_COMMAND;
  leave.code = VEXA_CMD_LEAVE;
  leave.object = data;
  f->callback(f, &leave);
  // The mark byte and NAME's ten bytes come first, so NOTES starts at offset 11.
  EXPECT_EQ(table.buffer.substr(11, 10), "         5");
  EXPECT_EQ(st()->changed, 0);
  vexaDestroyForm(f);
  // Through the keys: the memo row, Tab to "Change", digits, Enter: nothing is written.
  run({VEXA_KEY_ENTER, VEXA_KEY_DOWN, VEXA_KEY_TAB, '9', '9', VEXA_KEY_ENTER, VEXA_KEY_CTRL_X});
  EXPECT_EQ(table.updates, 0);
  EXPECT_EQ(table.value(1, "NOTES"), "         5");
}

// Trace of the PRICE cases: "12345678" is too long for N(6,2), and "1.234" has too many decimals,
// so both give -1075. "-99.5" is stored as "-99.50", exactly six characters. 20230229 is refused
// because 2023 has no 29 February, while 20240229 is accepted. A lower-case 'y' is stored as 'Y'.
TEST_F(Grid, TheChangeFormStoresOnlyWhatTheFieldTypeHolds) {
  // NAME C(10), PRICE N(6,2), BORN D, OK L. A refused text is reported with its code and
  // text, the focus stays in the value field, and the user can correct it there; nothing
  // is cut and nothing refused reaches the record.
  const struct {
    int field;  // rows down in the field list
    const char* typed;
    const char* message;  // null: accepted
    const char* stored;
  } cases[] = {
      {1, "12345678", "PRICE:-1075 Value does not fit the field", nullptr},
      {1, "1-2.3.4", "PRICE:-1074 Value is not a number", nullptr},
      {1, "1.234", "PRICE:-1075 Value does not fit the field", nullptr},
      {1, "-99.5", nullptr, "-99.50"},
      {2, "hello", "BORN:-1076 Date must be CCYYMMDD of a real day", nullptr},
      {2, "20230229", "BORN:-1076 Date must be CCYYMMDD of a real day", nullptr},
      {2, "20240229", nullptr, "20240229"},
      {3, "X", "OK:-1077 Logic value must be T, F, Y, N or ?", nullptr},
      {3, "y", nullptr, "Y"},
      {0, "Smith and Sons", "NAME:-1075 Value does not fit the field", nullptr},
  };
  const char* stored_before[] = {"Smith     ", "  1.50", "20200101", "F"};
  const char* names[] = {"NAME", "PRICE", "BORN", "OK"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    table = MemoryTable{};
    table.add_field("NAME", 'C', 10);
    table.add_field("PRICE", 'N', 6, 2);
    table.add_field("BORN", 'D', 8);
    table.add_field("OK", 'L', 1);
    table.add({"Smith", "  1.50", "20200101", "F"});
    // Each case checks the whole message list, so the list starts empty for every case.
    messages().clear();
    if (form) vexaDestroyForm(form);
    make(4);
    keys({VEXA_KEY_ENTER});
    for (int i = 0; i < c.field; i++) vexaVirtualKey(VEXA_KEY_DOWN);
    keys({VEXA_KEY_ENTER, VEXA_KEY_END});
    // Twelve backspaces clear any of these fields, the widest being NAME's 10.
    for (int i = 0; i < 12; i++) vexaVirtualKey(VEXA_KEY_BS);
    vexaVirtualType(c.typed);
    vexaVirtualKey(VEXA_KEY_ENTER);
    if (c.message) {
      // The message waits for a key; the value field still has the focus: the text
      // typed next replaces the refused one and "Change" writes it.
      keys({' ', VEXA_KEY_END});
      // Sixteen backspaces remove the longest refused text, "Smith and Sons", at 14 characters.
      // Retyping the stored value then makes the write leave the field as it was.
      for (int i = 0; i < 16; i++) vexaVirtualKey(VEXA_KEY_BS);
      vexaVirtualType(stored_before[c.field]);
      keys({VEXA_KEY_ENTER, VEXA_KEY_ENTER});
    } else {
      vexaVirtualKey(VEXA_KEY_ENTER);
    }
    vexaExecForm(form);
    if (c.message) {
      EXPECT_EQ(messages(), std::vector<std::string>{c.message});
      EXPECT_EQ(table.value(1, names[c.field]), stored_before[c.field]);
    } else {
      EXPECT_TRUE(messages().empty());
      EXPECT_EQ(table.value(1, names[c.field]), c.stored);
      EXPECT_EQ(table.updates, 1);
    }
    // The other three fields keep their stored values, whatever the case did to its own field.
    for (int i = 0; i < 4; i++) {
      if (i != c.field) {
        EXPECT_EQ(table.value(1, names[i]), stored_before[i]) << names[i];
      }
    }
  }
}

TEST_F(Grid, RowsShowControlBytesAsBlanks) {
  table.add_field("NAME", 'C', 4);
  // A NUL byte in the field is drawn as a blank; the field is then padded to its width of 4 and
  // closed by its separator.
  table.add({std::string("a\0b", 3)});
  make(4);
  EXPECT_EQ(current_text(), " a b |");
}

TEST_F(Grid, NoCreationWithoutATable) {
  // A null table or a null backend makes browse_create return null.
  EXPECT_EQ(browse_create("b", 1, 1, 10, 4, MemoryTable::backend(), nullptr, "x", nullptr,
                          BROWSE_DEFAULT),
            nullptr);
  EXPECT_EQ(browse_create("b", 1, 1, 10, 4, nullptr, &table, "x", nullptr, BROWSE_DEFAULT),
            nullptr);
}

TEST_F(Grid, KeysNotAllowedPassOn) {
  people(3);
  // Without delete, insert and change, Del and Ins remain key events for the form. Enter, instead
  // of opening the change form, becomes a chosen command that names the grid.
  make(4, BROWSE_DEFAULT & ~(BROWSE_DELETE | BROWSE_INSERT | BROWSE_CHANGE));
  for (int key : std::vector<int>{VEXA_KEY_DEL, VEXA_KEY_INS}) {
    vexaEvent e{};
    e.type = VEXA_EV_KEY;
    e.code = key;
    browse_event_proc(grid, &e);
    EXPECT_EQ(e.type, VEXA_EV_KEY);
  }
  vexaEvent e{};
  e.type = VEXA_EV_KEY;
  e.code = VEXA_KEY_ENTER;
  browse_event_proc(grid, &e);
  EXPECT_EQ(e.type, VEXA_EV_COMMAND) << "ENTER becomes item-chosen for the form";
  EXPECT_EQ(e.code, VEXA_CMD_CHOSEN);
  EXPECT_EQ(e.object, grid);
}

}  // namespace
