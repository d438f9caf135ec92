/* Built as C: the toolkit's public headers compile as C and a small program links. */
#include "tui/vexatty.h"
#include "tui/vexawidget.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  char row[81];
  if (vexaVirtualScreen(25, 80) != 0 || vexaInitForms(1, 0) != 0) return 1;
  vexaForm* form = vexaCreateForm("c", 0, 0, 20, 5, "C", NULL, 0, 0, NULL);
  vexaInsertWidget(form, vexaCreateButtonWidget("b", 2, 2, "Go", VEXA_CMD_OK));
  vexaVirtualKey(VEXA_KEY_ENTER);
  int rc = vexaExecForm(form);
  vexaVirtualRow(2, row);
  vexaDestroyForm(form);
  vexaResetForms();
  if (rc != VEXA_CMD_OK) {
    fprintf(stderr, "failed: exec returned %d\n", rc);
    return 1;
  }
  return 0;
}
