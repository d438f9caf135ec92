// The table designer: the form with the field and tag rows, the field and tag forms, and
// the create step. Rows are texts whose "|"-separated words carry the definition (fields:
// name, type, length, decimals; tags: name, expression, filter); the create step reads
// them back into FieldSpec and TagSpec arrays.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/designer.h"
#include "apps/messages.h"
#include "util/field_type.h"
#include "util/memory.h"
#include "util/vexaerr.h"
#include "util/words.h"

extern "C" {
// Field rows read "name | T | len | dec", and each item's value is the type letter.
ListHead designer_fields;
// Tag rows read "name | expr | filter". The value holds the unique flag and userdata holds the
// descending flag.
ListHead designer_tags;
// Popup items for the field type; each value is the type letter. designer_build_types fills them
// once.
ListHead designer_types;
// Indexed by Mark, these are set to 1 when a row is added, removed or changed. designer_form
// clears them, and modify_table refuses while all three are 0.
uint8_t designer_marks[3];
}

namespace {

// With no create routine set, the create step reports ERR_NOT_CONNECTED.
DesignerCreate create_routine;
// Called by modify_table with the form's table number; it may change that number. When unset,
// ERR_NOT_CONNECTED is reported.
DesignerModify modify_routine;
// Called with the table number when a Modify form closes still holding a table.
DesignerRelease release_routine;
// When nonzero, a create failure message includes the table name.
int name_in_failure;
// The name of the table the designer form was built for.
char table_name[64];

// The row a field or tag form works on: the current row of its list when it was opened.
vexaListItem* edit_row;
// The check items of the tag form's "attr" group belong to the widget.

enum Mark { kAdded = 0, kRemoved = 1, kChanged = 2 };

vexaListItem* current_item(ListHead* items) {
  return items ? reinterpret_cast<vexaListItem*>(items->current) : nullptr;
}

// The n-th "|"-separated word of a row (from 1), trimmed. Quotes are kept as they are:
// an expression's string literals belong to it.
void word(const char* text, int n, char* out, size_t size) {
  // A row with fewer than n words gives an empty result, and a word longer than the buffer is cut
  // to size - 1.
  out[0] = 0;
  const char* p = text ? text : "";
  for (int i = 1; i < n && p; i++) {
    p = std::strchr(p, '|');
    if (p) p++;
  }
  if (!p) return;
  const char* end = std::strchr(p, '|');
  size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
  if (len >= size) len = size - 1;
  std::memcpy(out, p, len);
  out[len] = 0;
  trim(out);
}

// The command is queued instead of handled at once, so the current event finishes before, for
// example, the form is destroyed.
void post_command(int code) {
  vexaEvent c{};
  c.type = VEXA_EV_COMMAND;
  c.code = code;
  vexaPutEvent(&c);
}

// Never returns null. A widget without data yields a static empty buffer shared by every such
// call.
char* input_text(vexaForm* form, const char* name) {
  static char empty[1];
  auto* t = static_cast<char*>(vexaGetData(form, name));
  if (t) return t;
  empty[0] = 0;
  return empty;
}

void set_input(vexaForm* form, const char* name, const char* text) {
  vexaWidget* w = vexaGetWidget(form, name);
  // The text is written straight into the input widget's buffer, which holds capacity + 1 bytes.
  // Longer text is cut at capacity.
  if (!w || !w->data || !w->extra) return;
  auto* st = static_cast<vexaInputState*>(w->extra);
  auto* buf = static_cast<char*>(w->data);
  std::memset(buf, 0, static_cast<size_t>(st->capacity) + 1);
  std::snprintf(buf, static_cast<size_t>(st->capacity) + 1, "%s", text);
}

char chosen_type(vexaForm* form) {
  vexaWidget* w = vexaGetWidget(form, "type");
  auto* item = w ? static_cast<vexaListItem*>(w->extra) : nullptr;
  // The popup keeps its chosen item in extra. With no choice the type is 'C'.
  return item ? static_cast<char>(item->value) : 'C';
}

bool has_decimals(char type) {
  const FieldTypeInfo* info = field_type_info(type);
  return info && info->decimals;
}

void choose_type(vexaForm* form, char type) {
  vexaWidget* w = vexaGetWidget(form, "type");
  if (!w) return;
  for (auto* it = static_cast<vexaListItem*>(list_first(&designer_types)); it;
       it = static_cast<vexaListItem*>(list_next(&designer_types, it)))
    if (it->value == type) {
      w->extra = it;
      designer_types.current = &it->node;
    }
}

// A type of fixed length gets it whatever was typed; the decimals only where the type has them.
void settle_field_form(vexaForm* form) {
  char type = chosen_type(form);
  vexaSetOptions(form, "dec", VEXA_W_DISABLED, !has_decimals(type));
  const FieldTypeInfo* info = field_type_info(type);
  // For example, a type with fixed_length 8 puts "  8" into the length input, replacing whatever
  // was typed.
  if (info && info->fixed_length) {
    char fixed[16];
    std::snprintf(fixed, sizeof fixed, "%3d", static_cast<int>(info->fixed_length));
    set_input(form, "len", fixed);
  }
  vexaRedrawForm(form, 0);
}

void open_field_form(bool update) {
  vexaForm* form = vexaCreateForm("newf", 25, 3, 30, 16, " New Field ", " Ctrl-X - Exit ", 0, 0,
                                  designer_form_proc);
  if (!form) return;
  // The row captured here is the one Update overwrites, or the one Add inserts after.
  edit_row = current_item(&designer_fields);
  // The type choice is reset to the first type, so a new field starts there. An Update then picks
  // the row's own type letter.
  designer_types.current = static_cast<ListNode*>(list_first(&designer_types));
  vexaInsertWidget(form, vexaCreateInputWidget("field", 2, 2, 10, "Field name:", nullptr, nullptr,
                                               VEXA_W_REQUIRED));
  vexaInsertWidget(form, vexaCreatePopupWidget("type", 2, 4, 15, &designer_types));
  vexaInsertWidget(form, vexaCreateInputWidget("len", 2, 8, 3, "Length    :", nullptr, nullptr,
                                               VEXA_W_REQUIRED | VEXA_W_NUMERIC));
  vexaInsertWidget(form, vexaCreateInputWidget("dec", 2, 10, 2, "Decimals  :", nullptr, nullptr,
                                               VEXA_W_NUMERIC));
  vexaInsertWidget(form, vexaCreateButtonWidget("ok", 10, 13, update ? "Update" : "Add",
                                                update ? DESIGNER_UPDATE : DESIGNER_ADD));
  if (update && edit_row) {
    char buf[64];
    word(edit_row->text, 1, buf, sizeof buf);
    set_input(form, "field", buf);
    word(edit_row->text, 3, buf, sizeof buf);
    set_input(form, "len", buf);
    word(edit_row->text, 4, buf, sizeof buf);
    set_input(form, "dec", buf);
    word(edit_row->text, 2, buf, sizeof buf);
    choose_type(form, buf[0]);
  }
  // The decimals input is disabled for types without decimals, both on a new form and after
  // loading a row.
  vexaSetOptions(form, "dec", VEXA_W_DISABLED, !has_decimals(chosen_type(form)));
  vexaSelectNext();
  vexaInsertForm(form);
}

void open_tag_form(bool update) {
  vexaForm* form = vexaCreateForm("newt", 5, 3, 70, 14, " New Tag ", " Ctrl-X - Exit ", 0, 0,
                                  designer_form_proc);
  if (!form) return;
  edit_row = current_item(&designer_tags);
  vexaInsertWidget(form, vexaCreateInputWidget("tag", 2, 2, 10, "Tag name  :", nullptr, nullptr,
                                               VEXA_W_REQUIRED));
  vexaInsertWidget(form, vexaCreateInputWidget("expr", 2, 4, 50, "Expression:", nullptr, nullptr,
                                               VEXA_W_REQUIRED | VEXA_W_LONG));
  vexaInsertWidget(form, vexaCreateInputWidget("filter", 2, 6, 50, "Filter    :", nullptr, nullptr,
                                               VEXA_W_LONG));
  // The check items are numbered 1 (Unique) and 2 (Descending), as vexaSetCheckedItem and
  // vexaIsCheckedItem use them.
  vexaListItem* items = vexaNewStringItem("Unique", vexaNewStringItem("Descending", nullptr));
  vexaInsertWidget(form, vexaCreateCheckWidget("attr", 2, 8, 0, items));
  if (vexaWidget* attr = vexaGetWidget(form, "attr")) attr->width = 32;
  vexaSetOptions(form, "attr", VEXA_W_SPACING, 4);
  vexaInsertWidget(form, vexaCreateButtonWidget("ok", 30, 11, update ? "Update" : "Add",
                                                update ? DESIGNER_UPDATE : DESIGNER_ADD));
  if (update && edit_row) {
    char buf[256];
    word(edit_row->text, 1, buf, sizeof buf);
    set_input(form, "tag", buf);
    word(edit_row->text, 2, buf, sizeof buf);
    set_input(form, "expr", buf);
    word(edit_row->text, 3, buf, sizeof buf);
    set_input(form, "filter", buf);
    vexaWidget* attr = vexaGetWidget(form, "attr");
    // The row's value drives Unique and its userdata drives Descending, as store_row saved them.
    if (edit_row->value) vexaSetCheckedItem(attr, 1);
    if (edit_row->userdata) vexaSetCheckedItem(attr, 2);
  }
  vexaSelectNext();
  vexaInsertForm(form);
}

// The row text of the field form, or false when the length cannot be stored.
bool field_row(vexaForm* form, char* out, size_t size, char* type) {
  char name[16], len[8], dec[8];
  std::snprintf(name, sizeof name, "%s", input_text(form, "field"));
  trim(name);
  std::snprintf(len, sizeof len, "%s", input_text(form, "len"));
  trim(len);
  std::snprintf(dec, sizeof dec, "%s", input_text(form, "dec"));
  trim(dec);
  *type = chosen_type(form);
  // Lengths outside 1..255 are refused here, the same range designer_specs checks before storing
  // the length in a byte.
  long n = std::strtol(len, nullptr, 10);
  if (n < 1 || n > 255) {
    char text[80];
    std::snprintf(text, sizeof text, "%s.Press any key", vexaErr_Text(ERR_FIELD_LENGTH));
    vexaWaitWindow(text, 1);
    return false;
  }
  // Decimals typed for a type without them are dropped from the row.
  if (!has_decimals(*type)) dec[0] = 0;
  // Example: PRICE, type N, length 8, decimals 2 gives "     PRICE | N |   8 |  2".
  std::snprintf(out, size, "%10s | %1c | %3s | %2s", name, *type, len, dec);
  return true;
}

void tag_row(vexaForm* form, char* out, size_t size, int* unique, int* descending) {
  // trim works on the input buffers in place, so the form's inputs lose their padding too.
  std::snprintf(out, size, "%10s | %s | %s ", trim(input_text(form, "tag")),
                trim(input_text(form, "expr")), trim(input_text(form, "filter")));
  vexaWidget* attr = vexaGetWidget(form, "attr");
  *unique = vexaIsCheckedItem(attr, 1) ? 1 : 0;
  *descending = vexaIsCheckedItem(attr, 2) ? 1 : 0;
}

// Add (update = false) or Update from a field or tag form; the form is closed after.
void store_row(vexaForm* form, bool update) {
  // A tag form is recognised by its name "newt"; any other form is taken as a field form.
  bool tags = std::strcmp(form->name, "newt") == 0;
  ListHead* rows = tags ? &designer_tags : &designer_fields;
  char text[600];
  int value = 0;
  void* userdata = nullptr;
  if (tags) {
    int unique = 0, descending = 0;
    tag_row(form, text, sizeof text, &unique, &descending);
    value = unique;
    userdata = VEXA_PTR(descending);
  } else {
    char type = 'C';
    // A refused length leaves the form open with its inputs, so the user can correct it.
    if (!field_row(form, text, sizeof text, &type)) {
      vexaRedrawForm(form, 0);
      return;
    }
    value = type;
  }
  if (update) {
    // Update acts only when the captured row is still in its list; otherwise nothing is stored,
    // but the form still closes.
    if (edit_row && list_seek(rows, edit_row)) {
      // If the copy cannot be made, the old text stays while value (and userdata for tags) are
      // still updated. The old text is freed only when the row owns it.
      char* copy = static_cast<char*>(vexaAlloc(std::strlen(text) + 1));
      if (copy) {
        std::strcpy(copy, text);
        if (edit_row->owner & VEXA_OWN_TEXT) vexaFree(edit_row->text);
        edit_row->text = copy;
        edit_row->owner |= VEXA_OWN_TEXT;
      }
      edit_row->value = value;
      if (tags) edit_row->userdata = userdata;
      designer_marks[kChanged] = 1;
    }
  } else if (vexaListItem* item = vexaNewListItem(text, value, userdata)) {
    // A new row goes after the captured row when that row is still listed, otherwise through
    // list_add. Either way it becomes the current row.
    vexaListItem* anchor = edit_row && list_seek(rows, edit_row) ? edit_row : nullptr;
    if (anchor)
      list_add_after(rows, anchor, item);
    else
      list_add(rows, item);
    rows->current = &item->node;
    designer_marks[kAdded] = 1;
  }
  // Clearing edit_row keeps a later form from reusing a row that may since be removed.
  edit_row = nullptr;
  post_command(VEXA_CMD_DESTROY);
}

void remove_row(vexaForm* form, ListHead* rows, const char* question) {
  vexaListItem* row = current_item(rows);
  // Answer 1 of the "Yes,No" box is Yes; anything else keeps the row.
  if (!row || vexaMessageBox("Confirmation", question, "Yes,No") != 1) return;
  auto* next = static_cast<vexaListItem*>(list_next(rows, row));
  // After removal the next row becomes current, or the previous one when the last row was removed.
  // The current row is null when the list empties.
  if (!next) next = static_cast<vexaListItem*>(list_prev(rows, row));
  list_remove(rows, row);
  if (row->owner & VEXA_OWN_TEXT) vexaFree(row->text);
  vexaFree(row);
  rows->current = next ? &next->node : nullptr;
  designer_marks[kRemoved] = 1;
  vexaRedrawForm(form, 0);
}

void create_table() {
  if (designer_fields.count == 0) {
    vexaWaitWindow("No fields yet.Press any key", 1);
    return;
  }
  FieldSpec* fields = nullptr;
  TagSpec* tags = nullptr;
  int32_t r = designer_specs(&fields, &tags);
  // The specs are freed whatever the create result. The routine gets the name the form was built
  // with.
  if (r == 0) r = create_routine ? create_routine(table_name, fields, tags) : ERR_NOT_CONNECTED;
  designer_free_specs(fields, tags);
  if (r != 0) {
    // The designer stays open with every row typed, to be mended and tried again.
    char what[96];
    if (name_in_failure)
      std::snprintf(what, sizeof what, "Cannot create table %s", table_name);
    else
      std::snprintf(what, sizeof what, "Cannot create table");
    app_error_message(what, r);
    return;
  }
  post_command(VEXA_CMD_DESTROY);
}

int32_t form_table(vexaForm* form) {
  // The form keeps a table number in its userdata pointer; 0 means it holds no table.
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(form->userdata));
}

// "Modify": rebuilds the table the form was opened on, when rows were changed.
void modify_table(vexaForm* form) {
  int32_t table = form_table(form);
  if (table == 0) return;
  bool changed = designer_marks[kAdded] || designer_marks[kRemoved] || designer_marks[kChanged];
  if (!changed || designer_fields.count == 0) {
    vexaWaitWindow("No fields or no changes.Press any key", 1);
    return;
  }
  // The routine says which table the form holds afterwards: none after a rebuild, the
  // same (or the table opened again) after a failure, so Cancel gives it back.
  int32_t r = modify_routine ? modify_routine(&table) : ERR_NOT_CONNECTED;
  // Storing the number returned, even 0 after a rebuild, lets the Destroy handling release only a
  // table still held.
  form->userdata = VEXA_PTR(table);
  vexaRemoveWaitWindow();
  // A failure keeps the designer open with every row typed.
  if (r == 0) post_command(VEXA_CMD_DESTROY);
}

void designer_keys(vexaForm* form, vexaEvent* e) {
  vexaWidget* cur = vexaGetCurrent(form);
  if (!cur || !cur->name) return;
  bool on_fields = std::strcmp(cur->name, "fields") == 0;
  bool on_tags = std::strcmp(cur->name, "tags") == 0;
  if (!on_fields && !on_tags) return;
  // Insert or Ctrl-N (14) adds a row, and Delete or Ctrl-D (4) removes one. Both act only while
  // the fields or tags list has focus.
  if (e->code == VEXA_KEY_INS || e->code == 14) {
    vexaClearEvent(e);
    on_fields ? open_field_form(false) : open_tag_form(false);
  } else if (e->code == VEXA_KEY_DEL || e->code == 4) {
    vexaClearEvent(e);
    if (on_fields && designer_fields.count > 0)
      remove_row(form, &designer_fields, "Remove field?");
    else if (on_tags && designer_tags.count > 0)
      remove_row(form, &designer_tags, "Remove tag?");
  }
}

}  // namespace

extern "C" {

void designer_build_types(void) {
  // The type list is built only once; a second call leaves it as it is.
  if (designer_types.count > 0) return;
  for (int32_t i = 0; i < field_type_count(); i++) {
    const FieldTypeInfo* t = field_type_at(i);
    // Only types with a name get a popup item.
    if (t->name)
      if (vexaListItem* item = vexaNewListItem(t->name, t->letter, nullptr))
        list_add(&designer_types, item);
  }
  designer_types.current = static_cast<ListNode*>(list_first(&designer_types));
}

void designer_set_create(DesignerCreate create, int name_in_message) {
  create_routine = create;
  name_in_failure = name_in_message;
}

void designer_set_modify(DesignerModify modify, DesignerRelease release) {
  modify_routine = modify;
  release_routine = release;
}

vexaForm* designer_form(const char* title, int modify) {
  // The change marks start clear for every designer form, so Modify needs a change made in this
  // form.
  std::memset(designer_marks, 0, sizeof designer_marks);
  std::snprintf(table_name, sizeof table_name, "%s", title ? title : "");
  // The form's name "Modify" or "Create" is what designer_form_proc tells apart from the field and
  // tag forms ("newf", "newt").
  vexaForm* form =
      vexaCreateForm(modify ? "Modify" : "Create", 1, 1, 78, 22, title,
                     " Ctrl-X - Exit   INS(Ctrl-N) - Add   DEL(Ctrl-D) - Remove   Enter - Change ",
                     0, 0, designer_form_proc);
  if (!form) return nullptr;
  vexaInsertWidget(form, vexaCreateListWidget("fields", 2, 2, 30, 16, "Fields", &designer_fields));
  vexaInsertWidget(form, vexaCreateListWidget("tags", 34, 2, 42, 16, "Tags", &designer_tags));
  vexaInsertWidget(form, vexaCreateButtonWidget("ok", 20, 19, modify ? "Modify" : "Create",
                                                modify ? DESIGNER_MODIFY : DESIGNER_CREATE));
  // The Cancel button posts Destroy, which also hands back a Modify form's table.
  vexaInsertWidget(form, vexaCreateButtonWidget("ok", 35, 19, "Cancel", VEXA_CMD_DESTROY));
  vexaSetCurrent(form, "fields");
  return form;
}

vexaForm* client_create_form(void) {
  char name[20] = {};
  // The name is required, without digits, at most 15 characters. Anything but OK gives no form.
  if (vexaInputBox("Table", "Enter name of new table:", name, nullptr, 15,
                   VEXA_W_REQUIRED | VEXA_W_NODIGITS) != 1)
    return nullptr;
  trim(name);
  if (!*name) return nullptr;
  // A new table starts with empty field and tag lists. The Modify path fills them elsewhere before
  // designer_form.
  vexaFreeList(&designer_fields);
  vexaFreeList(&designer_tags);
  return designer_form(name, 0);
}

// One handler serves the designer form and its field and tag forms, and it branches on the form's
// name.
void designer_form_proc(vexaForm* form, vexaEvent* e) {
  if (!form || !e) return;
  bool field_form = std::strcmp(form->name, "newf") == 0;
  bool tag_form = std::strcmp(form->name, "newt") == 0;
  if (e->type == VEXA_EV_KEY && !field_form && !tag_form) {
    designer_keys(form, e);
    return;
  }
  if (e->type != VEXA_EV_COMMAND) return;
  vexaWidget* object = static_cast<vexaWidget*>(e->object);
  switch (e->code) {
    case VEXA_CMD_CHOSEN: {
      vexaWidget* cur = vexaGetCurrent(form);
      const char* name = cur && cur->name ? cur->name : "";
      // Choosing a type in the popup moves on to the next input instead of closing anything.
      if (std::strcmp(name, "type") == 0) {
        vexaClearEvent(e);
        vexaSelectNext();
      } else if (std::strcmp(name, "fields") == 0 && designer_fields.count > 0) {
        vexaClearEvent(e);
        open_field_form(true);
      } else if (std::strcmp(name, "tags") == 0 && designer_tags.count > 0) {
        vexaClearEvent(e);
        open_tag_form(true);
      }
      break;
    }
    case VEXA_CMD_LEAVE:
      // Leaving the type or length input applies fixed lengths and enables or disables the
      // decimals input.
      if (field_form && object && object->name &&
          (std::strcmp(object->name, "type") == 0 || std::strcmp(object->name, "len") == 0))
        settle_field_form(form);
      break;
    case DESIGNER_ADD:
    case DESIGNER_UPDATE:
      if (field_form || tag_form) {
        // The code decides Add or Update: read it before the event is cleared.
        bool update = e->code == DESIGNER_UPDATE;
        vexaClearEvent(e);
        store_row(form, update);
      }
      break;
    case DESIGNER_CREATE:
      if (!field_form && !tag_form) {
        vexaClearEvent(e);
        create_table();
      }
      break;
    case DESIGNER_MODIFY:
      if (!field_form && !tag_form) {
        vexaClearEvent(e);
        modify_table(form);
      }
      break;
    case VEXA_CMD_DESTROY:
      // A Modify form that goes without a rebuild gives its table back.
      if (!field_form && !tag_form && form_table(form) != 0) {
        int32_t table = form_table(form);
        form->userdata = nullptr;
        if (release_routine) release_routine(table);
      }
      break;
    default:
      break;
  }
}

int32_t designer_specs(FieldSpec** fields, TagSpec** tags) {
  *fields = nullptr;
  *tags = nullptr;
  // Both arrays get one entry more than there are rows.
  auto* f = static_cast<FieldSpec*>(
      vexaAlloc((static_cast<size_t>(designer_fields.count) + 1) * sizeof(FieldSpec)));
  if (!f) return ERR_ALLOCATION;
  int i = 0;
  for (auto* row = static_cast<vexaListItem*>(list_first(&designer_fields)); row;
       row = static_cast<vexaListItem*>(list_next(&designer_fields, row)), i++) {
    char buf[64];
    word(row->text, 1, buf, sizeof buf);
    std::snprintf(f[i].name, sizeof f[i].name, "%.15s", buf);
    word(row->text, 2, buf, sizeof buf);
    // The type comes from the row text's second word, falling back to the row's value when that
    // word is empty.
    f[i].type = buf[0] ? buf[0] : static_cast<char>(row->value);
    word(row->text, 3, buf, sizeof buf);
    long len = std::strtol(buf, nullptr, 10);
    word(row->text, 4, buf, sizeof buf);
    // An empty decimals word converts to 0, which passes the range check.
    long dec = std::strtol(buf, nullptr, 10);
    if (len < 1 || len > 255 || dec < 0 || dec > 255) {
      // On a bad length or decimals, the array is freed and *fields stays null.
      vexaFree(f);
      return ERR_FIELD_LENGTH;
    }
    f[i].length = static_cast<uint8_t>(len);
    f[i].decimals = static_cast<uint8_t>(dec);
  }
  *fields = f;
  // With no tags, *tags stays null and the create routine gets no tag array.
  if (designer_tags.count == 0) return 0;
  auto* t = static_cast<TagSpec*>(
      vexaAlloc((static_cast<size_t>(designer_tags.count) + 1) * sizeof(TagSpec)));
  if (!t) {
    vexaFree(f);
    *fields = nullptr;
    return ERR_ALLOCATION;
  }
  i = 0;
  for (auto* row = static_cast<vexaListItem*>(list_first(&designer_tags)); row;
       row = static_cast<vexaListItem*>(list_next(&designer_tags, row)), i++) {
    char buf[256];
    word(row->text, 1, buf, sizeof buf);
    std::snprintf(t[i].name, sizeof t[i].name, "%.15s", buf);
    word(row->text, 2, buf, sizeof buf);
    // Expression and filter are cut to 245 characters, and the name to 15.
    std::snprintf(t[i].expr, sizeof t[i].expr, "%.245s", buf);
    word(row->text, 3, buf, sizeof buf);
    std::snprintf(t[i].filter, sizeof t[i].filter, "%.245s", buf);
    t[i].unique = row->value ? 1 : 0;
    t[i].descending = row->userdata ? 1 : 0;
  }
  *tags = t;
  return 0;
}

void designer_free_specs(FieldSpec* fields, TagSpec* tags) {
  vexaFree(fields);
  vexaFree(tags);
}

void designer_row_word(const char* text, int n, char* out, size_t size) {
  // A null or empty output buffer is left untouched.
  if (out && size > 0) word(text, n, out, size);
}

}  // extern "C"
