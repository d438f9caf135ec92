/* Internal: the two backends the dispatch in tty_dispatch.cpp chooses between. */
#ifndef VEXA_TUI_TTY_BACKENDS_H
#define VEXA_TUI_TTY_BACKENDS_H

#include "tui/vexatty.h"

/* One signature list is expanded in both backend namespaces, so sl and vt must each define every
   function here with the same signature. VEXA_PICK relies on this to call either backend with one
   expression. Adding a terminal call means extending this list and both backends. */
#define VEXA_BACKEND_DECLS                                       \
  int start(const char* term_name);                              \
  void stop();                                                   \
  bool started();                                                \
  void term_output(const char* bytes);                           \
  void set_colour_switch(bool on);                               \
  bool colour_switch();                                          \
  void gotorc(int row, int column);                              \
  void write_bytes(const char* bytes, int count);                \
  void write_acs(int cp437);                                     \
  void set_color(int object);                                    \
  void normal_video();                                           \
  void reverse_video();                                          \
  void define_color(int object, const char* fg, const char* bg); \
  void cls();                                                    \
  void refresh();                                                \
  void fill(int row, int column, int height, int width, int ch); \
  int get_row();                                                 \
  int get_column();                                              \
  vexaCell read_cell(int row, int column);                       \
  void write_cell(int row, int column, vexaCell cell);           \
  int rows();                                                    \
  int cols();                                                    \
  void set_size(int rows, int cols);                             \
  int reinit();                                                  \
  bool wait_input(int seconds);                                  \
  int getbyte();                                                 \
  int byte_within(int tenths);                                   \
  void emergency_restore();

namespace sl {
/* The S-Lang screen-manager backend. */
VEXA_BACKEND_DECLS
}
namespace vt {
/* The virtual-screen backend. Its active() is declared apart from this list, in the dispatch file,
   because only the dispatch asks which backend is live. */
VEXA_BACKEND_DECLS
}

#endif
