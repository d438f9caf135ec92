// The console's table actions through the in-process API: the alias picker, Browse,
// Exchange, Drop, Create (the designer), Add new alias and Call stored procedure.
#include <cstdio>
#include <cstring>
#include <string>

#include "apps/browse.h"
#include "apps/browse_local.h"
#include "apps/console.h"
#include "apps/designer.h"
#include "apps/messages.h"
#include "server/config/config.h"
#include "server/inprocess.h"
#include "server/script/slang_vexa.h"
#include "util/vexaerr_codes.h"
#include "util/words.h"

namespace console {

namespace {

// These lists are reused across calls, and each builder frees the previous contents before
// refilling.
ListHead picker_items;
ListHead procedure_items;
ListHead result_items;

// The Add button's command code, acted on only by add_alias_proc.
constexpr int kAddNow = 1013;

// Queues the command for the event loop instead of acting on it during the current handler.
void post_command(int code) {
  vexaEvent c{};
  c.type = VEXA_EV_COMMAND;
  c.code = code;
  vexaPutEvent(&c);
}

// Runs a request with Tag and data. Returns vexaerrno.
int32_t simple_request(int32_t command, const char* tag, const char* data) {
  // A null tag or null data leaves that part of the request unset; the data length is taken with
  // strlen.
  start_request(command);
  if (tag) header_set_tag(&local_packet().h, tag);
  if (data && set_request_data(data, static_cast<int32_t>(std::strlen(data))) != 0)
    return vexaerrno = ERR_MEMORY;
  run_request();
  // An error reply carries its code in Parm1; that code becomes vexaerrno only when running the
  // request left vexaerrno at 0.
  if (vexaerrno == 0 && local_packet().h.Command == REPLY_ERROR) vexaerrno = local_packet().h.Parm1;
  return vexaerrno;
}

bool chosen(vexaForm* form, vexaEvent* e, char* alias, size_t size) {
  // Only the list's choice command is handled; any other event is left for the form's own
  // handling.
  if (e->type != VEXA_EV_COMMAND || e->code != VEXA_CMD_CHOSEN) return false;
  // The event is cleared so no later handler acts on the same choice.
  vexaClearEvent(e);
  // False when no alias could be copied from the chosen row.
  return browse_list_choice(form, alias, size) != 0;
}

// The console's handle of an alias it holds open, or 0.
int console_handle(const char* alias) { return local_handle(alias); }

// Gives a table the console holds back to the session.
void close_alias(const char* alias) {
  // A handle of 0 or less means the console holds nothing for this alias, so no close is sent.
  int h = console_handle(alias);
  if (h <= 0) return;
  start_request(CMD_CLOSE);
  local_packet().h.Parm1 = h;
  run_request();
}

int32_t console_create(const char* name, const FieldSpec* fields, const TagSpec* tags) {
  // vexaerrno carries the outcome, because local_create's own result is not used.
  vexaerrno = 0;
  local_create(name, fields, tags);
  return vexaerrno;
}

void call_procedure_proc(vexaForm*, vexaEvent* e) {
  if (e->type != VEXA_EV_COMMAND || e->code != VEXA_CMD_CHOSEN) return;
  vexaWidget* list = static_cast<vexaWidget*>(e->object);
  vexaClearEvent(e);
  auto* items = list ? static_cast<ListHead*>(list->items) : nullptr;
  // The procedure called is the list's current row; a missing list, row or text ends the handler
  // quietly.
  auto* item = items ? reinterpret_cast<vexaListItem*>(items->current) : nullptr;
  if (!item || !item->text) return;
  std::string name = item->text;
  char parameter[200] = {};
  vexaInputBox("Procedure", "Enter parameter for procedure:", parameter, nullptr, 20, 0);
  if (simple_request(CMD_LOCAL_CALL, name.c_str(), parameter) != 0) {
    app_error_message("Error calling procedure", vexaerrno);
    return;
  }
  // Results of the previous call are dropped before the new ones are listed.
  vexaFreeList(&result_items);
  // Rows without a value are skipped, and each row keeps the result's recno as its value.
  for (const ResultItem* r = result_first(); r; r = result_next(r))
    if (r->value)
      if (vexaListItem* row = vexaNewListItem(r->value, r->recno, nullptr))
        list_add(&result_items, row);
  browse_show_call_result(&result_items);
}

void add_alias_proc(vexaForm* form, vexaEvent* e) {
  // Only the Add button's code triggers the request; Cancel posts VEXA_CMD_DESTROY, which this
  // handler ignores.
  if (e->type != VEXA_EV_COMMAND || e->code != kAddNow) return;
  vexaClearEvent(e);
  char alias[32], path[VEXA_LONG_FIELD + 1];
  // The inputs are copied into fixed buffers, truncated to their size, and then trimmed in place.
  std::snprintf(alias, sizeof alias, "%s", static_cast<const char*>(vexaGetData(form, "alias")));
  std::snprintf(path, sizeof path, "%s", static_cast<const char*>(vexaGetData(form, "path")));
  trim(alias);
  trim(path);
  // Any error is reported with the same permissions message, and the form is destroyed whether or
  // not the alias was added.
  if (simple_request(CMD_NEW_ALIAS, alias, path) != 0)
    vexaWaitWindow("Cannot add alias,no permissions.Press any key", 1);
  post_command(VEXA_CMD_DESTROY);
}

}  // namespace

// Only aliases whose missing_file equals kind are listed; each row is the name padded to 20
// columns, then "|", then the path.
vexaForm* alias_picker_form(vexaFormProc action, const char* title, const char* hint, int kind) {
  vexaFreeList(&picker_items);
  for (auto* a = static_cast<AliasEntry*>(list_first(&alias_list)); a;
       a = static_cast<AliasEntry*>(list_next(&alias_list, a))) {
    if (a->missing_file != kind) continue;
    char row[200];
    std::snprintf(row, sizeof row, "%-20s|%s", a->name, a->path);
    if (vexaListItem* item = vexaNewListItem(row, 0, nullptr)) list_add(&picker_items, item);
  }
  // When no alias matches, a message is shown and no form is made.
  if (picker_items.count == 0) {
    vexaWaitWindow("No avalaible aliases", 0);
    return nullptr;
  }
  vexaForm* form = vexaCreateForm("reindex", 1, 3, 78, 15, title, hint, 0, 0, action);
  if (form)
    vexaInsertWidget(form, vexaCreateListWidget("list", 1, 1, 76, 13, "Aliases", &picker_items));
  return form;
}

void browse_action(vexaForm* form, vexaEvent* e) {
  char alias[64];
  if (!chosen(form, e, alias, sizeof alias)) return;
  vexaForm* b = vexaCreateForm(
      "browse", 1, 1, 78, 23, alias,
      " Ctrl-X - Exit  INS - New  DEL - Delete  Ctrl-R - Undelete  ENTER - Change", 0, 0, nullptr);
  // The grid is created only inside an existing form; if either creation fails, the form is
  // destroyed and the error is shown using vexaerrno.
  vexaWidget* grid =
      b ? browse_create_local("browse", 1, 2, 76, 19, alias, nullptr, BROWSE_DEFAULT) : nullptr;
  if (!grid) {
    if (b) vexaDestroyForm(b);
    char text[120];
    app_error_text(text, sizeof text, "Cannot open table", vexaerrno);
    vexaWaitWindow(text, 0);
    return;
  }
  vexaInsertWidget(
      b, vexaCreateTextWidget(
             "keys", 2, 21,
             " Ctrl-T - Select Tag    Ctrl-S - Search    Ctrl-G - Goto    Ctrl-L - Locate", 0));
  vexaInsertWidget(b, grid);
  vexaSetCurrent(b, "browse");
  // A result of VEXA_CMD_DESTROY means the form has already been destroyed, so it is destroyed
  // here only in the other case, never twice.
  if (vexaExecForm(b) != VEXA_CMD_DESTROY) vexaDestroyForm(b);
  // The session gives the table back when the browse ends, so Drop, Exchange and the
  // other connections' exclusive opens are not held up by a screen that is gone.
  close_alias(alias);
}

void exchange_action(vexaForm* form, vexaEvent* e) {
  char alias[64];
  if (!chosen(form, e, alias, sizeof alias)) return;
  char path[VEXA_LONG_FIELD + 1] = {};
  // The action continues only when the input box returns 1.
  if (vexaInputBox("Path", "Enter path to new table:", path, nullptr, 20,
                   VEXA_W_REQUIRED | VEXA_W_LONG) != 1)
    return;
  // trim returns the trimmed buffer, which is sent as the request data.
  if (simple_request(CMD_EXCHANGE, alias, trim(path)) != 0)
    app_error_message("Error exchanging", vexaerrno);
  post_command(VEXA_CMD_DESTROY);
}

void new_index_action(vexaForm* form, vexaEvent* e) {
  char alias[64];
  if (!chosen(form, e, alias, sizeof alias)) return;
  char path[VEXA_LONG_FIELD + 1] = {};
  if (vexaInputBox("Path", "Enter path to new index:", path, nullptr, 20,
                   VEXA_W_REQUIRED | VEXA_W_LONG) != 1)
    return;
  // Cleared so that only an error from new_index is reported.
  vexaerrno = 0;
  vexa_intrinsics::new_index(alias, trim(path));
  if (vexaerrno != 0) app_error_message("Error assigning new index", vexaerrno);
  post_command(VEXA_CMD_DESTROY);
}

void reindex_action(vexaForm* form, vexaEvent* e) {
  char alias[64];
  if (!chosen(form, e, alias, sizeof alias)) return;
  // The table is opened for the rebuild only when the console did not hold it already.
  bool was_open = console_handle(alias) > 0;
  // The wait window stays up during the rebuild and is removed before any result message.
  vexaWaitWindow("Reindex in progress.Wait please...", 0);
  vexaerrno = 0;
  vexa_intrinsics::reindex(alias);
  int32_t result = vexaerrno;
  vexaRemoveWaitWindow();
  // A handle the console already held stays open; one opened by the rebuild is given back.
  if (!was_open) close_alias(alias);
  if (result != 0)
    app_error_message("Error reindexing", result);
  else
    vexaWaitWindow("Successfully reindexed.", 0);
}

void modify_action(vexaForm* form, vexaEvent* e) {
  char alias[64];
  if (!chosen(form, e, alias, sizeof alias)) return;
  // The structure is changed only on a table no one else holds: a handle the console
  // has open in another mode is given back first, so the open below is exclusive.
  int h = console_handle(alias);
  if (h > 0 && local_handle_mode(h) != OPEN_EXCLUSIVE) close_alias(alias);
  // For example, a handle held in a shared mode was closed above, so this open asks again for an
  // exclusive one.
  h = local_open(alias, OPEN_EXCLUSIVE);
  if (h <= 0 || local_handle_mode(h) != OPEN_EXCLUSIVE) {
    // Another connection holds it (another console's Modify among them): said, not
    // silently dropped.
    const int32_t why = h <= 0 && vexaerrno != 0 ? vexaerrno : ERR_OPENED_BY_ANOTHER;
    // A non-exclusive handle is not kept.
    if (h > 0) close_alias(alias);
    app_error_message("Cannot modify table", why);
    return;
  }
  // The designer form takes over the exclusive handle; if no form is made, the table is given back
  // here.
  if (vexaForm* d = designer_modify_form(h, alias))
    vexaInsertForm(d);
  else
    close_alias(alias);
}

void drop_action(vexaForm* form, vexaEvent* e) {
  char alias[64];
  if (!chosen(form, e, alias, sizeof alias)) return;
  // Only an explicit Yes drops the table.
  if (vexaMessageBox("Confirmation", "Do you want drop this table?", "Yes,No") != 1) return;
  // The drop names the table by alias as the tag and sends no data.
  if (simple_request(CMD_DROP, alias, nullptr) != 0)
    app_error_message("Error droping table", vexaerrno);
  post_command(VEXA_CMD_DESTROY);
}

void create_action(vexaForm* form, vexaEvent* e) {
  char alias[64];
  if (!chosen(form, e, alias, sizeof alias)) return;
  // Both designer lists are emptied so that Create starts with no fields and no tags.
  vexaFreeList(&designer_fields);
  vexaFreeList(&designer_tags);
  // console_create is what the designer calls to create the table.
  designer_set_create(console_create, 1);
  // The designer runs beside the desktop, over the picker.
  vexaForm* d = designer_form(alias, 0);
  if (d) vexaInsertForm(d);
}

vexaForm* procedures_form() {
  // The list is rebuilt from procedure_list on every opening.
  vexaFreeList(&procedure_items);
  for (auto* p = static_cast<ProcedureEntry*>(list_first(&procedure_list)); p;
       p = static_cast<ProcedureEntry*>(list_next(&procedure_list, p)))
    if (vexaListItem* item = vexaNewListItem(p->name, 0, nullptr)) list_add(&procedure_items, item);
  // A chosen row is handled by call_procedure_proc.
  vexaForm* form = vexaCreateForm("proc", 1, 3, 78, 15, "Stored procedures", "Ctrl-X - Exit", 0, 0,
                                  call_procedure_proc);
  if (form)
    vexaInsertWidget(form,
                     vexaCreateListWidget("list", 1, 1, 76, 13, "Proceduress", &procedure_items));
  return form;
}

vexaForm* add_alias_form() {
  vexaForm* form = vexaCreateForm("newalias", 6, 3, 50, 8, " Add new alias", " Ctrl-x - Exit ", 0,
                                  0, add_alias_proc);
  if (!form) return nullptr;
  vexaInsertWidget(
      form, vexaCreateInputWidget("alias", 2, 2, 15, "Alias:", nullptr, nullptr, VEXA_W_REQUIRED));
  vexaInsertWidget(form, vexaCreateInputWidget("path", 2, 4, 30, "Path :", nullptr, nullptr,
                                               VEXA_W_REQUIRED | VEXA_W_LONG));
  // The Add button posts kAddNow, which add_alias_proc turns into the request.
  vexaInsertWidget(form, vexaCreateButtonWidget("ok", 15, 6, " Add ", kAddNow));
  vexaInsertWidget(form, vexaCreateButtonWidget("ok", 25, 6, " Cancel ", VEXA_CMD_DESTROY));
  // Focus starts on the alias input.
  vexaSetCurrent(form, "alias");
  return form;
}

}  // namespace console
