/* The public header compiles as C and the library links into a C program. */
#include <stdio.h>
#include <string.h>

#include "client/vexa.h"

int main(void) {
  char out[16];
  if (strcmp(vexadate_format("19991231", out, "mm/dd/yy"), "12/31/99") != 0) return 1;
  if (vexaField_number(NULL, "NAME") != -1) return 1;
  if (vexaFetchResult() != NULL) return 1;
  printf("%s\n", vexaErr_Text(-1009));
  return 0;
}
