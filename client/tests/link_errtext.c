/* Error texts and a refused port, without any field call: the installed archive alone
 * brings what vexaErr_Text needs (its number formatting lives with the field code). */
#include <stdio.h>
#include <string.h>

#include "client/vexa.h"

int main(void) {
  if (strcmp(vexaErr_Text(ERR_NOT_OPEN), "table not opened") != 0) return 1;
  if (vexaPort(100000) != -1 || vexaErrno() != ERR_PORT) return 1;
  printf("%s\n", vexaErr_Text(vexaErrno()));
  return 0;
}
