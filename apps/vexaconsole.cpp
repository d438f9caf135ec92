// vexaconsole: the administration console. It attaches to a running vexad by its IPC key
// and becomes one of its connections (in-process requests through the server's
// dispatcher); without a server it still runs with the server items switched off.
// Options: -s<procedure> runs one stored procedure and exits, -t<seconds> the status
// refresh interval, -i<key> the IPC key. It exits with status 1 in every case.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/console.h"
#include "apps/designer.h"
#include "server/config/config.h"
#include "server/inprocess.h"
#include "server/ipc/shm.h"
#include "util/vexaerr.h"

namespace console {

// Base directory. main starts it at the working directory, or "." if that fails, and lets VEXAHOME
// override it; once connected it becomes the server's home from shared memory.
char home[180];

// Resets the forms and closes the in-process connection only if one is open; the argument is
// ignored.
void admin_exit(int) {
  vexaResetForms();
  if (is_connected()) local_close_connection();
  std::exit(1);
}

}  // namespace console

namespace {

using namespace console;

// Commands that need a server, switched together by toggle_server_items; About, Quit and the
// Configure items are not in this list.
const int kServerItems[] = {kOpenedTables, kConnections, kAddAlias, kCreate,   kDrop,
                            kExchange,     kModify,      kBrowse,   kNewIndex, kReindex,
                            kCall,         kLogins,      kShutdown};

// Passes the same state to each server command; master_watch and main pass 1.
void toggle_server_items(int state) {
  for (int command : kServerItems) vexaToggleMenuItem(DeskTop, command, state);
}

// The idle tick of every loop that waits for a key (the desktop, a browse, a designer,
// a message or input box): once the master is found gone the console leaves the server,
// switches the server items off, says so and offers to quit, whichever dialog is open.
void master_watch() {
  // Nothing happens while the master is still running.
  if (!server_master_ended()) return;
  toggle_server_items(1);
  show_server_status();
  // Button 1 is Quit; choosing Stay keeps the console running without a server, and the status
  // line is drawn again once the box closes.
  if (vexaMessageBox(" Server ", "The server's master has ended. Quit the console?", "Quit,Stay") ==
      1)
    admin_exit(0);
  show_server_status();
}

// Skips a null form from a builder that failed.
void insert(vexaForm* form) {
  if (form) vexaInsertForm(form);
}

// Desktop handler: key code 17 redraws the screen and leaves the key uncleared, idle ticks refresh
// the status, and only commands reach the second switch. Unknown commands return uncleared.
void admin_menu_proc(vexaForm*, vexaEvent* e) {
  switch (e->type) {
    case VEXA_EV_KEY:
      if (e->code == 17) vexaRedrawScreen();
      return;
    case VEXA_EV_IDLE:
      show_server_status();
      vexaClearEvent(e);
      return;
    case VEXA_EV_INVALID:
      vexaWaitWindow("Field cannot be empty!", 0);
      vexaClearEvent(e);
      return;
    case VEXA_EV_COMMAND:
      break;
    default:
      return;
  }
  switch (e->code) {
    case kOpenedTables:
      insert(opened_tables_form());
      break;
    case kConnections:
      insert(users_form());
      break;
    case kCall:
      insert(procedures_form());
      break;
    case kExchange:
      insert(alias_picker_form(exchange_action, " Exchange table ",
                               " Ctrl-X - Exit Enter - Exchange ", 0));
      break;
    // Logins and shutdown act at once without opening a form.
    case kLogins:
      toggle_logins();
      break;
    case kShutdown:
      shutdown_server();
      break;
    case kAbout:
      insert(about_form());
      break;
    case kBrowse:
      insert(
          alias_picker_form(browse_action, " Browse table ", " Ctrl-X - Exit Enter - Browse ", 0));
      break;
    case kDrop:
      insert(alias_picker_form(drop_action, " Drop table ", " Ctrl-X - Exit Enter - Drop ", 0));
      break;
    case kCreate:
      insert(
          alias_picker_form(create_action, " Create table ", " Ctrl-X - Exit Enter - Create ", 1));
      break;
    case kAddAlias:
      insert(add_alias_form());
      break;
    case kReindex:
      insert(alias_picker_form(reindex_action, " Reindex table ", " Ctrl-X - Exit Enter - Reindex ",
                               0));
      break;
    case kNewIndex:
      insert(alias_picker_form(new_index_action, " New Index ", " Ctrl-X - Exit Enter - New index ",
                               0));
      break;
    case kModify:
      insert(alias_picker_form(modify_action, " Modify structure ",
                               " Ctrl-X - Exit Enter - Modify ", 0));
      break;
    default:
      return;
  }
  vexaClearEvent(e);
}

// Lists are built from last to first, so the bar reads About, Status, Table, Misc, Configure,
// Quit.
vexaMenuItem* menu_bar() {
  vexaMenuItem* quit = vexaNewMenuItem("Quit", VEXA_CMD_QUIT, nullptr);
  vexaMenuItem* configure = vexaNewSubMenu(
      "Configure",
      vexaNewMenuItem(
          "Global settings", 2020,
          vexaNewMenuItem(
              "Access list", 2021,
              vexaNewMenuItem("Tables", 2022,
                              vexaNewMenuItem("Rules", 2023,
                                              vexaNewMenuItem("Stored procedures", 2025,
                                                              vexaNewMenuItem("Misc settings", 2024,
                                                                              nullptr)))))),
      quit);
  vexaMenuItem* misc = vexaNewSubMenu(
      "Misc",
      vexaNewMenuItem("Call stored procedure", kCall,
                      vexaNewMenuItem("Disable/Enable logins", kLogins,
                                      vexaNewMenuItem("Shutdown", kShutdown, nullptr))),
      configure);
  vexaMenuItem* table = vexaNewSubMenu(
      "Table",
      vexaNewMenuItem(
          "Add new alias", kAddAlias,
          vexaNewMenuItem(
              "Create", kCreate,
              vexaNewMenuItem(
                  "Modify structure", kModify,
                  vexaNewMenuItem(
                      "Drop", kDrop,
                      vexaNewMenuItem(
                          "Browse", kBrowse,
                          vexaNewMenuItem(
                              "Exchange", kExchange,
                              vexaNewMenuItem("New index", kNewIndex,
                                              vexaNewMenuItem("Reindex", kReindex, nullptr)))))))),
      misc);
  vexaMenuItem* status =
      vexaNewSubMenu("Status",
                     vexaNewMenuItem("Opened tables", kOpenedTables,
                                     vexaNewMenuItem("Connections", kConnections, nullptr)),
                     table);
  return vexaNewMenuItem("About", kAbout, status);
}

}  // namespace

// Options must start with "-" and have text after the letter, or they are ignored. -i falls back
// to 1970 when atoi gives 0, so "-i0" and "-ix" both keep 1970 and "-i2001" uses 2001.
int main(int argc, char** argv) {
  if (!getcwd(home, sizeof home)) std::snprintf(home, sizeof home, ".");
  if (const char* env = std::getenv("VEXAHOME")) std::snprintf(home, sizeof home, "%s", env);
  vexaWaitKey = 2;
  int key = 1970;
  char procedure[50] = {};
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (a[0] != '-') continue;
    if (a[1] == 's' && a[2])
      std::snprintf(procedure, sizeof procedure, "%s", a + 2);
    else if (a[1] == 't' && a[2])
      vexaWaitKey = std::atoi(a + 2);
    else if (a[1] == 'i' && a[2])
      key = std::atoi(a + 2) ? std::atoi(a + 2) : 1970;
  }
  // The key must be set before vexaConnect(nullptr), which attaches through it.
  local_connection_signals();
  set_server_key(key);
  // Without a server the console keeps going only if etc/vexa.conf exists under home. A trailing
  // slash and then a trailing "/bin" are stripped first, so "/srv/vx/bin/" becomes "/srv/vx"
  // before chdir.
  if (vexaConnect(nullptr) < 0) {
    std::printf("Cannot connect to vexa server:%d:\n%s\n", vexaerrno, vexaErr_Text(vexaerrno));
    size_t n = std::strlen(home);
    if (n > 1 && home[n - 1] == '/') home[--n] = 0;
    if (n >= 4 && std::strcmp(home + n - 4, "/bin") == 0) home[n - 4] = 0;
    struct stat st;
    if (chdir(home) != 0 || stat("etc/vexa.conf", &st) != 0) {
      std::printf("Cannot find %s/%s\n", home, "etc/vexa.conf");
      return 1;
    }
  } else {
    // %.179s bounds the copy to home's 180 bytes.
    if (shm.info && shm.info->home[0]) std::snprintf(home, sizeof home, "%.179s", shm.info->home);
    // No write of the console's own reaches the dispatcher once the master is gone.
    set_request_check(request_check);
    // The master watch is installed only when connected.
    vexaIdleProc = master_watch;
  }
  // With -s, procedure_list is searched for an exact name; a match is run once as a CMD_LOCAL_CALL
  // tagged with that name. Found or not, the console then exits without setting up the terminal.
  if (procedure[0]) {
    for (auto* p = static_cast<ProcedureEntry*>(list_first(&procedure_list)); p;
         p = static_cast<ProcedureEntry*>(list_next(&procedure_list, p)))
      if (std::strcmp(p->name, procedure) == 0) {
        start_request(CMD_LOCAL_CALL);
        header_set_tag(&local_packet().h, procedure);
        run_request();
        break;
      }
    admin_exit(0);
  }
  // A terminal failure still goes through admin_exit, so an open connection is closed.
  if (vexaInitForms(1, 0) != 0) {
    std::printf("Cannot set up the terminal\n");
    admin_exit(0);
  }
  designer_build_types();
  vexaCreateDeskTop(admin_menu_proc, menu_bar());
  // With no server, the server items are switched off before the loop starts.
  if (!is_connected()) toggle_server_items(1);
  show_server_status();
  vexaRunApplication();
  admin_exit(0);
}
