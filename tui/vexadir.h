/* The directory dialog: a form listing the working directory's subdirectories and the
 * files whose names match a pattern, a file-name field and two buttons. Enter on a
 * directory changes the process's working directory; Space tags files. Callable from C.
 *
 * Run it with vexaExecForm: 30 when a file was chosen (Enter or " Ok "), 28 for the cancel
 * button (the form is then destroyed), 19 for Ctrl-X. Destroy it with vexaDestroyForm
 * otherwise. */
#ifndef VEXA_TUI_VEXADIR_H
#define VEXA_TUI_VEXADIR_H

#include "tui/vexawidget.h"
#include "util/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the caller's path buffer: a full directory path, "/" and a 128-character name.
 * A path that does not fit leaves the buffer empty (never a wrong directory). */
#define VEXA_DIR_PATH_SIZE (4096 + 1 + 128 + 1)

/* The dialog's state, the form's user data. List items read "/name" for a directory,
 * " name" for a file and "*name" for a tagged file; they own their texts. */
typedef struct DirDialogState {
  char* path;    /* the caller's buffer of VEXA_DIR_PATH_SIZE bytes */
  char* pattern; /* owned copy; null or empty matches every file */
  ListHead files;
} DirDialogState;

/* Language 0 English, 1 Russian in CP866, 2 Russian in KOI8-R (others count as 0).
 * Null when memory runs out. */
vexaForm* vexaDefineDirDialog(char* path, const char* pattern, int language, int flags);
void valid_dir(vexaForm* form, vexaEvent* event);
/* Refills items from the directory (unchanged when it cannot be opened): "..", the other
 * directories by name, then the matching files by name. */
void getfiles(ListHead* items, const char* directory, const char* pattern);
/* The next tagged item after previous (from the start without one); without previous and
 * with nothing tagged, the highlighted item; otherwise null. */
vexaListItem* vexaGetTaggedFile(vexaForm* form, vexaListItem* previous);

#ifdef __cplusplus
}
#endif

#endif
