// vexaclient: the text-mode table client. It connects to a vexad through libvexa and
// offers Create (the designer), Drop, Browse (the browse grid), Add new alias and Call
// stored procedure. It exits with status 1 in every case.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/browse.h"
#include "apps/browse_client.h"
#include "apps/designer.h"
#include "apps/messages.h"
#include "client/vexa.h"
#include "tui/vexawidget.h"
#include "util/vexaerr.h"
#include "util/words.h"

namespace {

// Command codes carried by menu items and buttons: client_menu_proc handles kCall, kBrowse, kDrop,
// kCreate and kAddAlias from the menu bar, while kCallNow and kAddNow come from the Call and Add
// buttons and are caught by the procs of those two forms.
constexpr int kCall = 1002;
constexpr int kBrowse = 1009;
constexpr int kDrop = 1012;
constexpr int kCreate = 1013;
constexpr int kAddAlias = 1017;
constexpr int kCallNow = 1007;
constexpr int kAddNow = 1013;

// Handle returned by vexaConnect; it stays -1 until main connects, and client_exit shuts it down
// only when it is 0 or more.
int connection = -1;
// Server host name, replaced by argv[1] in main; main rejects a name of 80 characters or more
// instead of truncating it.
char host[80] = "localhost";
// Rows of the alias picker; client_alias_list frees and refills it on each call, so only the
// latest picker's rows are kept.
ListHead alias_items;
// Rows from the last stored procedure call, filled by fill_result and shown by
// browse_show_call_result.
ListHead result_items;

// Queues a command event for the event loop instead of acting at once; drop_action and
// add_alias_proc post VEXA_CMD_DESTROY this way to close their form after their own handling
// returns.
void post_command(int code) {
  vexaEvent c{};
  c.type = VEXA_EV_COMMAND;
  c.code = code;
  vexaPutEvent(&c);
}

// Resets the forms before shutting down the connection and the network layer; the argument is
// ignored.
[[noreturn]] void client_exit(int) {
  vexaResetForms();
  if (connection >= 0) vexaShutdown(connection);
  vexaNetShut();
  std::exit(1);
}

// Opens the table by alias and runs a modal browse over it; if the open fails, the error text is
// shown and no form is built.
void browse_table(const char* alias) {
  ClientTable* table = vexaOpen(connection, alias, 0);
  if (!table) {
    char text[120];
    app_error_text(text, sizeof text, "Cannot open table", vexaErrno());
    vexaWaitWindow(text, 0);
    return;
  }
  vexaForm* form = vexaCreateForm(
      "browse", 1, 1, 78, 23, alias,
      " Ctrl-X - Exit  INS - New  DEL - Delete  Ctrl-R - Undelete  ENTER - Change", 0, 0, nullptr);
  // The grid is built only when the form exists.
  vexaWidget* grid =
      form ? browse_create_client("browse", 1, 2, 76, 19, table, nullptr, BROWSE_DEFAULT) : nullptr;
  if (form && grid) {
    vexaInsertWidget(
        form,
        vexaCreateTextWidget(
            "keys", 2, 21,
            " Ctrl-T - Select Tag    Ctrl-S - Search    Ctrl-G - Goto    Ctrl-L - Locate", 0));
    vexaInsertWidget(form, grid);
    vexaSetCurrent(form, "browse");
    // The form is destroyed here only when vexaExecForm ends with a result other than
    // VEXA_CMD_DESTROY.
    if (vexaExecForm(form) != VEXA_CMD_DESTROY) vexaDestroyForm(form);
  } else {
    // If only one of form and grid was created, that one is released here; the grid was never
    // inserted, so it is destroyed on its own.
    if (grid) vexaDestroyWidget(grid);
    if (form) vexaDestroyForm(form);
  }
  // Each browse opens its handle; it is given back when the browse ends.
  vexaClose(table);
}

// Form proc of the Browse picker: reacts only to VEXA_CMD_CHOSEN, clears the event first so no
// other handler acts on it, then browses the chosen alias if browse_list_choice returns one.
void browse_action(vexaForm* form, vexaEvent* e) {
  if (e->type != VEXA_EV_COMMAND || e->code != VEXA_CMD_CHOSEN) return;
  vexaClearEvent(e);
  char alias[64];
  if (browse_list_choice(form, alias, sizeof alias)) browse_table(alias);
}

// Form proc of the Drop picker, in the same pattern as browse_action. The drop counts as failed
// when vexaDrop returns a negative value or vexaErrno is non-zero, even after a non-negative
// return.
void drop_action(vexaForm* form, vexaEvent* e) {
  if (e->type != VEXA_EV_COMMAND || e->code != VEXA_CMD_CHOSEN) return;
  vexaClearEvent(e);
  char alias[64];
  if (!browse_list_choice(form, alias, sizeof alias)) return;
  // Only an explicit Yes drops the table.
  if (vexaMessageBox("Confirmation", "Do you want drop this table?", "Yes,No") != 1) return;
  if (vexaDrop(connection, alias) < 0 || vexaErrno() != 0)
    app_error_message("Error droping table", vexaErrno());
  // Reached after any confirmed drop, failed or not, and closes the picker; answering No returns
  // earlier and leaves it open.
  post_command(VEXA_CMD_DESTROY);
}

// Builds an alias picker from the server's comma-separated alias string and inserts it without
// waiting; action receives the picker's events. Each word is trimmed and empty words are skipped,
// so "emp, ,dept" gives the two rows emp and dept.
void client_alias_list(vexaFormProc action, const char* title, const char* hint) {
  vexaFreeList(&alias_items);
  const char* list = vexaAliasList(connection);
  if (list) {
    int n = wordcnt(list, ",");
    for (int i = 1; i <= n; i++) {
      char word[64];
      getword_n(i, list, ",", word, sizeof word);
      trim(word);
      if (!*word) continue;
      char row[80];
      // Pads the alias to 20 columns and appends " |": "emp" becomes emp, 17 spaces, then " |".
      std::snprintf(row, sizeof row, "%-20s |", word);
      if (vexaListItem* item = vexaNewListItem(row, 0, nullptr)) list_add(&alias_items, item);
    }
  }
  vexaForm* form = vexaCreateForm("reindex", 1, 3, 78, 15, title, hint, 0, 0, action);
  if (!form) return;
  vexaInsertWidget(form, vexaCreateListWidget("list", 1, 1, 76, 13, "Aliases", &alias_items));
  vexaInsertForm(form);
}

// Callback passed to vexaCall; its argument is unused. It drains vexaFetchResult until it returns
// null, skips items with a null value and keeps each item's recno with its row.
void fill_result(int32_t) {
  vexaFreeList(&result_items);
  while (ResultItem* item = vexaFetchResult()) {
    if (!item->value) continue;
    if (vexaListItem* row = vexaNewListItem(item->value, item->recno, nullptr))
      list_add(&result_items, row);
  }
}

// Proc of the call form, run on the Call button. The procedure name is cut to 31 characters and
// trimmed; the parameter is passed as typed, spaces included.
void client_call_proc(vexaForm* form, vexaEvent* e) {
  if (e->type != VEXA_EV_COMMAND || e->code != kCallNow) return;
  vexaClearEvent(e);
  char proc[32], param[VEXA_LONG_FIELD + 1];
  std::snprintf(proc, sizeof proc, "%s", static_cast<const char*>(vexaGetData(form, "proc")));
  std::snprintf(param, sizeof param, "%s", static_cast<const char*>(vexaGetData(form, "param")));
  trim(proc);
  // A call that returns no items shows an empty list, never the last call's rows.
  vexaFreeList(&result_items);
  // On failure the error is reported and nothing is shown; the result list has already been
  // emptied.
  if (vexaCall(connection, proc, param, fill_result) < 0) {
    app_error_message("Error calling procedure", vexaErrno());
    return;
  }
  // The form is redrawn after the result view closes.
  browse_show_call_result(&result_items);
  vexaRedrawForm(form, 0);
}

// Builds the non-modal Call stored procedure dialog, whose Call button raises kCallNow for
// client_call_proc and whose Cancel button closes it.
void call_form() {
  vexaForm* form = vexaCreateForm("call", 6, 3, 50, 8, " Call stored procedure ", " Ctrl-X - Exit ",
                                  0, 0, client_call_proc);
  if (!form) return;
  vexaInsertWidget(form, vexaCreateInputWidget("proc", 2, 2, 15, "Procedure:", nullptr, nullptr,
                                               VEXA_W_REQUIRED));
  vexaInsertWidget(form, vexaCreateInputWidget("param", 2, 4, 30, "Parameter:", nullptr, nullptr,
                                               VEXA_W_REQUIRED | VEXA_W_LONG));
  vexaInsertWidget(form, vexaCreateButtonWidget("ok", 15, 6, " Call ", kCallNow));
  vexaInsertWidget(form, vexaCreateButtonWidget("ok", 30, 6, " Cancel ", VEXA_CMD_DESTROY));
  vexaSetCurrent(form, "proc");
  vexaInsertForm(form);
}

// Proc of the Add alias form: both fields are trimmed before the alias is created. The same
// failure test as in drop_action applies, and the form is closed whether or not the alias was
// added.
void add_alias_proc(vexaForm* form, vexaEvent* e) {
  if (e->type != VEXA_EV_COMMAND || e->code != kAddNow) return;
  vexaClearEvent(e);
  char alias[32], path[VEXA_LONG_FIELD + 1];
  std::snprintf(alias, sizeof alias, "%s", static_cast<const char*>(vexaGetData(form, "alias")));
  std::snprintf(path, sizeof path, "%s", static_cast<const char*>(vexaGetData(form, "path")));
  trim(alias);
  trim(path);
  if (vexaCreateAliasDef(connection, alias, path) < 0 || vexaErrno() != 0)
    vexaWaitWindow("Cannot add alias,no permissions.Press any key", 1);
  post_command(VEXA_CMD_DESTROY);
}

void add_alias_form() {
  vexaForm* form = vexaCreateForm("newalias", 6, 3, 50, 8, " Add new alias", " Ctrl-X - Exit ", 0,
                                  0, add_alias_proc);
  if (!form) return;
  vexaInsertWidget(
      form, vexaCreateInputWidget("alias", 2, 2, 15, "Alias:", nullptr, nullptr, VEXA_W_REQUIRED));
  vexaInsertWidget(form, vexaCreateInputWidget("path", 2, 4, 30, "Path :", nullptr, nullptr,
                                               VEXA_W_REQUIRED | VEXA_W_LONG));
  vexaInsertWidget(form, vexaCreateButtonWidget("ok", 15, 6, " Add ", kAddNow));
  vexaInsertWidget(form, vexaCreateButtonWidget("ok", 25, 6, " Cancel ", VEXA_CMD_DESTROY));
  vexaSetCurrent(form, "alias");
  vexaInsertForm(form);
}

// Create callback handed to the designer: returns 0 when the table was created, otherwise the
// server error code, or -1 when the create fails with no code set. The new table's handle is
// closed at once.
int32_t client_create(const char* name, const FieldSpec* fields, const TagSpec* tags) {
  ClientTable* t = vexaCreate(connection, name, fields, tags);
  if (!t) return vexaErrno() != 0 ? vexaErrno() : -1;
  vexaClose(t);
  return 0;
}

// Desktop handler: command codes it does not know return without clearing the event; idle events
// are cleared with no other work.
void client_menu_proc(vexaForm*, vexaEvent* e) {
  switch (e->type) {
    case VEXA_EV_COMMAND:
      switch (e->code) {
        case kCall:
          call_form();
          break;
        case kBrowse:
          client_alias_list(browse_action, " Browse table ", " Ctrl-X - Exit Enter - Browse ");
          break;
        case kDrop:
          client_alias_list(drop_action, " Drop table ", " Ctrl-X - Exit Enter - Drop ");
          break;
        case kCreate:
          if (vexaForm* f = client_create_form()) vexaInsertForm(f);
          break;
        case kAddAlias:
          add_alias_form();
          break;
        default:
          return;
      }
      vexaClearEvent(e);
      break;
    case VEXA_EV_IDLE:
      vexaClearEvent(e);
      break;
    case VEXA_EV_INVALID:
      vexaWaitWindow("Field cannot be empty!", 0);
      vexaClearEvent(e);
      break;
    default:
      break;
  }
}

// Each vexaNewMenuItem takes the item that follows it, so the lists are built from last to first:
// the bar reads Table then Misc, with Table holding Create, Drop and Browse and Misc ending in
// Quit.
vexaMenuItem* menu_bar() {
  vexaMenuItem* quit = vexaNewMenuItem("Quit", VEXA_CMD_QUIT, nullptr);
  vexaMenuItem* misc =
      vexaNewSubMenu("Misc",
                     vexaNewMenuItem("Add new alias", kAddAlias,
                                     vexaNewMenuItem("Call stored procedure", kCall, nullptr)),
                     quit);
  return vexaNewSubMenu(
      "Table",
      vexaNewMenuItem("Create", kCreate,
                      vexaNewMenuItem("Drop", kDrop, vexaNewMenuItem("Browse", kBrowse, nullptr))),
      misc);
}

}  // namespace

// Connects before setting up the terminal, so connect errors print as plain text. client_create is
// registered with the designer before the desktop runs, and client_exit follows when
// vexaRunApplication returns.
int main(int argc, char** argv) {
  vexaWaitKey = 2;
  if (argc > 1) {
    if (std::strlen(argv[1]) >= sizeof host) {
      std::printf("Host name too long:%s\n", argv[1]);
      return 1;
    }
    std::snprintf(host, sizeof host, "%s", argv[1]);
  }
  connection = vexaConnect(host);
  if (connection < 0) {
    int32_t code = vexaErrno();
    std::printf("Cannot connect to vexa server:%d:%s\n", code, vexaErr_Text(code));
    return 1;
  }
  if (vexaInitForms(1, 0) != 0) {
    std::printf("Cannot set up the terminal\n");
    vexaShutdown(connection);
    return 1;
  }
  designer_build_types();
  designer_set_create(client_create, 0);
  vexaCreateDeskTop(client_menu_proc, menu_bar());
  vexaRunApplication();
  client_exit(0);
}
