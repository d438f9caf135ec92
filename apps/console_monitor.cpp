// The console's views of the running server, read from the shared status segment: the
// status line, opened tables, logged-in users with the kill key, the logins switch,
// shutdown and the About box.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "apps/console.h"
#include "server/config/config.h"
#include "server/inprocess.h"
#include "server/ipc/shm.h"
#include "engine/field.h"
#include "engine/record.h"
#include "engine/table.h"
#include "util/vexaerr.h"
#include "util/words.h"

namespace console {

namespace {

// Rows of the opened-tables view. fill_opened_tables rebuilds them, and each item's value is the
// table number.
ListHead opened_items;
// Rows of the users view. Each item's value is the connection slot number, which current_slot
// reads back for Enter and Ctrl-K.
ListHead user_items;
// Rows of one connection's tables, shown in the Connection info form. Each item's value is the
// table number.
ListHead user_table_items;
// Rows of the structure view, one per field, rebuilt each time a table is chosen.
ListHead structure_items;

// Every reader of the shared segment checks this first: the session must be connected and the
// status segment must be mapped (shm.info set).
bool connected() { return is_connected() && shm.info; }

// Set once the server's master was found gone; the console is detached since.
bool master_ended = false;

// A live process: it exists and is not a zombie waiting for its parent.
bool process_alive(pid_t pid) {
  // kill(pid, 0) tests that the process exists without sending anything. EPERM still means it
  // exists, only under another user.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter sits two characters after the last ')' of /proc/<pid>/stat, e.g. "812 (vexad)
  // Z ..." gives 'Z'. rfind is used so a ')' inside the command name does no harm. An unreadable
  // stat file leaves the line empty and counts as alive.
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

// Table numbers are turned into names by a linear search of the alias list for the entry with that
// index. A number with no alias shows as "Unknown".
const char* table_name_by_slot(int t) {
  for (auto* a = static_cast<AliasEntry*>(list_first(&alias_list)); a;
       a = static_cast<AliasEntry*>(list_next(&alias_list, a)))
    if (a->index == t) return a->name;
  return "Unknown";
}

// An item that cannot be made is skipped, so a short list is possible but never an error.
void add_item(ListHead* list, const char* text, int value) {
  if (vexaListItem* item = vexaNewListItem(text, value, nullptr)) list_add(list, item);
}

// The list is emptied before it is filled, so a stale row never survives a refresh. A table opened
// by several connections is listed once, with the mode of the first slot found holding it.
void fill_opened_tables() {
  vexaFreeList(&opened_items);
  if (!connected()) return;
  for (int n = 1; n < shm.slots; n++) {
    const ConnectionSlot& s = shm.slot[n];
    if (s.pid <= 0) continue;
    // Table numbers run from 1 and stop below both max_tables and 256, whichever comes first.
    for (int t = 1; t < shm.max_tables && t < 256; t++) {
      if (!s.open_mode[t]) continue;
      // This is a linear scan of the rows already added. It skips a table number that an earlier
      // slot listed.
      bool listed = false;
      for (auto* it = static_cast<vexaListItem*>(list_first(&opened_items)); it;
           it = static_cast<vexaListItem*>(list_next(&opened_items, it)))
        listed = listed || it->value == t;
      if (listed) continue;
      char text[96];
      // A row reads "7  |<alias>|Exclusive mode"; its second "|" word is the alias that
      // table_structure_proc reads back.
      std::snprintf(text, sizeof text, "%-3d|%-25s|%s", t, table_name_by_slot(t),
                    s.open_mode[t] == OPEN_MODE_EXCLUSIVE ? "Exclusive mode" : " Normal");
      add_item(&opened_items, trim(text), t);
    }
  }
}

// One row per live slot (pid > 0); slot 0 is never listed.
void fill_users() {
  vexaFreeList(&user_items);
  if (!connected()) return;
  for (int n = 1; n < shm.slots; n++) {
    const ConnectionSlot& s = shm.slot[n];
    if (s.pid <= 0) continue;
    // The zero-filled buffers end the copied name and host with a terminating zero for printing.
    // %-30.30s then pads or cuts each column to 30 characters.
    char user[17] = {}, host[81] = {};
    std::memcpy(user, s.user, sizeof s.user);
    std::memcpy(host, s.host, sizeof s.host);
    char text[96];
    std::snprintf(text, sizeof text, "%3d|%-30.30s | %-30.30s", n, user, host);
    add_item(&user_items, text, n);
  }
}

// The list is cleared first, so an out-of-range slot or a lost connection leaves it empty.
void fill_user_tables(int n) {
  vexaFreeList(&user_table_items);
  if (!connected() || n < 1 || n >= shm.slots) return;
  const ConnectionSlot& s = shm.slot[n];
  for (int t = 1; t < shm.max_tables && t < 256; t++) {
    if (!s.open_mode[t]) continue;
    char text[96];
    std::snprintf(text, sizeof text, "%3d|%-30s|%s", t, table_name_by_slot(t),
                  s.open_mode[t] == OPEN_MODE_EXCLUSIVE ? "Exclusive mode"
                  : s.open_mode[t] == OPEN_MODE_OPEN    ? "Normal mode"
                                                        : "Opened");
    add_item(&user_table_items, text, t);
  }
}

// Returns the value of the current row of the form's "list" widget. It returns 0 when there is no
// list or no current row, which callers reject because slots start at 1.
int current_slot(vexaForm* form) {
  vexaWidget* list = vexaGetWidget(form, "list");
  auto* items = list ? static_cast<ListHead*>(list->items) : nullptr;
  auto* item = items ? reinterpret_cast<vexaListItem*>(items->current) : nullptr;
  return item ? item->value : 0;
}

// The user-table list is refilled before the empty-slot check. A slot that has just ended gives no
// form at all.
void connection_info(int n) {
  fill_user_tables(n);
  const ConnectionSlot& s = shm.slot[n];
  if (s.pid <= 0) return;
  vexaForm* form = vexaCreateForm("conn", 6, 3, 65, 17, "Connection info", "Ctrl-X - Exit", 0,
                                  VEXA_F_DESTROY, nullptr);
  if (!form) return;
  char host[81] = {}, user[17] = {}, requests[32], address[INET_ADDRSTRLEN] = {};
  std::memcpy(host, s.host, sizeof s.host);
  std::memcpy(user, s.user, sizeof s.user);
  // The request count is held as a floating value. %10.0f prints it without decimals, and trim
  // removes the padding.
  std::snprintf(requests, sizeof requests, "%10.0f", s.requests);
  // The peer is shown as a dotted IPv4 address. The buffer is zero-filled, so a failed conversion
  // shows empty.
  inet_ntop(AF_INET, &s.peer.sin_addr, address, sizeof address);
  vexaInsertWidget(form, vexaCreateTextWidget("t1", 2, 1, "Host:", 0));
  vexaInsertWidget(form, vexaCreateTextWidget("host", 8, 1, host, VEXA_W_OWNTEXT));
  vexaInsertWidget(form, vexaCreateTextWidget("t2", 40, 1, "Requests:", 0));
  vexaInsertWidget(form, vexaCreateTextWidget("req", 51, 1, trim(requests), VEXA_W_OWNTEXT));
  vexaInsertWidget(form, vexaCreateTextWidget("t3", 2, 2, "User:", 0));
  vexaInsertWidget(form, vexaCreateTextWidget("user", 8, 2, user, VEXA_W_OWNTEXT));
  vexaInsertWidget(form, vexaCreateTextWidget("t4", 2, 3, "IP address:", 0));
  vexaInsertWidget(form, vexaCreateTextWidget("ip", 15, 3, address, VEXA_W_OWNTEXT));
  // The last request's command and its table, named through the alias list as every
  // list of the monitor names table numbers.
  char command[48] = "";
  vexaCatProc_n(s.last_command, command, sizeof command);
  char table[32];
  // A table name is shown only when there was a last command and its first parameter is a positive
  // table number.
  std::snprintf(table, sizeof table, "%s",
                s.last_command && s.parm1 > 0 ? table_name_by_slot(s.parm1) : "");
  vexaInsertWidget(form, vexaCreateTextWidget("t5", 2, 5, "Last command:", 0));
  vexaInsertWidget(form, vexaCreateTextWidget("cmd", 17, 5, trim(command), VEXA_W_OWNTEXT));
  vexaInsertWidget(form, vexaCreateTextWidget("t6", 32, 5, "in table:", 0));
  vexaInsertWidget(form, vexaCreateTextWidget("tbl", 46, 5, table, VEXA_W_OWNTEXT));
  vexaInsertWidget(form,
                   vexaCreateListWidget("list", 1, 6, 62, 10, " User tables ", &user_table_items));
  vexaInsertForm(form);
}

// The structure view of the table chosen in the opened-tables list.
void table_structure_proc(vexaForm* form, vexaEvent* e) {
  // Only a Chosen command on the opened-tables list is handled; every other event passes on.
  if (e->type != VEXA_EV_COMMAND || e->code != VEXA_CMD_CHOSEN) return;
  vexaClearEvent(e);
  vexaWidget* list = vexaGetWidget(form, "list");
  auto* items = list ? static_cast<ListHead*>(list->items) : nullptr;
  auto* item = items ? reinterpret_cast<vexaListItem*>(items->current) : nullptr;
  char alias[64] = "";
  if (item && item->text) {
    // The alias is the row's second "|" word: "7  |CUSTOMER |Normal" gives "CUSTOMER" after
    // trimming.
    getword_n(2, item->text, "|", alias, sizeof alias);
    trim(alias);
  }
  // held records whether the console already had this alias open before the view. That decides
  // whether the handle is closed at the end.
  int held = 0;
  if (alias[0]) held = local_handle(alias);
  // With no alias, h is -1 and no open is attempted.
  int h = alias[0] ? local_open(alias, 0) : -1;
  Table* t = local_handle_table(h);
  if (!t) {
    vexaWaitWindow("Cannot show structure.", 0);
    return;
  }
  vexaForm* stru = vexaCreateForm("stru", 1, 3, 58, 15, " Structure of table ", " Ctrl-X - Exit ",
                                  0, VEXA_F_DESTROY, nullptr);
  if (stru) {
    char line[96];
    std::snprintf(line, sizeof line, " Data File: %s", local_handle_alias(h));
    vexaInsertWidget(stru, vexaCreateTextWidget("file", 1, 1, line, VEXA_W_OWNTEXT));
    std::snprintf(line, sizeof line, " Number of Records: %ld",
                  static_cast<long>(table_reccount(t)));
    vexaInsertWidget(stru, vexaCreateTextWidget("count", 1, 2, line, VEXA_W_OWNTEXT));
    std::snprintf(line, sizeof line, " Length of Record : %d ",
                  static_cast<int>(local_handle_reclen(h)));
    vexaInsertWidget(stru, vexaCreateTextWidget("length", 1, 3, line, VEXA_W_OWNTEXT));
    std::snprintf(line, sizeof line, " Number of Fields : %d ",
                  static_cast<int>(table_field_count(t)));
    vexaInsertWidget(stru, vexaCreateTextWidget("fields", 1, 4, line, VEXA_W_OWNTEXT));
    // The rule and the column bars in plain characters: an 8-bit line character
    // would not show as one cell on a UTF-8 terminal.
    vexaInsertWidget(
        stru, vexaCreateTextWidget("rule", 1, 5, std::string(56, '-').c_str(), VEXA_W_OWNTEXT));
    vexaFreeList(&structure_items);
    // Engine field numbers start at 1, but the view numbers fields from 0.
    for (int32_t i = 0; i < table_field_count(t); i++) {
      const FieldDesc* f = field_by_number(t, i + 1);
      std::snprintf(line, sizeof line, " %-2d %c %-12s%c    %c    %c %4d  %c %4d  %c",
                    static_cast<int>(i), '|', f->name, '|', static_cast<char>(f->type), '|',
                    static_cast<int>(f->length), '|', static_cast<int>(f->decimals), '|');
      add_item(&structure_items, line, i);
    }
    static const char title[] = " #  | Name        | type    | len   | dec   |";
    vexaInsertWidget(stru, vexaCreateListWidget("list", 1, 6, 56, 8, title, &structure_items));
    vexaInsertForm(stru);
  }
  // A table the console opened only for this view goes back to the session: the view
  // is a snapshot, and an open handle would keep other connections' exclusive opens out.
  if (!held) {
    // The close request goes out even when the form could not be created, since the table was
    // opened only for this view.
    start_request(CMD_CLOSE);
    local_packet().h.Parm1 = h;
    run_request();
  }
}

void users_event_proc(vexaForm* form, vexaEvent* e) {
  // Key code 11 is Ctrl-K.
  if (e->type == VEXA_EV_KEY && e->code == 11) {
    int n = current_slot(form);
    if (connected() && n > 0 && n < shm.slots && shm.slot[n].pid > 0) {
      // Choosing the console's own slot ends the console itself instead of signalling.
      if (n == local_slot()) admin_exit(0);
      // Only a live worker of this server gets the signal: a stale slot never
      // sends SIGTERM to a process that reused the pid.
      int pid = shm.slot[n].pid;
      if (is_server_worker(n, pid)) kill(pid, SIGTERM);
    }
    // The 200 ms pause gives the ended worker time to clear its slot before the list is refilled.
    usleep(200000);
    fill_users();
    vexaRedrawForm(form, 0);
    vexaClearEvent(e);
    return;
  }
  if (e->type == VEXA_EV_COMMAND && e->code == VEXA_CMD_CHOSEN) {
    int n = current_slot(form);
    vexaClearEvent(e);
    if (connected() && n > 0 && n < shm.slots) connection_info(n);
  }
}

// The users list: Ctrl-K belongs to the form (the list would take it for PgUp).
void users_list_proc(vexaWidget* w, vexaEvent* e) {
  // Returning here leaves Ctrl-K unhandled by the list, so it reaches users_event_proc.
  if (e->type == VEXA_EV_KEY && e->code == 11) return;
  Widget_List_Event_Proc(w, e);
}

}  // namespace

// A slot counts only while it still holds this pid, the process exists, and its parent is the
// master recorded in shm.info. The slot pid is checked again at the end because the segment can
// change while /proc is read.
bool is_server_worker(int n, int pid) {
  if (!connected() || n < 1 || n >= shm.slots || pid <= 0 || shm.slot[n].pid != pid) return false;
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 4 >= line.size()) return false;
  // After ") S " comes the parent's pid.
  int ppid = std::atoi(line.c_str() + paren + 4);
  return ppid == shm.info->pid && shm.slot[n].pid == pid;
}

// Once master_ended is set it stays true, so the master's pid is no longer tested after detaching.
bool master_gone() {
  return master_ended || (connected() && !process_alive(static_cast<pid_t>(shm.info->pid)));
}

int32_t master_check() { return master_gone() ? ERR_MASTER_ENDED : 0; }

// Read-only commands pass even after the master has ended. Any other command gets ERR_MASTER_ENDED
// then.
int32_t request_check(int32_t command) {
  // Requests that only read (positioning, lists, counts, memo reads) pass; every other
  // request may write and first checks the master.
  static const int32_t kReads[] = {
      CMD_TOP,         CMD_BOTTOM,       CMD_GOTO,         CMD_SKIP,
      CMD_SEEK,        CMD_LOCAL_SEEK,   CMD_LOCATE_FIRST, CMD_LOCATE_NEXT,
      CMD_GETPOSITION, CMD_SETPOSITION,  CMD_TAG_LIST,     CMD_FIELD_LIST,
      CMD_ALIAS_LIST,  CMD_RECORD_COUNT, CMD_GETMEMO,      CMD_NOOP};
  for (int32_t read : kReads)
    if (command == read) return 0;
  return master_check();
}

// Returns true only on the call that first finds the master gone. Later calls see master_ended
// already set and return false.
bool server_master_ended() {
  if (master_ended || !master_gone()) return false;
  // Nothing may be written without the master that keeps the locks and the log: the
  // console leaves the server, and every request refuses from now on.
  master_ended = true;
  local_disconnect();
  return true;
}

void show_server_status() {
  char text[256];
  if (master_ended) {
    std::snprintf(text, sizeof text, " %-79s",
                  "VEXA server's master has ended: the console writes nothing");
  } else if (connected()) {
    const ServerInfo& info = *shm.info;
    // Uptime is split as in this example: 90061 s gives days 1, hours 25 - 24 = 1, minutes 1501 -
    // 1440 - 60 = 1.
    long elapsed = static_cast<long>(difftime(time(nullptr), static_cast<time_t>(info.start_time)));
    long days = elapsed / 86400;
    long hours = elapsed / 3600 - 24 * days;
    long minutes = elapsed / 60 - 1440 * days - 60 * hours;
    std::snprintf(text, sizeof text,
                  " Uptime %3ld days %2ld hours %2ld minutes      Status:%7s     Logins:%8s   ",
                  days, hours, minutes, info.busy ? "BUSY" : "WAITING",
                  info.logins_disabled ? "Disabled" : "Enabled");
  } else {
    std::snprintf(text, sizeof text, " %-79s", "VEXA server is not running");
  }
  int cols = vexaScreenCols();
  // The line is cut to the screen width so it never wraps.
  if (cols > 0 && static_cast<int>(std::strlen(text)) > cols) text[cols] = 0;
  if (vexaUseColour()) vexaSetPalette(4);
  // The status always goes on the bottom screen row.
  vexaGotorc(vexaScreenRows() - 1, 0);
  vexaWriteString(text);
  vexaRefresh();
}

// The opened-tables list is refilled each time this form is built. table_structure_proc handles a
// chosen row.
vexaForm* opened_tables_form() {
  fill_opened_tables();
  vexaForm* form = vexaCreateForm("dbs", 1, 3, 78, 15, "Current opened tables", "Ctrl-X - Exit", 0,
                                  VEXA_F_DESTROY, table_structure_proc);
  if (form)
    vexaInsertWidget(form, vexaCreateListWidget("list", 1, 1, 76, 13, "Aliases", &opened_items));
  return form;
}

// The list widget's handler is replaced so Ctrl-K goes to users_event_proc rather than the list.
vexaForm* users_form() {
  fill_users();
  vexaForm* form = vexaCreateForm("user", 6, 3, 65, 17, "Current logged in users",
                                  " ENTER - View  Ctrl-K - Kill  Ctrl-X - Exit ", 0, VEXA_F_DESTROY,
                                  users_event_proc);
  vexaWidget* list =
      form ? vexaCreateListWidget("list", 1, 1, 62, 15, "Users", &user_items) : nullptr;
  if (list) list->proc = users_list_proc;
  if (form) vexaInsertWidget(form, list);
  return form;
}

vexaForm* about_form() {
  vexaForm* form = vexaCreateForm("About", 20, 3, 40, 18, " About VEXA ", " Ctrl-X - Exit ", 0,
                                  VEXA_F_DESTROY, nullptr);
  if (!form) return nullptr;
  char locks[64], tables[64], port[64];
  bool up = connected();
  std::snprintf(locks, sizeof locks, "Max locks for table:%d", up ? shm.max_locks : 0);
  // The count leaves out table number 0, which none of the lists above use.
  std::snprintf(tables, sizeof tables, "Max tables:%d", (up ? shm.max_tables : 0) - 1);
  std::snprintf(port, sizeof port, "Server TCP port:%d", up ? shm.info->port : 0);
  vexaInsertWidget(form, vexaCreateBoxWidget("box", 1, 1, 38, 5, nullptr, 0));
  vexaInsertWidget(form, vexaCreateTextWidget("v1", 9, 3, "VEXA 1.0 (beta2)", 0));
  vexaInsertWidget(form, vexaCreateTextWidget("v2", 9, 4, "(Linux ,Intel, ELF) ", 0));
  vexaInsertWidget(form, vexaCreateTextWidget("l", 9, 8, locks, VEXA_W_OWNTEXT));
  vexaInsertWidget(form, vexaCreateTextWidget("t", 9, 10, tables, VEXA_W_OWNTEXT));
  vexaInsertWidget(form, vexaCreateTextWidget("p", 9, 14, port, VEXA_W_OWNTEXT));
  vexaInsertWidget(form, vexaCreateButtonWidget("ok", 17, 16, "Ok", VEXA_CMD_DESTROY));
  return form;
}

void toggle_logins() {
  // The logins flag is flipped directly in the shared segment, and only while the master lives.
  // The status line is redrawn in every case.
  if (connected() && !master_gone()) shm.info->logins_disabled = shm.info->logins_disabled ? 0 : 1;
  show_server_status();
}

void shutdown_server() {
  start_request(CMD_SHUTDOWN);
  // The console's uid and gid go with the request. A refusal comes back as vexaerrno or as an
  // error reply.
  local_packet().h.Parm1 = static_cast<int32_t>(getuid());
  local_packet().h.Parm2 = static_cast<int32_t>(getgid());
  run_request();
  if (vexaerrno != 0 || local_packet().h.Command == REPLY_ERROR) {
    vexaWaitWindow("You are not allowed to do this!", 0);
    return;
  }
  // The console exits only after the shutdown request is accepted.
  admin_exit(0);
}

}  // namespace console
