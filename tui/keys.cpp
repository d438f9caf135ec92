// Start-up and shut-down of the toolkit's terminal, the key table and the key readers.
#include <termcap.h>

#include <cstdlib>
#include <cstring>

#include "tui/tty_internal.h"
#include "tui/vexawidget.h"
#include "util/convert.h"

namespace tty {
void install_restore_handlers();
}
void vexa_define_palette(int colour);

extern "C" {

int32_t KeysTbl[50] = {
    1000, 1010, 1020, 1030, 1040, 1050, 1060, 1070, 1080, 1090, // F1 .. F10
    1100, 1110,                                                   // not bound
    1120, 1130, 1140, 1150,                                       // Up Down Left Right
    1180, 1200,                                                   // Home End
    1160, 1170,                                                   // PgUp PgDn
    1210, 1220,                                                   // Del Ins
    8, 9,                                                         // not bound
    9898,                                                         // xterm mouse report
};
int vexaWaitKey = 0;
int PseudoEnabled = 0;
char vexaTerm[30] = "";

}

namespace {

bool keymap_made = false;
char termcap_entry[4096];

void post_quit()
{
    vexaEvent quit{};
    quit.type = VEXA_EV_COMMAND;
    quit.code = VEXA_CMD_QUIT;
    vexaPutEvent(&quit);
}

struct Binding {
    const char *capability;
    const char *function;
};

// Function and cursor keys by termcap capability. F10 is "k;"; "k0" (F0) as well where
// a terminal has it.
const Binding bindings[] = {
    {"k1", "0"}, {"k2", "1"}, {"k3", "2"}, {"k4", "3"}, {"k5", "4"}, {"k6", "5"},
    {"k7", "6"}, {"k8", "7"}, {"k9", "8"}, {"k;", "9"}, {"k0", "9"},
    {"ku", "12"}, {"kR", "12"}, {"kd", "13"}, {"kF", "13"}, {"kl", "14"}, {"kr", "15"},
    {"kh", "16"}, {"ho", "16"}, {"@1", "16"}, {"@7", "17"}, {"kH", "17"},
    {"kP", "18"}, {"kN", "19"}, {"kD", "20"}, {"dc", "20"}, {"kI", "21"},
};

void bind_terminal_keys(const char *name)
{
    if (vexa_is_xterm) {
        tty::define_key("\033[M", "24");
        tty::term_output("\033[?1001s");
        tty::term_output("\033[?1000h");
    }
    if (tgetent(termcap_entry, name) == 1) {
        for (const Binding &b : bindings) {
            char area[512];
            char *ap = area;
            tty::define_key(tgetstr1(b.capability, &ap), b.function);
        }
    }
    tty::define_key("^[OA", "12");
    tty::define_key("^[OB", "13");
    tty::define_key("^[OD", "14");
    tty::define_key("^[OC", "15");
}

} // namespace

extern "C" {

const char *tgetstr1(const char *capability, char **area)
{
    char *s = tgetstr(const_cast<char *>(capability), area);
    return s ? s : "";
}

int vexaInitForms(int colour, int monochrome)
{
    if (const char *vt = std::getenv("VEXATERM")) {
        if (std::strstr(vt, "dumb")) { colour = 0; monochrome = 1; }
        if (std::strstr(vt, "color")) { colour = 1; monochrome = 0; }
        if (std::strstr(vt, "mono")) { colour = 0; monochrome = 0; }
        if (std::strstr(vt, "pseudo")) PseudoEnabled = 1;
    }
    const char *name = vexaTerm[0] ? vexaTerm : std::getenv("TERM");
    if (!tty::virtual_on() && (!name || !*name))
        vexa_exit_error("TERM environment variable needs set.");
    if (!name)
        name = "";
    if (tty::start(name) != 0)
        return -1;
    if (!tty::virtual_on()) {
        tty::install_restore_handlers();
        vexa_is_xterm = std::strncmp(name, "xterm", 5) == 0;
        vexaGetTermSize();
    }
    if (!keymap_made) {
        if (tty::create_keymap() != 0) {
            tty::stop();
            return -1;
        }
        keymap_made = true;
        if (!tty::virtual_on())
            bind_terminal_keys(name);
    }
    tty::set_colour_switch(!monochrome);
    vexa_define_palette(colour);
    redraw_screen = vexaRedrawScreen;
    tty::keys_ran_out = post_quit;
    return 0;
}

void vexaResetForms(void)
{
    if (!tty::started())
        return;
    if (vexa_is_xterm) {
        tty::term_output("\033[?1000l");
        tty::term_output("\033[?1001r");
    }
    vexaCls();
    vexaRefresh();
    tty::stop();
}

void vexaDefineKey(const char *sequence, int code)
{
    if (!sequence || code == 0)
        return;
    for (int slot = 24; slot < 50; slot++) {
        if (KeysTbl[slot] != 0)
            continue;
        char name[4];
        vexaltoa(slot, name, 2);
        KeysTbl[slot] = code;
        tty::define_key(sequence, name);
        return;
    }
}

int vexa_getkey(void)
{
    vexaCheckResize();
    if (vexaWaitKey > 0 && !tty::wait_input(vexaWaitKey))
        return -1;
    if (wait_window::shown())
        wait_window::remove();
    return tty::getbyte();
}

int vexaGetKey(void)
{
    int c = vexa_getkey();
    if (c < 0)
        return -1;
    int function = -1;
    int last = tty::lookup_key(c, &function);
    if (function >= 0)
        return KeysTbl[function];
    return last;
}

} // extern "C"
