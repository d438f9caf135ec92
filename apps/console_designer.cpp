// The console's side of the designer: the modification form filled from a table the
// console holds open exclusively, and the rebuild that the form's "Modify" runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/console.h"
#include "apps/messages.h"
#include "apps/console_modify.h"
#include "apps/designer.h"
#include "engine/cdx_index.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "server/base/test_pause.h"
#include "server/config/config.h"
#include "server/inprocess.h"
#include "util/vexaerr.h"

namespace console {

namespace {

Table* handle_table(int32_t h) { return local_handle_table(h); }

void add_row(ListHead* rows, const char* text, int value, void* userdata) {
  if (vexaListItem* item = vexaNewListItem(text, value, userdata)) list_add(rows, item);
}

// The production index of an open table: the index file named like the table.
IndexFile* production_index(Table* t) {
  if (!table_has_production(t)) return nullptr;
  return table_first_index(t);
}

// The engine's definitions from the designer's rows. The texts live in `keep`.
struct Definitions {
  std::vector<std::string> keep;
  std::vector<FieldDef> fields;
  std::vector<TagDef> tags;
};

const char* kept(Definitions* d, const std::string& text) {
  d->keep.push_back(text);
  return d->keep.back().c_str();
}

// A tag row's unique setting as the engine's duplicate-key action: a row made in the tag
// form carries its check mark (1), which asks for a tag that refuses duplicates; a row
// taken from the index keeps the action the index had.
int32_t duplicate_action(int value) {
  if (value == 1) return ENG_UNIQUE_REJECT;
  return value == ENG_UNIQUE_REJECT || value == ENG_UNIQUE_SKIP || value == ERR_UNIQUE ? value : 0;
}

int32_t definitions(Definitions* d) {
  FieldSpec* fields = nullptr;
  TagSpec* tags = nullptr;
  // The field rows go through the same checks as a create request (lengths 1..255).
  int32_t r = designer_specs(&fields, &tags);
  if (r != 0) return r;
  d->keep.reserve(static_cast<size_t>(designer_fields.count + 3 * designer_tags.count) + 1);
  for (const FieldSpec* f = fields; f->name[0]; f++)
    d->fields.push_back({kept(d, f->name), f->type, f->length, f->decimals});
  d->fields.push_back({nullptr, 0, 0, 0});
  designer_free_specs(fields, tags);
  for (auto* row = static_cast<vexaListItem*>(list_first(&designer_tags)); row;
       row = static_cast<vexaListItem*>(list_next(&designer_tags, row))) {
    char name[64], expr[256], filter[256];
    designer_row_word(row->text, 1, name, sizeof name);
    designer_row_word(row->text, 2, expr, sizeof expr);
    designer_row_word(row->text, 3, filter, sizeof filter);
    d->tags.push_back({kept(d, name), kept(d, expr), filter[0] ? kept(d, filter) : nullptr,
                       duplicate_action(row->value), row->userdata ? 1 : 0});
  }
  d->tags.push_back({nullptr, nullptr, nullptr, 0, 0});
  return 0;
}

void close_handle(int32_t h) {
  if (!handle_table(h)) return;
  start_request(CMD_CLOSE);
  local_packet().h.Parm1 = h;
  run_request();
}

// Testing: with VEXA_MODIFY_HOLD_FILE naming a file, the install waits while that file
// exists (at most 10 seconds) once it holds the table for the swap, before the first
// name changes. Unset in normal operation.
TestHold install_hold{"VEXA_MODIFY_HOLD_FILE"};

// Testing: with VEXA_MODIFY_HOLD_STEP=n (1 to 9) as well, that hold comes before the n-th
// move of the exchange instead (1-3 the new files beside the table, 4-6 the old files to
// their backup names and the old index aside, 7-9 the new files into the table's names),
// so that a test can end the console there. Unset in normal operation.
int hold_step() {
  static const int step = [] {
    const char* v = std::getenv("VEXA_MODIFY_HOLD_STEP");
    return v ? std::atoi(v) : 0;
  }();
  return step;
}

int moves_made = 0;

int move_with_hold(const char* source, const char* destination) {
  if (++moves_made == hold_step()) test_hold_while_file(install_hold);
  return local_move_file(source, destination);
}

struct Install {
  std::string path;
  const ModifyWork* work;
};

int32_t install_rebuilt(void* context) {
  if (hold_step() <= 0) test_hold_while_file(install_hold);
  moves_made = 0;
  const Install* install = static_cast<const Install*>(context);
  return modify_install(install->path.c_str(), install->work, move_with_hold);
}

// The rebuild behind the form's "Modify" on the table of handle *table. The table stays
// held exclusively until its files are exchanged: a refusal or a failure (an install is
// undone) keeps it open, so the designer holds it until it is mended or cancelled; a
// success closes it, and an install whose undo failed closes it and opens it again.
int32_t modify_table(int32_t* table) {
  // The rebuild writes through the engine: nothing starts without the master.
  if (int32_t refused = master_check()) {
    app_error_message("Cannot modify table", refused);
    return refused;
  }
  int32_t h = *table;
  Table* old = handle_table(h);
  if (!old) {
    *table = 0;
    app_error_message("Cannot modify table", ERR_NOT_OPEN);
    return ERR_NOT_OPEN;
  }
  // The backups of an earlier change stay the copy of the table before it: refused before
  // any work, the table still held.
  if (!modify_backups_free(local_handle_path(h))) {
    app_error_message("Cannot modify table", ERR_MODIFY_BACKUP);
    return ERR_MODIFY_BACKUP;
  }
  Definitions defs;
  int32_t r = definitions(&defs);
  ModifyWork work;
  if (r == 0) r = modify_work_create(&work, temp_directory());
  Table* fresh = nullptr;
  if (r == 0) {
    fresh = table_create(local_settings(), (work.base + ".dbf").c_str(), defs.fields.data(),
                         defs.tags.size() > 1 ? defs.tags.data() : nullptr);
    if (!fresh) {
      r = engine_get_error(local_settings());
      if (r == 0) r = ERR_CREATE;
    }
  }
  if (r != 0) {
    engine_set_error(local_settings(), 0);
    modify_work_remove(&work);
    app_error_message("Cannot create table", r);
    return r;
  }
  vexaWaitWindow("Copying records...", 0);
  int32_t copied = modify_copy_records(old, fresh);
  int32_t engine_code = engine_get_error(local_settings());
  engine_set_error(local_settings(), 0);
  if (table_close(fresh) != 0 && (copied == 0 || copied == ENG_EOF)) {
    copied = -1;  // the new table's last writes did not reach its files
    engine_code = engine_get_error(local_settings());
  }
  engine_set_error(local_settings(), 0);
  if (int32_t refused = master_check()) {
    // The master ended while the records were copied: the table stays as it was.
    modify_work_remove(&work);
    vexaRemoveWaitWindow();
    app_error_message("Cannot install table", refused);
    return refused;
  }
  const std::string path = local_handle_path(h);
  const std::string alias = local_handle_alias(h);
  const char* what = nullptr;
  int32_t shown = 0;
  if (copied == 0 || copied == ENG_EOF) {
    // Installed while the console still holds the table exclusively: no client opens it
    // between the check and the end of the swap, and those that had it are told it moved.
    Install install{path, &work};
    {
      ModifySignalsDeferred deferred;
      r = local_replace_table_files(h, install_rebuilt, &install);
    }
    what = "Cannot install table";
    shown = r;
  } else {
    r = copied < 0 ? copied : -copied;
    what = "Error during copying records";
    shown = engine_code != 0 ? engine_code : ch_error(copied);
  }
  // The work directory goes before the user is asked for a key.
  modify_work_remove(&work);
  if (r == 0 || r == ERR_MODIFY_RESTORE) {
    // The handle holds the files that are now the backups (or half-restored ones).
    close_handle(h);
    *table = 0;
  }
  if (r == ERR_MODIFY_RESTORE) {
    int nh = local_open(alias.c_str(), OPEN_EXCLUSIVE);
    if (nh > 0 && local_handle_mode(nh) == OPEN_EXCLUSIVE)
      *table = nh;
    else if (nh > 0)
      close_handle(nh);
  }
  if (r != 0) app_error_message(what, shown);
  vexaRemoveWaitWindow();
  return r;
}

}  // namespace

vexaForm* designer_modify_form(int32_t h, const char* alias) {
  Table* t = handle_table(h);
  if (!t) return nullptr;
  vexaFreeList(&designer_fields);
  vexaFreeList(&designer_tags);
  for (int32_t i = 1; i <= table_field_count(t); i++) {
    const FieldDesc* f = field_by_number(t, i);
    char row[64];
    std::snprintf(row, sizeof row, "%10s | %1c | %3d | %2d", f->name, static_cast<char>(f->type),
                  f->length, f->decimals);
    add_row(&designer_fields, row, f->type, nullptr);
  }
  if (IndexFile* index = production_index(t)) {
    TagDef* defs = index_tag_defs(index);
    for (const TagDef* d = defs; d && d->name; d++) {
      std::string row(std::strlen(d->name) + std::strlen(d->key_expr ? d->key_expr : "") +
                          (d->filter_expr ? std::strlen(d->filter_expr) : 0) + 24,
                      '\0');
      std::snprintf(row.data(), row.size(), "%10s | %s | %s ", d->name,
                    d->key_expr ? d->key_expr : "", d->filter_expr ? d->filter_expr : "");
      add_row(&designer_tags, row.c_str(), d->unique, VEXA_PTR(d->descending));
    }
    index_tag_defs_free(defs);
    engine_set_error(local_settings(), 0);
  }
  designer_fields.current = static_cast<ListNode*>(list_first(&designer_fields));
  designer_tags.current = static_cast<ListNode*>(list_first(&designer_tags));
  designer_set_modify(modify_table, close_handle);
  char title[64];
  std::snprintf(title, sizeof title, " Modification of %s", alias);
  vexaForm* form = designer_form(title, 1);
  if (!form) return nullptr;
  form->userdata = VEXA_PTR(h);
  // Every way out destroys the form, Ctrl-X as Cancel: its destruction gives the table
  // back (a form only closed would keep it exclusive for as long as the console runs).
  form->flags |= VEXA_F_DESTROY;
  return form;
}

}  // namespace console
