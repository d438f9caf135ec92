// Input fields: key scripts per field kind (typing, editing keys, masks, numeric fields,
// long fields, required fields, auto-skip) and the bounds of the caller's buffer.
#include "tui_harness.h"

#include <cstring>

using Input = Tui;

namespace {

// Drives one input field through scripted keys, then checks the caller's buffer and the focus.
// run_script builds a form holding that field and a second field named 'next', and focuses the
// first field. It then queues the keys, runs vexaExecForm and flushes any leftover events, so the
// buffer is read only after every key has been handled. keep records in reached each event that
// gets to the form callback, except empty and idle events and the focus, activate, leave, destroy
// and quit commands. Several tests put sentinel bytes after the buffer to catch writes beyond it.
std::vector<vexaEvent> reached;  // events left to the form's callback

void keep(vexaForm*, vexaEvent* e) {
  if (e->type != VEXA_EV_NONE && e->type != VEXA_EV_IDLE &&
      !(e->type == VEXA_EV_COMMAND &&
        (e->code == VEXA_CMD_FOCUS || e->code == VEXA_CMD_ACTIVATE || e->code == VEXA_CMD_LEAVE ||
         e->code == VEXA_CMD_DESTROY || e->code == VEXA_CMD_QUIT)))
    reached.push_back(*e);
}

struct Script {
  const char* what;
  int width;
  const char* mask;
  int flags;
  std::vector<int> keys;
  const char* want;         // the buffer afterwards
  const char* focus_after;  // the field that has the focus at the end
};

constexpr int K_BS = VEXA_KEY_BS, K_ENTER = VEXA_KEY_ENTER, K_TAB = VEXA_KEY_TAB;

// Returns the name of the focused widget when the form stops. 'next' has no buffer and exists so
// that leaving the field has a target. When keep_form is given, the caller must destroy the form.
std::string run_script(const Script& s, char* buffer, vexaForm** keep_form = nullptr) {
  reached.clear();
  vexaForm* f = vexaCreateForm("in", 0, 0, 60, 6, nullptr, nullptr, 0, 0, keep);
  vexaInsertWidget(
      f, vexaCreateInputWidget("field", 1, 1, s.width, "Label:", buffer, s.mask, s.flags));
  vexaInsertWidget(f, vexaCreateInputWidget("next", 1, 3, 5, nullptr, nullptr, nullptr, 0));
  // This is set before the keys are queued, so the first key lands in 'field'.
  vexaSetCurrent(f, "field");
  for (int k : s.keys) vexaVirtualKey(k);
  vexaExecForm(f);
  vexaFlushEvents();
  std::string focus = vexaGetCurrent(f)->name;
  if (keep_form)
    *keep_form = f;
  else
    vexaDestroyForm(f);
  return focus;
}

std::vector<int> typed(const char* text) {
  std::vector<int> k;
  // The cast keeps bytes above 127 positive, so a high byte becomes a key code from 128 to 255
  // rather than a negative number.
  for (const char* p = text; *p; p++) k.push_back(static_cast<unsigned char>(*p));
  return k;
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST_F(Input, KeyScripts) {
  // Worked cases: in a NUMERIC field, '1a2' keeps only 1 and 2, and Enter pads them on the left to
  // width 8 (six blanks, then '12') and moves the focus to 'next'. NODIGITS drops '1', '.' and '-'
  // from 'a1b.-c'. In a width-3 field, 'abcd' leaves 'abc' and the focus stays, while AUTOSKIP
  // moves on as soon as the third character is typed. Masked cases pass width 0.
  Script scripts[] = {
      {"typed text", 10, nullptr, 0, typed("abc"), "abc", "field"},
      {"backspace at the start changes nothing", 10, nullptr, 0, {K_BS}, "", "field"},
      {"backspace removes the character before the cursor", 10, nullptr, 0,
       typed("abc") + std::vector<int>{K_BS}, "ab", "field"},
      {"a command code is not typed", 10, nullptr, 0, {97000, 'x'}, "x", "field"},
      {"home then insert", 10, nullptr, 0, typed("abc") + std::vector<int>{VEXA_KEY_HOME, 'X'},
       "Xabc", "field"},
      {"left and delete", 10, nullptr, 0,
       typed("abc") + std::vector<int>{VEXA_KEY_LEFT, VEXA_KEY_LEFT, VEXA_KEY_DEL}, "ac", "field"},
      {"mask fills around its literals", 0, "##/##", 0, typed("1234"), "12/34", "field"},
      {"a letter in a digit position is refused", 0, "#", 0, typed("x"), " ", "field"},
      {"mask A refuses digits", 0, "AA", 0, typed("1b"), "b ", "field"},
      {"backspace in a mask rubs out the character before", 0, "##/##", 0,
       typed("12") + std::vector<int>{K_BS}, "1 /  ", "field"},
      {"numeric field right-aligns on Enter", 8, nullptr, VEXA_W_NUMERIC,
       typed("1a2") + std::vector<int>{K_ENTER}, "      12", "next"},
      {"digits refused with 0x4000", 8, nullptr, VEXA_W_NODIGITS, typed("a1b.-c"), "abc", "field"},
      {"required field keeps the focus when empty",
       8,
       nullptr,
       VEXA_W_REQUIRED,
       {K_TAB},
       "",
       "field"},
      {"required field lets go once filled", 8, nullptr, VEXA_W_REQUIRED,
       typed("z") + std::vector<int>{K_TAB}, "z", "next"},
      {"auto-skip after the last position", 3, nullptr, VEXA_W_AUTOSKIP, typed("abc"), "abc",
       "next"},
      {"auto-skip on a full mask", 0, "##", VEXA_W_AUTOSKIP, typed("12"), "12", "next"},
      {"typing into a full field keeps its last character", 3, nullptr, 0, typed("abcd"), "abc",
       "field"},
      {"up leaves backwards", 5, nullptr, 0, typed("q") + std::vector<int>{VEXA_KEY_UP}, "q",
       "next"},
      {"the DEL byte of most terminals rubs out", 5, nullptr, 0,
       typed("ab") + std::vector<int>{127}, "a", "field"},
  };
  for (const Script& s : scripts) {
    char buffer[64];
    std::memset(buffer, 0, sizeof buffer);
    // A masked field starts as blanks, one per mask position: '##/##' starts as five blanks, and a
    // key refused by '#' leaves its single blank.
    if (s.mask) std::memset(buffer, ' ', std::strlen(s.mask));
    std::string focus = run_script(s, buffer);
    EXPECT_STREQ(buffer, s.want) << s.what;
    EXPECT_EQ(focus, s.focus_after) << s.what;
  }
}

TEST_F(Input, RefusedKeysAndValidationFailuresReachTheCallback) {
  char buffer[8] = " ";
  // Mask '#' refuses 'x', and the key reaches the callback unchanged as the first recorded event.
  run_script({"", 0, "#", 0, typed("x"), "", ""}, buffer);
  ASSERT_FALSE(reached.empty());
  EXPECT_EQ(reached[0].type, VEXA_EV_KEY);
  EXPECT_EQ(reached[0].code, 'x');
  char empty[8] = "";
  // Enter on an empty required field produces VEXA_EV_INVALID as the first recorded event.
  run_script({"", 5, nullptr, VEXA_W_REQUIRED, {K_ENTER}, "", ""}, empty);
  ASSERT_FALSE(reached.empty());
  EXPECT_EQ(reached[0].type, VEXA_EV_INVALID);
}

TEST_F(Input, CommandsAreNeverTypedIntoTheField) {
  char buffer[16] = "";
  vexaForm* f = nullptr;
  run_script({"", 10, nullptr, 0, {}, "", ""}, buffer, &f);
  vexaWidget* w = vexaGetWidget(f, "field");
  // Each command goes straight to the field's procedure. It must come back still a command, left
  // for the form, and the buffer must stay empty even for codes that would be printable as keys.
  for (int code : {65, 100, 200}) {
    vexaEvent e{};
    e.type = VEXA_EV_COMMAND;
    e.code = code;
    Widget_Input_Event_Proc(w, &e);
    EXPECT_EQ(e.type, VEXA_EV_COMMAND) << code << " left for the form";
  }
  EXPECT_STREQ(buffer, "");
  vexaDestroyForm(f);
}

TEST_F(Input, LongFieldScrollsAndHoldsAtMost128Characters) {
  // 129 bytes hold at most 128 characters plus the terminator. The 8 bytes after them are
  // sentinels that must keep their value.
  char buffer[129 + 8];
  std::memset(buffer, 0, sizeof buffer);
  std::memset(buffer + 129, 0x5A, 8);
  vexaForm* f = nullptr;
  // 20 'a' plus 'bcdefghijk' makes 30 characters in a width of 10, so scroll must move past 0.
  run_script({"", 10, nullptr, VEXA_W_LONG,
              typed(std::string(20, 'a').c_str()) + typed("bcdefghijk"), "", ""},
             buffer, &f);
  EXPECT_EQ(std::strlen(buffer), 30u);
  auto* st = static_cast<vexaInputState*>(vexaGetWidget(f, "field")->extra);
  EXPECT_GT(st->scroll, 0);
  // The visible part is the end of the text.
  vexaRedrawForm(f, 0);
  // The field sits at column 1 and 'Label:' takes 6 columns, so the text starts at column 7 and
  // shows its last 10 characters.
  EXPECT_EQ(at(1, 7, 10), "bcdefghijk");
  vexaDestroyForm(f);
  run_script({"", 10, nullptr, VEXA_W_LONG, typed(std::string(140, 'x').c_str()), "", ""}, buffer);
  EXPECT_EQ(std::strlen(buffer), 128u);
  for (int i = 129; i < 137; i++)
    EXPECT_EQ(buffer[i], 0x5A) << "written past the 129 bytes at " << i;
}

TEST_F(Input, CallerBufferIsWrittenOnlyWithinWidthPlusOne) {
  struct Case {
    int width;
    const char* mask;
    int flags;
    std::vector<int> keys;
  } cases[] = {
      {6, nullptr, 0, typed("abcdefghij")},
      {6, nullptr, 0,
       typed("abc") + std::vector<int>{VEXA_KEY_HOME, VEXA_KEY_DEL, 'x', 'y', 'z', 'w'}},
      {6, nullptr, VEXA_W_NUMERIC, typed("1234567") + std::vector<int>{K_ENTER}},
      {0, "##/##/", 0, typed("1234567890")},
  };
  for (const Case& c : cases) {
    // Width 6 allows 6 characters plus the terminator in bytes 0 to 6; bytes 7 to 14 are
    // sentinels. The cases try to overrun by plain typing, by editing after Home, by a numeric
    // Enter and by a six-position mask.
    char buffer[7 + 8];
    std::memset(buffer, 0, 7);
    std::memset(buffer + 7, 0x5A, 8);
    if (c.mask) std::memset(buffer, ' ', 6);
    run_script({"", c.width, c.mask, c.flags, c.keys, "", ""}, buffer);
    for (int i = 7; i < 15; i++)
      EXPECT_EQ(buffer[i], 0x5A) << "case width " << c.width << " wrote byte " << i;
    EXPECT_LE(std::strlen(buffer), 6u);
  }
}

TEST_F(Input, FocusResetsTheChangedFlagAndCursor) {
  char buffer[16] = "";
  vexaForm* f = nullptr;
  run_script({"", 10, nullptr, 0, typed("ab"), "", ""}, buffer, &f);
  vexaWidget* w = vexaGetWidget(f, "field");
  EXPECT_EQ(vexaInputChanged(w), 1);
  EXPECT_EQ(vexaInputChanged(vexaGetWidget(f, "next")), 0);
  EXPECT_EQ(vexaInputChanged(nullptr), 0);
  // Focusing the field again clears its changed flag and puts the cursor back at position 0.
  vexaSetCurrent(f, "field");
  EXPECT_EQ(vexaInputChanged(w), 0);
  EXPECT_EQ(static_cast<vexaInputState*>(w->extra)->cursor, 0);
  vexaDestroyForm(f);
}

TEST_F(Input, CursorFollowsTheLabelAndPosition) {
  char buffer[16] = "";
  vexaForm* f = nullptr;
  run_script({"", 10, nullptr, 0, typed("abc"), "", ""}, buffer, &f);
  int r = -1, c = -1;
  vexaVirtualCursor(&r, &c);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(c, 1 + 6 + 3);  // field column + label + cursor
  vexaDestroyForm(f);
}
