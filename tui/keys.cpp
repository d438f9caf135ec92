// Start-up and shut-down of the toolkit's terminal, the key table and the key readers.
#include <termcap.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tui/tty_internal.h"
#include "tui/vexawidget.h"

namespace tty {
void install_restore_handlers();
}
void vexa_define_palette(int colour);

extern "C" {

int32_t KeysTbl[50] = {
    1000, 1010, 1020, 1030, 1040, 1050, 1060, 1070, 1080, 1090,  // F1 .. F10
    1100, 1110,                                                  // F11 F12
    1120, 1130, 1140, 1150,                                      // Up Down Left Right
    1180, 1200,                                                  // Home End
    1160, 1170,                                                  // PgUp PgDn
    1210, 1220,                                                  // Del Ins
    8,    9,                                                     // not bound
    9898,                                                        // xterm mouse report
};
int vexaWaitKey = 0;
void (*vexaIdleProc)(void) = nullptr;
int PseudoEnabled = 0;
char vexaTerm[30] = "";
}

namespace {

bool keys_bound = false;
char termcap_entry[4096];

void post_quit() {
  vexaEvent quit{};
  quit.type = VEXA_EV_COMMAND;
  quit.code = VEXA_CMD_QUIT;
  vexaPutEvent(&quit);
}

// The key decoder. Every sequence the toolkit knows is in one table: the terminal's own
// from its termcap entry, the common ones of vt100, xterm, screen and the Linux console,
// and those a program adds with vexaDefineKey. An escape sequence is read whole (a CSI
// sequence to its final byte, an SS3 sequence to its key byte) before it is looked up,
// so one the table does not know is dropped whole and never typed into a field.
struct Binding {
  std::string sequence;
  int function;  // index into KeysTbl, or -1 for `code`
  int code;
};
std::vector<Binding> key_table;
std::string given_back;  // bytes read past a failed match, handed out first

// Caret notation as keymaps take it: "^[" is Escape, "^?" DEL, "^X" Ctrl-X.
std::string from_caret(const char* text) {
  std::string s;
  for (const char* p = text; p && *p; p++) {
    if (*p == '^' && p[1]) {
      p++;
      s += *p == '?' ? '\x7f' : static_cast<char>(*p & 0x1F);
    } else {
      s += *p;
    }
  }
  return s;
}

void bind(const std::string& sequence, int function, int code = 0) {
  if (!sequence.empty()) key_table.push_back({sequence, function, code});
}

const Binding* find_binding(const std::string& s) {
  // A later binding of the same sequence wins.
  for (auto it = key_table.rbegin(); it != key_table.rend(); ++it)
    if (it->sequence == s) return &*it;
  return nullptr;
}

bool prefix_of_binding(const std::string& s) {
  for (const Binding& b : key_table)
    if (b.sequence.size() > s.size() && b.sequence.compare(0, s.size(), s) == 0) return true;
  return false;
}

int code_of(const Binding* b) { return b->function >= 0 ? KeysTbl[b->function] : b->code; }

// The rest of a sequence follows at once; a pause of a fifth of a second ends it.
int next_byte() { return tty::byte_within(2); }

// One key from its first byte: its code, or -1 when an unknown sequence was dropped.
int decode(int first) {
  std::string s(1, static_cast<char>(first));
  if (first == 27) {
    int c = next_byte();
    if (c < 0) return 27;  // a lone Escape
    if (c == 27) {
      given_back.assign(1, '\033');
      return 27;
    }
    s += static_cast<char>(c);
    if (c == '[') {
      int d = next_byte();
      if (d >= 0) s += static_cast<char>(d);
      if (d == '[') {  // the Linux console's F1 .. F5: ESC [ [ A .. E
        d = next_byte();
        if (d >= 0) s += static_cast<char>(d);
      }
      while (d >= 0 && !(d >= 0x40 && d <= 0x7E) && s.size() < 32) {
        d = next_byte();
        if (d >= 0) s += static_cast<char>(d);
      }
    } else if (c == 'O') {
      int d = next_byte();
      if (d >= 0) s += static_cast<char>(d);
    }
    const Binding* b = find_binding(s);
    return b ? code_of(b) : -1;
  }
  // A program's own sequence starting with another byte: the longest match wins; the
  // bytes read past it are given back.
  while (prefix_of_binding(s)) {
    int c = next_byte();
    if (c < 0) break;
    s += static_cast<char>(c);
  }
  for (size_t n = s.size(); n > 0; n--) {
    if (const Binding* b = find_binding(s.substr(0, n))) {
      given_back = s.substr(n) + given_back;
      return code_of(b);
    }
  }
  given_back = s.substr(1) + given_back;
  return first;
}

struct Capability {
  const char* name;
  int function;
};

// Function and cursor keys by termcap capability. F10 is "k;"; "k0" (F0) as well where
// a terminal has it; F11 and F12 are "F1" and "F2".
const Capability capabilities[] = {
    {"k1", 0},  {"k2", 1},  {"k3", 2},  {"k4", 3},  {"k5", 4},  {"k6", 5},  {"k7", 6},  {"k8", 7},
    {"k9", 8},  {"k;", 9},  {"k0", 9},  {"F1", 10}, {"F2", 11}, {"ku", 12}, {"kR", 12}, {"kd", 13},
    {"kF", 13}, {"kl", 14}, {"kr", 15}, {"kh", 16}, {"ho", 16}, {"@1", 16}, {"@7", 17}, {"kH", 17},
    {"kP", 18}, {"kN", 19}, {"kD", 20}, {"dc", 20}, {"kI", 21},
};

// What vt100, xterm, screen, rxvt and the Linux console send, whatever the termcap entry
// of the terminal in use says.
struct Builtin {
  const char* sequence;
  int function;
};
const Builtin builtins[] = {
    {"\033[A", 12},   {"\033[B", 13},  {"\033[D", 14},  {"\033[C", 15},  {"\033OA", 12},
    {"\033OB", 13},   {"\033OD", 14},  {"\033OC", 15},  {"\033[H", 16},  {"\033OH", 16},
    {"\033[1~", 16},  {"\033[7~", 16}, {"\033[F", 17},  {"\033OF", 17},  {"\033[4~", 17},
    {"\033[8~", 17},  {"\033[5~", 18}, {"\033[6~", 19}, {"\033[3~", 20}, {"\033[2~", 21},
    {"\033OP", 0},    {"\033OQ", 1},   {"\033OR", 2},   {"\033OS", 3},   {"\033[11~", 0},
    {"\033[12~", 1},  {"\033[13~", 2}, {"\033[14~", 3}, {"\033[15~", 4}, {"\033[[A", 0},
    {"\033[[B", 1},   {"\033[[C", 2},  {"\033[[D", 3},  {"\033[[E", 4},  {"\033[17~", 5},
    {"\033[18~", 6},  {"\033[19~", 7}, {"\033[20~", 8}, {"\033[21~", 9}, {"\033[23~", 10},
    {"\033[24~", 11},
};

void bind_terminal_keys(const char* name) {
  for (const Builtin& b : builtins) bind(b.sequence, b.function);
  bind("\033[Z", -1, VEXA_KEY_BACKTAB);
  if (vexa_is_xterm) {
    bind("\033[M", 24);
    tty::term_output("\033[?1001s");
    tty::term_output("\033[?1000h");
  }
  if (tgetent(termcap_entry, name) == 1) {
    for (const Capability& c : capabilities) {
      char area[512];
      char* ap = area;
      bind(tgetstr1(c.name, &ap), c.function);
    }
    char area[512];
    char* ap = area;
    bind(tgetstr1("kB", &ap), -1, VEXA_KEY_BACKTAB);
  }
}

}  // namespace

extern "C" {

const char* tgetstr1(const char* capability, char** area) {
  char* s = tgetstr(const_cast<char*>(capability), area);
  return s ? s : "";
}

int vexaInitForms(int colour, int monochrome) {
  if (const char* vt = std::getenv("VEXATERM")) {
    if (std::strstr(vt, "dumb")) {
      colour = 0;
      monochrome = 1;
    }
    if (std::strstr(vt, "color")) {
      colour = 1;
      monochrome = 0;
    }
    if (std::strstr(vt, "mono")) {
      colour = 0;
      monochrome = 0;
    }
    if (std::strstr(vt, "pseudo")) PseudoEnabled = 1;
  }
  const char* name = vexaTerm[0] ? vexaTerm : std::getenv("TERM");
  if (!tty::virtual_on() && (!name || !*name))
    vexa_exit_error("TERM environment variable needs set.");
  if (!name) name = "";
  if (tty::start(name) != 0) return -1;
  if (!tty::virtual_on()) {
    tty::install_restore_handlers();
    vexa_is_xterm = std::strncmp(name, "xterm", 5) == 0;
    vexaGetTermSize();
  }
  if (!keys_bound && !tty::virtual_on()) {
    keys_bound = true;
    bind_terminal_keys(name);
  }
  tty::set_colour_switch(!monochrome);
  vexa_define_palette(colour);
  redraw_screen = vexaRedrawScreen;
  tty::keys_ran_out = post_quit;
  return 0;
}

void vexaResetForms(void) {
  if (!tty::started()) return;
  if (vexa_is_xterm) {
    tty::term_output("\033[?1000l");
    tty::term_output("\033[?1001r");
  }
  vexaCls();
  vexaRefresh();
  tty::stop();
}

void vexaDefineKey(const char* sequence, int code) {
  if (!sequence || code == 0) return;
  for (int slot = 24; slot < 50; slot++) {
    if (KeysTbl[slot] != 0) continue;
    KeysTbl[slot] = code;
    bind(from_caret(sequence), slot);
    return;
  }
}

int vexa_getkey(void) {
  if (!given_back.empty()) {
    int c = static_cast<unsigned char>(given_back[0]);
    given_back.erase(0, 1);
    return c;
  }
  vexaCheckResize();
  if (vexaWaitKey > 0 && !tty::wait_input(vexaWaitKey)) {
    // The idle tick: every loop that reads keys (run loops, dialogs, menus) passes
    // here, so the program's idle work runs whichever of them waits.
    static bool idle_running = false;
    if (vexaIdleProc && !idle_running) {
      idle_running = true;
      vexaIdleProc();
      idle_running = false;
    }
    return -1;
  }
  if (wait_window::shown()) wait_window::remove();
  return tty::getbyte();
}

int vexaGetKey(void) {
  for (;;) {
    int c = vexa_getkey();
    if (c < 0) return -1;
    // The virtual screen's keys are codes already.
    int key = tty::virtual_on() ? c : decode(c);
    if (key < 0) continue;  // an unknown sequence, dropped whole
    // DEL and Ctrl-H are Backspace for every widget.
    return key == 127 ? VEXA_KEY_BS : key;
  }
}

}  // extern "C"
