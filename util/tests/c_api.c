/* Built as C: every public utility header compiles as C and its functions link. */
#include "util/codepage.h"
#include "util/convert.h"
#include "util/field_type.h"
#include "util/list.h"
#include "util/memory.h"
#include "util/regex.h"
#include "util/vexaerr.h"
#include "util/words.h"

#include <stdio.h>
#include <string.h>

/* The list node comes first, and the test casts list_first's result straight back to Item. */
typedef struct Item {
  ListNode node;
  int value;
} Item;

/* Returns 1 on failure. main sums these returns, so the exit status is the number of failed
   checks. */
static int check(int ok, const char* what) {
  if (!ok) fprintf(stderr, "failed: %s\n", what);
  return ok ? 0 : 1;
}

int main(void) {
  int failures = 0;
  ListHead head;
  memset(&head, 0, sizeof head);
  for (int i = 0; i < 3; i++) {
    Item* item = vexaAlloc(sizeof *item);
    item->value = i;
    list_add(&head, item);
  }
  /* Expects three entries with the first item added coming first. */
  failures += check(head.count == 3 && ((Item*)list_first(&head))->value == 0, "list");
  list_free(&head);

  char* copy = vexaCopyText("text");
  failures += check(copy && strcmp(copy, "text") == 0, "vexaCopyText");
  vexaFree(copy);

  char word[16];
  failures +=
      check(strcmp(getword_n(2, "a,\"b,c\",d", ",", word, sizeof word), "b,c") == 0, "getword");
  char field[8];
  /* 42 right-aligned in a width of 5. */
  failures += check(strcmp(vexaltoa(42, field, 5), "   42") == 0, "vexaltoa");
  failures += check(vexaatol(" 42", 3) == 42, "vexaatol");
  failures +=
      check(field_value_allowed('N', " -1.5", 5) && !field_value_allowed('D', "2024 1 1", 8),
            "field_value_allowed");
  char stored[7];
  failures +=
      check(field_value_from_text('N', 6, 2, "1.5", stored) == 0 && strcmp(stored, "  1.50") == 0,
            "field_value_from_text");
  char text[] = "\xC0";
  vexaupperKOI(text);
  failures += check((unsigned char)text[0] == 0xE0, "vexaupperKOI");
  /* The '.' of "file.dbf" is at offset 4, and vexaregexp_match returns offset + 1, which is 5. */
  failures += check(vexaregexp_match("file.dbf", "\\.dbf$") == 5, "vexaregexp_match");
  vexa_procedure = 4;
  failures +=
      check(strcmp(vexaErr_Text(-330), "Tag name not found; vexaSeek ") == 0, "vexaErr_Text");
  /* Restored to 0 so that later code does not see procedure 4. */
  vexa_procedure = 0;
  return failures;
}
