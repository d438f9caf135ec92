// The memo editor's search and search-and-replace: the two small forms, their callback and
// the search itself (case-insensitive through the CP866 case routines).
#include <cctype>
#include <cstring>
#include <string>

#include "tui/memo_internal.h"
#include "util/codepage.h"

using namespace memo;

namespace {

enum { OPT_CASE = 2, OPT_GLOBAL = 4, OPT_REPLACE_GLOBAL = 8 };

// The whole text in capitals, whatever its length (a copy: the line itself is untouched).
std::string upper(std::string text) {
  vexaupper(text.data());
  return text;
}

// Looks for the text from position from of the start line on, then in the following lines
// from their start. Found: the line becomes current and top, the cursor goes on the match
// and its position is returned; -1 otherwise (nothing changes).
}  // namespace

namespace memo {

int search(vexaWidget* w, vexaMemoLine* start, int from, bool exact, const std::string& what) {
  if (what.empty() || !start) return -1;
  vexaMemoState* st = state(w);
  ListHead* h = lines(w);
  int number = start == first(h) ? 1 : number_of(h, start);
  for (vexaMemoLine* l = start; l; l = next(h, l), number++) {
    std::string text = exact ? std::string(l->text) : upper(l->text);
    size_t at = 0;
    if (l == start) {
      at = from < 0 ? 0 : static_cast<size_t>(from);
      if (at > text.size())
        at = text.size();  // a search from past the line's end looks at nothing there
    }
    size_t found = text.find(what, at);
    if (found == std::string::npos) continue;
    int width = w->width ? w->width : 1;
    st->current = st->top = l;
    st->line_number = number;
    l->scroll = (static_cast<int>(found) / width) * width;
    l->col = static_cast<int>(found) - l->scroll;
    return static_cast<int>(found);
  }
  return -1;
}

}  // namespace memo

namespace {

char answer(vexaWidget* w, int position) {
  draw(w);
  vexaWaitWindow("Replace (Y),Skip (N), Rest (R):", 0);
  vexaMemoState* st = state(w);
  int ox = (w->form ? w->form->x : 0) + w->x;
  int oy = (w->form ? w->form->y : 0) + w->y;
  vexaGotorc(oy + cursor_row(w), ox + position - st->current->scroll);
  vexaRefresh();
  for (;;) {
    int k = vexaGetKey();
    if (k >= 0 && k < 256) {
      int c = std::toupper(k);
      if (c == 'Y' || c == 'N' || c == 'R') return static_cast<char>(c);
    }
  }
}

}  // namespace

namespace memo {

void open_search_form(vexaWidget* memo, bool replace) {
  clear_block(memo);
  vexaForm* f = replace
                    ? vexaCreateForm("SR", 5, 5, 40, 12, " Search & Replace ", " Ctrl-X - Exit ", 0,
                                     VEXA_F_FIXED | VEXA_F_DESTROY, Memo_Event_Proc)
                    : vexaCreateForm("Search", 5, 5, 40, 10, " Search ", " Ctrl-X - Exit ", 0,
                                     VEXA_F_FIXED | VEXA_F_DESTROY, Memo_Event_Proc);
  if (!f) return;
  vexaListItem* items =
      replace ? vexaNewStringItem(
                    "Case sensitive",
                    vexaNewStringItem("Do not prompt", vexaNewStringItem("Global search", nullptr)))
              : vexaNewStringItem("Case sensitive", vexaNewStringItem("Global search", nullptr));
  vexaWidget* ws[] = {
      vexaCreateInputWidget("text", 2, 2, 20, replace ? "Search Text  :" : "Search Text:",
                            Last_Search, nullptr, VEXA_W_LONG),
      replace ? vexaCreateInputWidget("text1", 2, 4, 20, "Replace Text:", Last_Replace, nullptr,
                                      VEXA_W_LONG)
              : nullptr,
      vexaCreateCheckWidget("opt", 2, replace ? 6 : 4, VEXA_W_VERTICAL, items),
      vexaCreateButtonWidget("but", 10, replace ? 10 : 7, replace ? "Replace" : "Search",
                             replace ? VEXA_MEMO_CMD_REPLACE : VEXA_MEMO_CMD_SEARCH),
  };
  for (vexaWidget* x : ws)
    if (x) vexaInsertWidget(f, x);
  f->userdata = memo;
  vexaSetCurrent(f, "text");  // the search text is typed first
  vexaInsertForm(f);
}

void run_search(vexaWidget* w, int command, int options) {
  vexaMemoState* st = state(w);
  ListHead* h = lines(w);
  bool exact = (options & OPT_CASE) != 0;
  std::string what = exact ? std::string(Last_Search) : upper(Last_Search);
  if (command == VEXA_MEMO_CMD_SEARCH) {
    if (options & OPT_GLOBAL)
      search(w, first(h), 0, exact, what);
    else
      search(w, st->current, pos(st->current) + 1, exact, what);
    draw(w);
    return;
  }
  bool prompt = !(options & OPT_GLOBAL);
  vexaMemoLine* line = (options & OPT_REPLACE_GLOBAL) ? first(h) : st->current;
  int from = (options & OPT_REPLACE_GLOBAL) ? 0 : pos(st->current) + 1;
  bool rest = false;
  for (;;) {
    int at = search(w, line, from, exact, what);
    if (at < 0) break;
    line = st->current;
    char a = (!prompt || rest) ? 'R' : answer(w, at);
    from = at + 1;
    if (a == 'Y' || a == 'R') {
      st->changed = 1;
      std::string t = line->text;
      t.replace(static_cast<size_t>(at), what.size(), Last_Replace);
      set_text(line, t);
      line->modified = 1;
      // Go on after the replacement, so a replacement holding the text is not
      // found again.
      from = at + static_cast<int>(std::strlen(Last_Replace));
    }
    if (a == 'R')
      rest = true;
    else
      break;
  }
  vexaRemoveWaitWindow();
  draw(w);
}

}  // namespace memo

extern "C" void Memo_Event_Proc(vexaForm* form, vexaEvent* e) {
  if (!form || !e || e->type != VEXA_EV_COMMAND) return;
  if (e->code != VEXA_MEMO_CMD_SEARCH && e->code != VEXA_MEMO_CMD_REPLACE) return;
  int command = e->code;
  vexaWidget* opt = vexaGetWidget(form, "opt");
  int options = 0;
  if (vexaIsCheckedItem(opt, 1)) options |= OPT_CASE;
  if (vexaIsCheckedItem(opt, 2)) options |= OPT_GLOBAL;
  if (command == VEXA_MEMO_CMD_REPLACE && vexaIsCheckedItem(opt, 3)) options |= OPT_REPLACE_GLOBAL;
  vexaEvent close{};
  close.type = VEXA_EV_COMMAND;
  close.code = VEXA_CMD_DESTROY;
  vexaPutEvent(&close);
  vexaEvent run{};
  run.type = VEXA_EV_COMMAND;
  run.code = command;
  run.param = options;
  vexaPutEvent(&run);
  vexaClearEvent(e);
}
