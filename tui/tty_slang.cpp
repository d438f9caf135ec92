// The S-Lang backend: terminal modes, capabilities, the screen manager and the keymap.
#include <slang.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tui/tty_backends.h"
#include "tui/tty_internal.h"

namespace {

bool tty_started = false;
bool smg_started = false;
SLkeymap_Type *keymap = nullptr;
bool first_read = false;
char current_term[64];
int error_reads = 0;

// What a fatal signal needs to put the terminal back, captured while starting.
struct termios saved_modes;
bool have_saved_modes = false;
int saved_fd = -1;
char reset_sequence[256];

void capture_reset_sequence()
{
    reset_sequence[0] = 0;
    const char *caps[] = {"me", "ae", "ke", "ve", "te"};
    for (const char *cap : caps) {
        const char *s = SLtt_tgetstr(const_cast<char *>(cap));
        if (s && std::strlen(reset_sequence) + std::strlen(s) + 1 < sizeof reset_sequence)
            std::strcat(reset_sequence, s);
    }
}

int keymap_getkey()
{
    if (first_read) {
        first_read = false;
        return static_cast<int>(SLang_getkey());
    }
    // The rest of a sequence follows at once; a pause ends it.
    if (SLang_input_pending(2) <= 0)
        return SLANG_GETKEY_ERROR;
    return static_cast<int>(SLang_getkey());
}

// Failed key definitions pass silently.
template <typename T> void quiet_error_impl(T text) { vexa_doerror(text); }
void quiet_error(SLFUTURE_CONST char *text) { quiet_error_impl(text); }

// A resize ends the wait inside SLang_getkey; the key reader repaints in the main flow.
int resize_from_input_hook()
{
    return tty::resize_pending() ? -1 : 0;
}

} // namespace

namespace sl {

int start(const char *term_name)
{
    if (!isatty(STDOUT_FILENO))
        return -1;
    SLutf8_enable(0);
    SLsmg_Display_Eight_Bit = 128;
    SLtt_Force_Keypad_Init = 1;
    int rc = SLtt_initialize(const_cast<char *>(term_name));
    if (rc == -1) {
        char text[96];
        std::snprintf(text, sizeof text, "Unknown terminal %.60s.", term_name);
        vexa_exit_error(text);
    }
    const char *cl = SLtt_tgetstr(const_cast<char *>("cl"));
    const char *cm = SLtt_tgetstr(const_cast<char *>("cm"));
    if (rc == -2 || !cl || !*cl || !cm || !*cm) {
        char text[128];
        std::snprintf(text, sizeof text, "%.60s terminal not powerful enough for Widgets.", term_name);
        vexa_exit_error(text);
    }
    capture_reset_sequence();
    std::snprintf(current_term, sizeof current_term, "%s", term_name);
    int probe = isatty(STDIN_FILENO) ? STDIN_FILENO : -1;
    have_saved_modes = probe >= 0 && tcgetattr(probe, &saved_modes) == 0;
    if (SLang_init_tty(0, 1, 0) == -1)
        return -1;
    tty_started = true;
    saved_fd = SLang_TT_Read_FD;
    SLang_getkey_intr_hook = resize_from_input_hook;
    if (SLsmg_init_smg() == -1) {
        SLang_reset_tty();
        tty_started = false;
        return -1;
    }
    smg_started = true;
    error_reads = 0;
    // Terminals whose line-drawing set is switched in by shift-out need it designated.
    if (const char *enacs = SLtt_tgetstr(const_cast<char *>("eA"))) {
        SLtt_write_string(const_cast<char *>(enacs));
        SLtt_flush_output();
    }
    return 0;
}

void stop()
{
    if (smg_started)
        SLsmg_reset_smg();
    smg_started = false;
    if (tty_started)
        SLang_reset_tty();
    tty_started = false;
    SLang_getkey_intr_hook = nullptr;
}

bool started() { return smg_started; }

void term_output(const char *bytes)
{
    SLtt_write_string(const_cast<char *>(bytes));
    SLtt_flush_output();
}

int create_keymap()
{
    if (keymap)
        return 0;
    keymap = SLang_create_keymap(const_cast<char *>("vexaGlobal"), nullptr);
    return keymap ? 0 : -1;
}

void define_key(const char *sequence, const char *function)
{
    if (!keymap || !sequence || !*sequence)
        return;
    auto old_hook = SLang_Error_Hook;
    SLang_Error_Hook = quiet_error;
    SLang_define_key(const_cast<char *>(sequence), const_cast<char *>(function), keymap);
    if (SLang_get_error())
        SLang_set_error(0);
    SLang_Error_Hook = old_hook;
}

void set_colour_switch(bool on) { SLtt_Use_Ansi_Colors = on ? 1 : 0; }
bool colour_switch() { return SLtt_Use_Ansi_Colors != 0; }
void gotorc(int row, int column) { SLsmg_gotorc(row, column); }
void write_bytes(const char *bytes, int count)
{
    if (count > 0)
        SLsmg_write_nchars(const_cast<char *>(bytes), static_cast<unsigned>(count));
}
void write_acs(int cp437)
{
    int acs = tty::acs_for(cp437);
    if (!acs) {
        char c = static_cast<char>(cp437);
        SLsmg_write_nchars(&c, 1);
        return;
    }
    int r = SLsmg_get_row(), c = SLsmg_get_column();
    SLsmg_draw_object(r, c, static_cast<SLwchar_Type>(acs));
    SLsmg_gotorc(r, c + 1);
}
void set_color(int object) { SLsmg_set_color(static_cast<SLsmg_Color_Type>(object)); }
void normal_video() { SLsmg_normal_video(); }
void reverse_video() { SLsmg_reverse_video(); }
void define_color(int object, const char *fg, const char *bg)
{
    SLtt_set_color(object, const_cast<char *>(""), const_cast<char *>(fg), const_cast<char *>(bg));
}
void cls() { SLsmg_cls(); }
void refresh() { SLsmg_refresh(); }
void fill(int row, int column, int height, int width, int ch)
{
    if (height <= 0 || width <= 0)
        return;
    // Row by row with plain writes: S-Lang's own region fill garbles a cell of wide
    // line-drawing runs after the screen was re-created at a new size.
    int acs = tty::acs_for(ch);
    char run[256];
    int n = width < static_cast<int>(sizeof run) ? width : static_cast<int>(sizeof run);
    std::memset(run, acs ? acs : (ch & 0xFF), static_cast<size_t>(n));
    if (acs)
        SLsmg_set_char_set(1);
    for (int r = row; r < row + height; r++) {
        SLsmg_gotorc(r, column);
        SLsmg_write_nchars(run, static_cast<unsigned>(n));
    }
    if (acs)
        SLsmg_set_char_set(0);
    SLsmg_gotorc(row, column);
}
int get_row() { return SLsmg_get_row(); }
int get_column() { return SLsmg_get_column(); }

vexaCell read_cell(int row, int column)
{
    int r = SLsmg_get_row(), c = SLsmg_get_column();
    SLsmg_gotorc(row, column);
    SLsmg_Char_Type sc;
    std::memset(&sc, 0, sizeof sc);
    vexaCell cell = 0;
    if (SLsmg_read_raw(&sc, 1) == 1) {
        unsigned colour = sc.color & 0x7F;
        if (sc.color & SLSMG_ACS_MASK)
            colour |= 0x80;
        unsigned ch = sc.nchars ? (sc.wchars[0] & 0xFF) : ' ';
        cell = static_cast<vexaCell>((colour << 8) | ch);
    }
    SLsmg_gotorc(r, c);
    return cell;
}

void write_cell(int row, int column, vexaCell cell)
{
    int r = SLsmg_get_row(), c = SLsmg_get_column();
    SLsmg_Char_Type sc;
    std::memset(&sc, 0, sizeof sc);
    sc.nchars = 1;
    sc.wchars[0] = VEXA_CELL_CHAR(cell) ? static_cast<SLwchar_Type>(VEXA_CELL_CHAR(cell)) : ' ';
    sc.color = static_cast<SLsmg_Color_Type>(VEXA_CELL_COLOUR(cell));
    if (cell & VEXA_CELL_ACS)
        sc.color |= SLSMG_ACS_MASK;
    SLsmg_gotorc(row, column);
    SLsmg_write_raw(&sc, 1);
    SLsmg_touch_lines(row, 1);
    SLsmg_gotorc(r, c);
}

int rows() { return SLtt_Screen_Rows; }
int cols() { return SLtt_Screen_Cols; }
void set_size(int r, int c)
{
    SLtt_Screen_Rows = r;
    SLtt_Screen_Cols = c;
}
int reinit()
{
    if (!smg_started)
        return 0;
    // A new screen from scratch: re-using the screen manager's rows after the size grew
    // leaves stale cells in the output of the wider rows.
    SLsmg_reset_smg();
    SLtt_initialize(const_cast<char *>(current_term));
    return SLsmg_init_smg();
}

bool wait_input(int seconds) { return SLang_input_pending(seconds * 10) > 0; }

int getbyte()
{
    unsigned int c = SLang_getkey();
    if (c == SLANG_GETKEY_ERROR && tty::resize_pending())
        return -1;
    if (c == SLANG_GETKEY_ERROR) {
        // The terminal is gone (hang-up, closed input): end rather than spin.
        if (++error_reads > 50)
            vexa_exit_error("Terminal input lost.");
        return -1;
    }
    error_reads = 0;
    return static_cast<int>(c & 0xFF);
}

int lookup_key(int first_byte, int *function)
{
    *function = -1;
    if (!keymap)
        return first_byte;
    // A lone Escape: nothing follows within the pause.
    if (first_byte == 27 && SLang_input_pending(2) <= 0)
        return 27;
    SLang_ungetkey(static_cast<unsigned char>(first_byte));
    first_read = true;
    SLang_Key_Type *key = SLang_do_key(keymap, keymap_getkey);
    first_read = false;
    if (key && key->type == SLKEY_F_INTERPRET && key->f.s) {
        int n = std::atoi(key->f.s);
        if (n >= 0 && n < 50)
            *function = n;
    }
    if (SLang_Last_Key_Char == static_cast<int>(SLANG_GETKEY_ERROR))
        return -1;
    return SLang_Last_Key_Char;
}

void emergency_restore()
{
    if (!tty_started)
        return;
    ssize_t ignored = write(STDOUT_FILENO, reset_sequence, std::strlen(reset_sequence));
    (void)ignored;
    if (have_saved_modes && saved_fd >= 0)
        tcsetattr(saved_fd, TCSADRAIN, &saved_modes);
}

} // namespace sl
