// The grid's dialogs: the change-record form, the select-tag form and the Locate form.
//
// A change is written only by "Change" and only when the write succeeds; every other way
// out of the change form reads the record again, so an abandoned edit can never be written
// by a later move. Memo fields are shown but never edited here: the record holds only
// their block reference.
//
// The form reads the record when it opens and keeps that image. "Change" reads the record
// again first: when another user wrote it meanwhile, the change is refused with a message
// and the form shows the new values (the edit is dropped), so the whole record written
// back never undoes another user's edit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/browse_internal.h"
#include "util/field_type.h"
#include "util/vexaerr.h"
#include "util/words.h"

namespace {

constexpr int kChange = 1019;
constexpr int kLocateFirst = 1018;
constexpr int kLocateNext = 1019;

// Locate texts keep their values from one use to the next.
char locate_begin[VEXA_LONG_FIELD + 1];
char locate_end[VEXA_LONG_FIELD + 1];
char locate_cond[VEXA_LONG_FIELD + 1];
int locate_choice;

vexaWidget* grid_of(vexaForm* form) { return static_cast<vexaWidget*>(form->userdata); }

void post_command(int code, void* object) {
  vexaEvent c{};
  c.type = VEXA_EV_COMMAND;
  c.code = code;
  c.object = object;
  vexaPutEvent(&c);
}

const BrowseField* field_named(const BrowseState* st, const char* name) {
  for (int32_t i = 0; i < st->nfields; i++)
    if (text_compare_nocase(st->fields[i].name, name, sizeof st->fields[i].name) == 0 &&
        std::strlen(st->fields[i].name) == std::strlen(name))
      return &st->fields[i];
  return nullptr;
}

bool numeric(char type) { return field_type_is_numeric(type) != 0; }

// The field's value as the form shows it: trailing blanks off, and for numbers the
// leading blanks too; at most 128 characters.
void value_text(BrowseState* st, const char* name, char type, char* out) {
  const BrowseField* f = field_named(st, name);
  int32_t size = f ? f->length + 1 : 1;
  if (size < BROWSE_VALUE_LEN + 1) size = BROWSE_VALUE_LEN + 1;
  char* buf = static_cast<char*>(std::calloc(static_cast<size_t>(size), 1));
  if (!buf) {
    out[0] = 0;
    return;
  }
  if (st->backend->field_value(st->table, name, buf, size) < 0) buf[0] = 0;
  size_t n = std::strlen(buf);
  while (n > 0 && buf[n - 1] == ' ') buf[--n] = 0;
  const char* from = buf;
  if (numeric(type) || type == 'M')
    while (*from == ' ') from++;
  std::snprintf(out, BROWSE_VALUE_LEN + 1, "%s", from);
  std::free(buf);
}

// Loads the value of the list's current field into the value field.
void load_value(vexaForm* form, BrowseState* st, bool draw) {
  vexaWidget* list = vexaGetWidget(form, "list");
  vexaWidget* data = vexaGetWidget(form, "data");
  auto* items = list ? static_cast<ListHead*>(list->items) : nullptr;
  auto* item = items ? reinterpret_cast<vexaListItem*>(items->current) : nullptr;
  if (!item || !data) return;
  char name[32];
  getword_n(2, item->text, "|", name, sizeof name);
  trim(name);
  std::snprintf(st->value_field, sizeof st->value_field, "%.15s", name);
  st->value_type = static_cast<char>(item->value);
  std::memset(st->value, 0, sizeof st->value);
  value_text(st, name, st->value_type, st->value);
  data->flags &= ~(VEXA_W_NUMERIC | VEXA_W_DISABLED);
  if (numeric(st->value_type)) data->flags |= VEXA_W_NUMERIC;
  if (st->value_type == 'M') data->flags |= VEXA_W_DISABLED;  // a block reference is never typed
  vexaEvent focus{};
  focus.type = VEXA_EV_COMMAND;
  focus.code = VEXA_CMD_FOCUS;
  if (data->proc) data->proc(data, &focus);
  if (draw) {
    vexaDrawWidget(data, 0);
    vexaRefresh();
  }
}

// The value field was left: a changed text goes into the record buffer (not written),
// in the form its field stores. A text the field's type refuses is reported and the
// focus stays in the value field (false), so nothing invalid ever reaches the record.
bool apply_value(vexaWidget* grid, BrowseState* st, vexaWidget* data) {
  if (!st->value_field[0] || st->value_type == 'M') return true;
  char now[BROWSE_VALUE_LEN + 1];
  value_text(st, st->value_field, st->value_type, now);
  char typed[BROWSE_VALUE_LEN + 1];
  std::snprintf(typed, sizeof typed, "%s", static_cast<const char*>(data->data));
  size_t n = std::strlen(typed);
  while (n > 0 && typed[n - 1] == ' ') typed[--n] = 0;
  const char* text = typed;
  if (numeric(st->value_type))
    while (*text == ' ') text++;
  if (std::strcmp(text, now) == 0) return true;
  const BrowseField* f = field_named(st, st->value_field);
  if (!f) return true;
  std::vector<char> stored(static_cast<size_t>(f->length) + 1);
  int32_t r = field_value_from_text(f->type, f->length, f->decimals, text, stored.data());
  if (r != 0) {
    browse::error_message(st->value_field, r);
    return false;
  }
  if (st->backend->replace(st->table, st->value_field, stored.data()) != 0) return true;
  browse_rebuild_row(grid);
  st->changed = 1;
  return true;
}

// A record as the change form compares it: its deletion mark, then the stored bytes of
// each field of the grid (NUL bytes included), in the grid's order.
using RecordImage = std::vector<std::string>;

// The record as the change form opened it.
RecordImage opened_image;

RecordImage record_image(BrowseState* st) {
  RecordImage image(1, st->backend->deleted(st->table) == 1 ? "*" : " ");
  for (int32_t i = 0; i < st->nfields; i++) {
    const BrowseField& f = st->fields[i];
    std::vector<char> bytes(static_cast<size_t>(f.length) + 2, '\0');
    const int32_t n = st->backend->field_number(st->table, f.name);
    const int32_t got =
        n > 0 ? st->backend->field_text(st->table, n, bytes.data(), (int32_t)bytes.size()) : -1;
    image.emplace_back(bytes.data(), got > 0 ? static_cast<size_t>(got) : 0);
  }
  return image;
}

// "Change": 0 when the edit may be written (the record as read again is the one the form
// opened, with the edit put back into it), else ERR_RECORD_CHANGED with the new values in
// the record buffer, or the code of a failed read. The caller holds the record's lock, so
// nobody changes the record between this look and the write.
int32_t check_unchanged(BrowseState* st) {
  const RecordImage edited = record_image(st);
  const int32_t recno = st->backend->recno(st->table);
  const int32_t r = recno > 0 ? st->backend->go(st->table, recno) : ERR_NO_RECORD;
  if (r != 0) return r;
  const RecordImage stored = record_image(st);
  if (stored != opened_image) {
    opened_image = stored;
    return ERR_RECORD_CHANGED;
  }
  for (int32_t i = 0; i < st->nfields; i++) {
    const std::string& mine = edited[static_cast<size_t>(i) + 1];
    if (mine != stored[static_cast<size_t>(i) + 1] && st->fields[i].type != 'M')
      st->backend->replace(st->table, st->fields[i].name, mine.c_str());
  }
  return 0;
}

void change_record_proc(vexaForm* form, vexaEvent* e) {
  vexaWidget* grid = grid_of(form);
  BrowseState* st = browse_state(grid);
  if (!st) return;
  vexaWidget* list = vexaGetWidget(form, "list");
  vexaWidget* data = vexaGetWidget(form, "data");
  if (e->type == VEXA_EV_NOTIFY && e->code == VEXA_CMD_CHOSEN && e->object == list) {
    load_value(form, st, true);
    vexaClearEvent(e);
    return;
  }
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_CHOSEN) {
    vexaClearEvent(e);
    post_command(VEXA_CMD_NEXT, nullptr);
    return;
  }
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_LEAVE && e->object == data && data) {
    if (!apply_value(grid, st, data)) e->type = VEXA_EV_VETO;
    return;
  }
  if (e->type == VEXA_EV_COMMAND && e->code == kChange) {
    vexaClearEvent(e);
    if (!st->changed) return;
    // The record stays locked from the look at what is stored until the write is done:
    // another user's write in between would be overwritten without a word. A record that
    // another user holds is refused as a refused write is.
    int32_t r = st->backend->lock_record(st->table);
    const bool locked = r == 0;
    if (r == ERR_LOCK) r = ERR_LOCKED;  // held by another user: what a refused write says
    if (locked) r = check_unchanged(st);
    if (r == ERR_RECORD_CHANGED) {
      st->backend->unlock_record(st->table);
      // Another user's values are shown; the user may edit them and press Change again.
      st->changed = 0;
      browse_rebuild_row(grid);
      load_value(form, st, true);
      browse::error_message("Cannot change record", r);
      return;
    }
    if (r == 0) r = st->backend->update(st->table);
    if (locked) st->backend->unlock_record(st->table);
    if (r != 0) {
      // Refused (a lock held elsewhere, a unique key, a rule, a read-only alias): the
      // edit stays unwritten and is dropped when the form closes.
      browse::error_message("Cannot change record", r);
    } else {
      st->changed = 0;
    }
    post_command(VEXA_CMD_DESTROY, nullptr);
  }
}

void select_tag_proc(vexaForm* form, vexaEvent* e) {
  vexaWidget* grid = grid_of(form);
  BrowseState* st = browse_state(grid);
  if (!st || e->type != VEXA_EV_COMMAND || e->code != VEXA_CMD_CHOSEN) return;
  vexaWidget* list = vexaGetWidget(form, "list");
  auto* items = list ? static_cast<ListHead*>(list->items) : nullptr;
  auto* item = items ? reinterpret_cast<vexaListItem*>(items->current) : nullptr;
  st->tag[0] = 0;
  if (item && item->text && std::strcmp(item->text, "NO TAG") != 0) {
    char name[64];
    getword_n(2, item->text, "|", name, sizeof name);
    trim(name);
    browse_set_tag(grid, name);
  }
  vexaClearEvent(e);
  post_command(VEXA_CMD_DESTROY, nullptr);
}

void locate_proc(vexaForm*, vexaEvent* e) {
  if (e->type == VEXA_EV_COMMAND && (e->code == kLocateFirst || e->code == kLocateNext)) {
    locate_choice = e->code;
    vexaClearEvent(e);
    post_command(VEXA_CMD_CLOSE, nullptr);
  }
}

// Runs a dialog modally and destroys it however it ended.
void run_modal(vexaForm* form) {
  if (!form) return;
  if (vexaExecForm(form) != VEXA_CMD_DESTROY) vexaDestroyForm(form);
}

void title_line(char* out, size_t size, const char* format) {
  // Each %c of the title is the single vertical line.
  std::snprintf(out, size, format, 179, 179, 179, 179, 179);
}

}  // namespace

namespace browse {

void reread_current(vexaWidget* grid) {
  BrowseState* st = browse_state(grid);
  if (!st) return;
  int32_t recno = browse_current_recno(grid);
  if (recno > 0 && st->backend->go(st->table, recno) == 0) browse_rebuild_row(grid);
  st->changed = 0;
}

void run_change(vexaWidget* grid) {
  BrowseState* st = browse_state(grid);
  if (!st) return;
  // The form starts from the record as it is stored now, and remembers it.
  reread_current(grid);
  opened_image = record_image(st);
  run_modal(change_record_form(grid));
  if (st->changed) reread_current(grid);
  vexaFreeList(&st->dialog_items);
  st->value_field[0] = 0;
}

void run_select_tag(vexaWidget* grid) {
  BrowseState* st = browse_state(grid);
  if (!st) return;
  run_modal(select_tag_form(grid));
  vexaFreeList(&st->dialog_items);
}

}  // namespace browse

extern "C" {

vexaForm* change_record_form(vexaWidget* grid) {
  BrowseState* st = browse_state(grid);
  if (!st) return nullptr;
  vexaFreeList(&st->dialog_items);
  for (int32_t i = 0; i < st->nfields; i++) {
    const BrowseField* f = &st->fields[i];
    char text[96];
    std::snprintf(text, sizeof text, " %-2d | %-12s|    %c    | %4d  | %4d  |", static_cast<int>(i),
                  f->name, f->type, static_cast<int>(f->length), static_cast<int>(f->decimals));
    if (vexaListItem* item = vexaNewListItem(text, static_cast<unsigned char>(f->type), nullptr))
      list_add(&st->dialog_items, item);
  }
  vexaForm* form = vexaCreateForm("stru", 5, 3, 58, 15, " Change record ", " Ctrl-X - Exit ", 0, 0,
                                  change_record_proc);
  if (!form) return nullptr;
  form->userdata = grid;
  char title[80];
  title_line(title, sizeof title, " #  %c Name        %c type    %c len   %c dec   %c");
  vexaInsertWidget(form, vexaCreateListWidget("list", 1, 1, 56, 8, title, &st->dialog_items));
  std::memset(st->value, 0, sizeof st->value);
  vexaInsertWidget(form, vexaCreateInputWidget("data", 2, 10, 40, "Field Value:", st->value,
                                               nullptr, VEXA_W_LONG));
  vexaInsertWidget(form, vexaCreateButtonWidget("ok", 15, 12, "Change", kChange));
  vexaInsertWidget(form, vexaCreateButtonWidget("ok", 30, 12, "Cancel", VEXA_CMD_DESTROY));
  vexaSetCurrent(form, "list");
  load_value(form, st, false);
  return form;
}

vexaForm* select_tag_form(vexaWidget* grid) {
  BrowseState* st = browse_state(grid);
  if (!st) return nullptr;
  vexaFreeList(&st->dialog_items);
  if (vexaListItem* none = vexaNewListItem("NO TAG", 0, nullptr)) list_add(&st->dialog_items, none);
  int32_t count = st->backend->tag_count(st->table);
  const TagSpec* tags = count > 0 ? st->backend->tag_list(st->table) : nullptr;
  for (int32_t i = 0; tags && i < count; i++) {
    char name[sizeof tags[i].name + 1] = {};
    char expr[sizeof tags[i].expr + 1] = {};
    std::memcpy(name, tags[i].name, sizeof tags[i].name);
    std::memcpy(expr, tags[i].expr, sizeof tags[i].expr);
    char text[320];
    std::snprintf(text, sizeof text, " %-2d | %-10s|    %s", static_cast<int>(i), name, expr);
    if (vexaListItem* item = vexaNewListItem(text, 0, nullptr)) list_add(&st->dialog_items, item);
  }
  vexaForm* form = vexaCreateForm("sel_tag", 5, 3, 58, 10, " Select tag for search ",
                                  " Ctrl-X - Exit ", 0, 0, select_tag_proc);
  if (!form) return nullptr;
  form->userdata = grid;
  char title[80];
  title_line(title, sizeof title, " #  %c Name        %c Expr    ");
  vexaInsertWidget(form, vexaCreateListWidget("list", 1, 1, 56, 8, title, &st->dialog_items));
  return form;
}

void browse_locate(vexaWidget* grid) {
  BrowseState* st = browse_state(grid);
  if (!st) return;
  vexaForm* form =
      vexaCreateForm("Locate", 2, 3, 76, 12, " Locate ", " Ctrl-X - Exit ", 0, 0, locate_proc);
  if (!form) return;
  locate_choice = 0;
  vexaInsertWidget(form, vexaCreateTextWidget("t1", 2, 1, "Current tag:", 0));
  vexaInsertWidget(form, vexaCreateTextWidget("t2", 14, 1, st->tag, VEXA_W_OWNTEXT));
  vexaInsertWidget(form, vexaCreateInputWidget("begin", 2, 3, 50, "Start     :", locate_begin,
                                               nullptr, VEXA_W_LONG));
  vexaInsertWidget(form, vexaCreateInputWidget("end", 2, 5, 50, "End       :", locate_end, nullptr,
                                               VEXA_W_LONG));
  vexaInsertWidget(form, vexaCreateInputWidget("cond", 2, 7, 50, "Expression:", locate_cond,
                                               nullptr, VEXA_W_LONG));
  vexaInsertWidget(form, vexaCreateButtonWidget("loc", 20, 9, "First", kLocateFirst));
  vexaInsertWidget(form, vexaCreateButtonWidget("next", 40, 9, "Next", kLocateNext));
  if (!st->tag[0]) {
    vexaSetOptions(form, "begin", VEXA_W_DISABLED, 1);
    vexaSetOptions(form, "end", VEXA_W_DISABLED, 1);
  }
  vexaSetCurrent(form, st->tag[0] ? "begin" : "cond");
  run_modal(form);
  int32_t r = -1;
  if (locate_choice == kLocateFirst)
    r = st->backend->locate_first(st->table, st->tag, locate_begin, locate_end, locate_cond);
  else if (locate_choice == kLocateNext) {
    // Next goes on from the record the user sees, not from wherever building the
    // page left the table.
    int32_t from = browse_current_recno(grid);
    r = from > 0 ? st->backend->go(st->table, from) : 0;
    if (r == 0) r = st->backend->locate_next(st->table, st->tag, locate_end, locate_cond);
  }
  if (locate_choice && r == 0) browse_set_top(grid, st->backend->recno(st->table));
  if (grid->form) vexaRedrawForm(grid->form, 0);
}

int browse_list_choice(vexaForm* form, char* alias, size_t size) {
  vexaWidget* list = vexaGetWidget(form, "list");
  auto* items = list ? static_cast<ListHead*>(list->items) : nullptr;
  auto* item = items ? reinterpret_cast<vexaListItem*>(items->current) : nullptr;
  if (!item || !item->text) return 0;
  getword_n(1, item->text, "|", alias, size);
  trim(alias);
  return *alias != 0 ? 1 : 0;
}

void browse_show_call_result(ListHead* rows) {
  vexaForm* form = vexaCreateForm("Call result", 1, 3, 78, 15, " Call result ", " Ctrl-X - Exit ",
                                  0, 0, nullptr);
  if (!form) return;
  vexaWidget* list = vexaCreateListWidget("list", 1, 1, 76, 13, "Records", rows);
  if (list) list->flags |= VEXA_W_LONG;
  vexaInsertWidget(form, list);
  run_modal(form);
}

}  // extern "C"
