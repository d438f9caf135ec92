// The memo editor's lines: construction, putting text in and taking it out, files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tui/memo_internal.h"
#include "util/memory.h"
#include "util/vexaerr.h"

using namespace memo;

extern "C" {
ListHead vexaClipboard;
// One past VEXA_MEMO_WIDTH leaves room for the terminating zero; the search form edits these
// buffers and the search code reads them.
char Last_Search[VEXA_MEMO_WIDTH + 1];
char Last_Replace[VEXA_MEMO_WIDTH + 1];
}

namespace memo {

// Copies at most VEXA_MEMO_WIDTH bytes, so longer text is cut. Null text or a zero n copies
// nothing, and null comes back when the allocation fails.
vexaMemoLine* new_line(const char* text, size_t n) {
  auto* l = static_cast<vexaMemoLine*>(vexaAlloc(sizeof(vexaMemoLine)));
  if (!l) return nullptr;
  if (n > VEXA_MEMO_WIDTH) n = VEXA_MEMO_WIDTH;
  if (text && n) std::memcpy(l->text, text, n);
  return l;
}

void set_text(vexaMemoLine* l, const std::string& text) {
  size_t n = text.size() < VEXA_MEMO_WIDTH ? text.size() : VEXA_MEMO_WIDTH;
  std::memcpy(l->text, text.data(), n);
  l->text[n] = 0;
}

void place_cursor(vexaMemoLine* l, int position, int width) {
  // Clamps position to 0..length and scrolls only past the width: length 50, position 30 and width
  // 20 give scroll 10 and col 20, while position 15 gives scroll 0 and col 15.
  int n = len(l);
  if (position > n) position = n;
  if (position < 0) position = 0;
  if (width <= 0) width = 1;
  l->scroll = position > width ? position - width : 0;
  l->col = position - l->scroll;
}

// Counts from 1 up to l; a line that is not in the list gives the count plus one.
int number_of(ListHead* h, vexaMemoLine* l) {
  int n = 1;
  for (vexaMemoLine* p = first(h); p && p != l; p = next(h, p)) n++;
  return n;
}

}  // namespace memo

namespace {

void free_lines(ListHead* h) { list_free(h); }

// Splits text into memo lines: a newline ends a line, and so does the 128th character
// (a newline right after it then ends that same line). A rest without newline is a line.
bool split_text(const char* text, size_t n, ListHead* out) {
  size_t start = 0;
  // Only one newline is eaten per line, so a\n\nb gives three lines with an empty middle one,
  // while a final newline adds no empty line.
  while (start < n) {
    size_t end = start;
    while (end < n && text[end] != '\n' && end - start < VEXA_MEMO_WIDTH) end++;
    vexaMemoLine* l = new_line(text + start, end - start);
    if (!l) {
      // Drops the lines split so far, so a failed split reaches no memo.
      free_lines(out);
      return false;
    }
    list_add(out, l);
    start = end;
    if (start < n && text[start] == '\n') start++;
  }
  return true;
}

// Each moved line goes after the one moved before it, so the block keeps its order and from ends
// empty. With a null after, the first line goes in through list_add.
void move_all_after(ListHead* h, vexaMemoLine* after, ListHead* from) {
  while (auto* l = static_cast<vexaMemoLine*>(list_first(from))) {
    list_remove(from, l);
    if (after)
      list_add_after(h, after, l);
    else
      list_add(h, l);
    after = l;
  }
}

// One empty, unmarked line that nobody typed in: the memo holds no text yet.
bool holds_nothing(vexaWidget* w) {
  ListHead* h = lines(w);
  vexaMemoLine* f = first(h);
  return h->count == 1 && f && f->text[0] == 0 && !in_block(f);
}

}  // namespace

extern "C" {

vexaWidget* vexaCreateMemoWidget(const char* name, int x, int y, int width, int height,
                                 const char* text, int flags) {
  // If any of the three blocks or the widget itself fails, all three are freed and null is
  // returned.
  auto* h = static_cast<ListHead*>(vexaAlloc(sizeof(ListHead)));
  auto* st = static_cast<vexaMemoState*>(vexaAlloc(sizeof(vexaMemoState)));
  vexaMemoLine* l = new_line(nullptr, 0);
  vexaWidget* w = nullptr;
  if (h && st && l)
    w = vexaCreateWidget(VEXA_MEMO, name, x, y, width, height, nullptr, st, h, flags | VEXA_W_LONG,
                         10);
  if (!w) {
    vexaFree(h);
    vexaFree(st);
    vexaFree(l);
    return nullptr;
  }
  w->proc = Widget_Memo_Event_Proc;
  // A memo starts with one empty line as both top and current. Initial text replaces that line
  // through the holds_nothing check.
  list_add(h, l);
  st->top = st->current = l;
  st->line_number = 1;
  if (text) vexaPutMemoData(w, text);
  return w;
}

void vexaPutMemoData(vexaWidget* memo, const char* text) {
  if (!is_memo(memo) || !text || !*text) return;
  ListHead fresh{};
  if (!split_text(text, std::strlen(text), &fresh)) return;
  ListHead* h = lines(memo);
  if (holds_nothing(memo)) {
    vexaMemoLine* only = first(h);
    list_remove(h, only);
    vexaFree(only);
  }
  move_all_after(h, last(h), &fresh);
  vexaMemoState* st = state(memo);
  st->top = st->current = first(h);
  st->line_number = 1;
}

void vexaClearMemo(vexaWidget* memo) {
  if (!is_memo(memo)) return;
  vexaMemoState* st = state(memo);
  // After everything is freed, one empty line is put back; if that allocation fails, top and
  // current stay null.
  free_lines(lines(memo));
  st->anchor = st->block_end = nullptr;
  st->top = st->current = nullptr;
  st->line_number = 1;
  vexaMemoLine* l = new_line(nullptr, 0);
  if (l) {
    list_add(lines(memo), l);
    st->top = st->current = l;
  }
}

int32_t vexaMemoSize(vexaWidget* memo) {
  if (!is_memo(memo)) return 0;
  int32_t n = 0;
  ListHead* h = lines(memo);
  // Each line counts its length plus one for its newline, without the final zero: lines ab and an
  // empty one give 4, while vexaGetMemoData writes 5 bytes.
  for (vexaMemoLine* l = first(h); l; l = next(h, l)) n += len(l) + 1;
  return n;
}

void vexaGetMemoData(vexaWidget* memo, char* buffer) {
  if (!buffer) return;
  *buffer = 0;
  if (!is_memo(memo)) return;
  ListHead* h = lines(memo);
  for (vexaMemoLine* l = first(h); l; l = next(h, l)) {
    size_t n = static_cast<size_t>(len(l));
    std::memcpy(buffer, l->text, n);
    // Every line, the last one too, ends in a newline, so text put in as ab\n comes back the same.
    buffer[n] = '\n';
    buffer += n + 1;
  }
  *buffer = 0;
}

int vexaIsMemoChanged(vexaWidget* memo) { return is_memo(memo) ? state(memo)->changed : 0; }

void vexaSetMemoChanged(vexaWidget* memo, int value) {
  if (is_memo(memo)) state(memo)->changed = static_cast<uint8_t>(value != 0);
}

void vexaSetMemoLineProc(vexaWidget* memo, vexaMemoLineProc proc) {
  // paint calls it with the line number and the cursor position.
  if (is_memo(memo)) state(memo)->line_proc = proc;
}

int vexaMemoReadFile(vexaWidget* memo, const char* path) {
  if (!is_memo(memo) || !path) return ERR_OPEN_FILE;
  FILE* f = std::fopen(path, "r");
  if (!f) return ERR_OPEN_FILE;
  ListHead fresh{};
  std::string line;
  bool ok = true, failed = false;
  int c;
  // Drops a trailing carriage return, turns each tab into eight blanks and cuts the result into
  // lines of at most VEXA_MEMO_WIDTH. The do-while keeps an empty line. With width 128, 300
  // characters give 128, 128 and 44.
  auto flush = [&](bool always) {
    // Tabs become 8 blanks; a line longer than 128 characters goes on in the next line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string text;
    for (char ch : line) {
      if (ch == '\t')
        text.append(8, ' ');
      else
        text.push_back(ch);
    }
    size_t at = 0;
    do {
      size_t n = text.size() - at < VEXA_MEMO_WIDTH ? text.size() - at : VEXA_MEMO_WIDTH;
      vexaMemoLine* l = new_line(text.data() + at, n);
      if (!l) {
        ok = false;
        return;
      }
      list_add(&fresh, l);
      at += n;
    } while (at < text.size());
    (void)always;
    line.clear();
  };
  while (ok && (c = std::fgetc(f)) != EOF) {
    if (c == '\n')
      flush(true);
    else
      line.push_back(static_cast<char>(c));
  }
  if (std::ferror(f))
    failed = true;
  else if (ok && !line.empty())
    flush(false);
  std::fclose(f);
  if (!ok || failed) {
    free_lines(&fresh);
    // ERR_MEMORY when an allocation failed, otherwise ERR_READ; the lines read so far are dropped
    // and the memo stays as it was.
    return ok ? ERR_READ : ERR_MEMORY;
  }
  vexaMemoState* st = state(memo);
  // An empty file changes nothing, not even the changed flag.
  if (fresh.count == 0) return 0;
  ListHead* h = lines(memo);
  if (holds_nothing(memo)) {
    vexaMemoLine* only = first(h);
    list_remove(h, only);
    vexaFree(only);
    move_all_after(h, nullptr, &fresh);
    st->top = st->current = first(h);
    st->line_number = 1;
  } else {
    move_all_after(h, st->current, &fresh);
  }
  st->changed = 1;
  return 0;
}

int vexaMemoWriteFile(vexaWidget* memo, const char* path) {
  if (!is_memo(memo) || !path) return ERR_CREATE_FILE;
  FILE* f = std::fopen(path, "w");
  if (!f) return ERR_CREATE_FILE;
  bool ok = true;
  ListHead* h = lines(memo);
  // Stops at the first failing fprintf; a failing fclose counts too, since buffered output is
  // written there. Only full success clears changed.
  for (vexaMemoLine* l = first(h); l && ok; l = next(h, l))
    ok = std::fprintf(f, "%s\n", l->text) >= 0;
  if (std::fclose(f) != 0) ok = false;
  if (!ok) return ERR_WRITE;
  state(memo)->changed = 0;
  return 0;
}

}  // extern "C"
