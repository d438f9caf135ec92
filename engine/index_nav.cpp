// Keyed navigation of a Table through its selected tag: top, bottom, skip,
// seek and positions. The tag is read without the index lock, so every move
// re-checks what it finds against the record (another process may have
// changed both since).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/convert.h"
#include "util/words.h"
#include "util/date.h"
#include "engine/table_impl.h"
#include "engine/expr.h"
#include "engine/index_hooks.h"
#include "engine/cdx_tree_internal.h"
#include "engine/index_table.h"
#include "engine/lock.h"
#include "engine/record.h"

namespace {

// Logical moves: a descending tag runs its physical order backwards.
int logical_skip(IndexTag* tag, int n) {
  return tag_descending(tag) ? -tag_skip(tag, -n) : tag_skip(tag, n);
}

bool beyond_count(Table* t, int32_t recno) {
  return recno > t->known_count && recno > table_reccount(t);
}

// Goes to the record at the tag's cursor; a key of a record this process
// cannot see yet (appended by another process) is stepped over in `dir`.
int goto_cursor(Table* t, IndexTag* tag, int dir) {
  for (int tries = 0; tries < 64; ++tries) {
    if (tag_at_end(tag)) return ENG_EOF;
    int32_t r = tag_recno(tag);
    if (r <= 0) return -1;
    if (!beyond_count(t, r)) return table_goto(t, r);
    if (logical_skip(tag, dir) == 0) return ENG_EOF;
  }
  return -1;
}

IndexTag* selected(Table* t) { return table_current_tag(t); }

int hook_top_bottom(Table* t, bool top) {
  if (engine_failed(t->settings)) return -1;
  IndexTag* tag = selected(t);
  if (table_write_pending(t, 1) != 0) return -1;
  if (tag_refresh(tag, 0, 0) < 0) return -1;
  int r = top ? tag_top(tag) : tag_bottom(tag);
  if (r < 0) return r;
  if (r == 0) {
    r = goto_cursor(t, tag, top ? 1 : -1);
    if (r != ENG_EOF) return r;
  }
  t->bof = 1;
  return table_go_end(t);
}

int hook_top(Table* t) { return hook_top_bottom(t, true); }
int hook_bottom(Table* t) { return hook_top_bottom(t, false); }

// Puts the tag's cursor back on the current record after something moved it.
// Returns the steps already made towards n (0 or one step), or negative.
int resync(Table* t, IndexTag* tag, int n) {
  if (table_goto(t, t->recno) != 0) return -1;
  const char* key;
  if (tag_eval_key(tag, &key) < 0) return -1;
  std::vector<uint8_t> copy(key, key + tag_key_length(tag));
  int r = tag_position_on(tag, copy.data(), static_cast<uint32_t>(t->recno));
  if (r < 0) return -1;
  if (r == 0 || tag_at_end(tag)) return 0;
  // The cursor stands on the physical successor of the record's old place.
  bool forward_is_physical_forward = !tag_descending(tag);
  if ((n > 0) == forward_is_physical_forward) return n > 0 ? 1 : -1;
  return 0;
}

int hook_skip(Table* t, int32_t n) {
  EngineSettings* s = t->settings;
  if (engine_failed(s)) return -1;
  IndexTag* tag = selected(t);
  if (t->eof || t->recno > table_reccount(t)) {
    if (n >= 0) return table_go_end(t);
    int r = hook_bottom(t);
    if (r == ENG_EOF) return ENG_BOF;
    if (r != 0) return r;
    ++n;
    if (n == 0) return 0;
  }
  t->bof = 0;
  if (t->changed && table_write_pending(t, 1) != 0) return -1;
  if (tag_refresh(tag, 1, 0) < 0) return -1;
  if (n == 0) return 0;
  if (tag_recno(tag) != t->recno) {
    int done = resync(t, tag, n);
    if (done < 0) return -1;
    n -= done;
    if (n == 0) return goto_cursor(t, tag, done);
  }
  int c = logical_skip(tag, n);
  if (n > 0 && c != n) return table_go_end(t);
  if (tag_at_end(tag)) {
    t->bof = 1;
    return table_go_end(t);
  }
  int r = goto_cursor(t, tag, n > 0 ? 1 : -1);
  if (r == ENG_EOF) {
    if (n < 0) t->bof = 1;
    return table_go_end(t);
  }
  if (r != 0) return r;
  if (c == n || n >= 0) return 0;
  t->bof = 1;
  return ENG_BOF;
}

int hook_seek(Table* t, const char* text, int32_t length) {
  if (engine_failed(t->settings) || !text) return -1;
  IndexTag* tag = table_default_tag(t);
  if (!tag) return ENG_NO_TAG;
  if (table_write_pending(t, 1) != 0) return -1;
  uint8_t key[CDX_MAX_KEY + 2];
  int compared = tag_text_to_key(tag, text, length, key);
  if (tag_refresh(tag, 0, 0) < 0) return -1;
  int r = tag_seek(tag, key, compared);
  if (r < 0) return r;
  if (r == ENG_LOCKED) return r;
  if (tag_at_end(tag)) return table_go_end(t);
  // The record found is read next: in a large table it has seldom been read lately.
  if (const int32_t found = tag_recno(tag); found > 0)
    file_prefetch(&t->file, table_record_offset(t, found), static_cast<size_t>(t->record_length));
  const bool sure = table_is_file_locked(t) || t->file.exclusive;
  for (int steps = 0;; ++steps) {
    int g = goto_cursor(t, tag, 1);
    if (g == ENG_EOF) return table_go_end(t);
    if (g != 0) return g;
    if (sure) return r;
    // Another process may have changed the record since the tag was read.
    const char* record_key;
    if (tag_eval_key(tag, &record_key) < 0) return -1;
    const uint8_t* cursor_key = tag_current_key(tag);
    if (cursor_key && std::memcmp(record_key, cursor_key, compared) == 0) {
      if (steps == 0) return r;
      int c = std::memcmp(record_key, key, compared);
      if (tag_descending(tag)) c = -c;
      if (c == 0) return 0;
      if (c > 0) return ENG_AFTER;
    }
    if (logical_skip(tag, 1) != 1) return table_go_end(t);
  }
}

double hook_position(Table* t) {
  IndexTag* tag = selected(t);
  return tag ? tag_position(tag) : -1.0;
}

int hook_position_set(Table* t, double fraction) {
  IndexTag* tag = selected(t);
  if (table_write_pending(t, 1) != 0) return -1;
  if (tag_refresh(tag, 0, 0) < 0) return -1;
  int r = tag_set_position(tag, fraction);
  if (r != 0) return r;
  r = goto_cursor(t, tag, 1);
  return r == ENG_EOF ? table_go_end(t) : r;
}

IndexTag* hook_selected(Table* t) { return table_current_tag(t); }

}  // namespace

int tag_refresh(IndexTag* tag, int reposition, int accept) {
  if (!tag) return -1;
  return index_refresh(tag->index, reposition, accept);
}

double tag_position(IndexTag* tag) {
  Table* t = tag->index->table;
  if (t && table_current_tag(t) == tag && t->recno >= 1) {
    const char* key;
    if (tag_eval_key(tag, &key) < 0) return -1.0;
    std::vector<uint8_t> copy(key, key + tag_key_length(tag));
    if (tag_refresh(tag, 0, 0) < 0) return -1.0;
    if (tag_position_on(tag, copy.data(), static_cast<uint32_t>(t->recno)) < 0) return -1.0;
  } else if (!tag_at_end(tag)) {
    std::vector<uint8_t> copy(tag_current_key(tag), tag_current_key(tag) + tag_key_length(tag));
    uint32_t recno = static_cast<uint32_t>(tag_recno(tag));
    if (tag_refresh(tag, 0, 0) < 0 || tag_position_on(tag, copy.data(), recno) != 0) return -1.0;
  }
  return tag_position_raw(tag);
}

int tag_text_to_key(IndexTag* tag, const char* text, int32_t length, uint8_t* key) {
  const int kl = tag_key_length(tag);
  int32_t given = length > 0 ? length : static_cast<int32_t>(std::strlen(text));
  switch (tag->key_type) {
    case 'N': {
      double v = text_to_double(text, given);
      double_to_key(v, key);
      return kl;
    }
    case 'D': {
      char date[9];
      std::memset(date, ' ', 8);
      std::memcpy(date, text, std::min<int32_t>(given, 8));
      date[8] = 0;
      int32_t day = vexadate(date);
      double_to_key(day > 0 ? day : 0, key);
      return kl;
    }
    case 'L': {
      char v = 'F';
      for (int32_t i = 0; i < given; ++i) {
        if (std::strchr("TYty", text[i])) {
          v = 'T';
          break;
        }
        if (std::strchr("FNfn", text[i])) break;
      }
      key[0] = static_cast<uint8_t>(v);
      return kl;
    }
    default: {
      int32_t n = std::min(given, kl);
      std::memcpy(key, text, n);
      std::memset(key + n, ' ', kl - n);
      return n;
    }
  }
}

void index_nav_hooks(IndexHooks* hooks) {
  hooks->selected_tag = hook_selected;
  hooks->tag_top = hook_top;
  hooks->tag_bottom = hook_bottom;
  hooks->tag_skip = hook_skip;
  hooks->seek = hook_seek;
  hooks->position = hook_position;
  hooks->position_set = hook_position_set;
}
