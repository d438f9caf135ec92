/* A small libvexa application in plain C.
 *
 *   vexa_sample [alias [tag [key]]]      (defaults: people NAME Smith)
 *
 * Connects to the server (VEXAHOST/VEXAPORT, else the UNIX-domain socket), opens the
 * alias, lists its records in the order of the tag, seeks a key, appends a record with a
 * memo, updates it under a record lock and prints the result. The table needs the fields
 * NAME (C), AGE (N), BORN (D) and NOTES (M); when the alias has no table yet and the
 * server allows it, the sample creates one with a production index tag NAME. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "client/vexa.h"

static const char* const kFields = "NAME(C:20);AGE(N:3:0);BORN(D);NOTES(M)";
static const char* const kTags = "NAME(NAME)";

static int fail(const char* what) {
  fprintf(stderr, "vexa_sample: %s: %s\n", what, vexaErr_Text(vexaErrno()));
  return 1;
}

/* vexaValue hands out one shared buffer: each text is printed before the next is read. */
static void print_record(ClientTable* t) {
  printf("%6ld %s", (long)vexaRecno(t), vexaDeleted(t) ? "*" : " ");
  printf(" %-20.20s", vexaValue(t->alias, "NAME"));
  printf(" %s", vexaValue(t->alias, "AGE"));
  printf(" %s\n", vexaValue(t->alias, "BORN"));
}

/* Every record in the order of the table's current tag. */
static int list_records(ClientTable* t) {
  int n = 0;
  printf("%6s   %-20s %3s %s\n", "recno", "NAME", "AGE", "BORN");
  if (vexaTop(t) != 0) return vexaErrno() == ERR_EOF ? 0 : -1; /* an empty table */
  do {
    print_record(t);
    n++;
  } while (vexaSkip(t, 1) == 0);
  return vexaErrno() == ERR_EOF ? n : -1; /* the end of the table ends the list */
}

static ClientTable* open_or_create(int s, const char* alias) {
  ClientTable* t = vexaOpen(s, alias, 0);
  if (t) return t;
  fprintf(stderr, "vexa_sample: open %s: %s; trying to create it\n", alias,
          vexaErr_Text(vexaErrno()));
  return vexaCreateDBF(s, alias, kFields, kTags);
}

int main(int argc, char** argv) {
  const char* alias = argc > 1 ? argv[1] : "people";
  const char* tag = argc > 2 ? argv[2] : "NAME";
  const char* key = argc > 3 ? argv[3] : "Smith";
  char name[32], memo[128];
  int32_t recno, length = 0;
  const char* text;
  ClientTable* t;

  int s = vexaConnect(NULL);
  if (s < 0) return fail("connect");
  t = open_or_create(s, alias);
  if (!t) return fail("open");
  vexaSetDateFormat("DD.MM.CCYY");

  printf("Table %s: %ld records, %ld fields, record length %ld\n", t->alias, (long)vexaReccount(t),
         (long)t->nfields, (long)t->reclen);
  vexaSetTag(t, tag);
  if (list_records(t) < 0) return fail("list");

  switch (vexaSeek(t, key)) {
    case 0:
      printf("Seek %s: found record %ld\n", key, (long)vexaRecno(t));
      break;
    case 2:
      printf("Seek %s: not found, next is record %ld\n", key, (long)vexaRecno(t));
      break;
    default:
      if (vexaErrno() != ERR_EOF) return fail("seek");
      printf("Seek %s: not found\n", key);
  }

  /* Append a record, then give it a memo. */
  snprintf(name, sizeof name, "Sample %ld", (long)time(NULL) % 100000);
  vexaBlank(t);
  vexaAssign(vexaField(t, "NAME"), name);
  vexaAssign_long(vexaField(t, "AGE"), 41);
  vexaAssign_long(vexaField(t, "BORN"), 2440588 + (int32_t)(time(NULL) / 86400));
  if (vexaAppend(t) != 0) return fail("append");
  recno = vexaRecno(t);
  snprintf(memo, sizeof memo, "Added by vexa_sample as record %ld.", (long)recno);
  if (vexaReplaceMemo(t, "NOTES", memo, (int32_t)strlen(memo)) < 0) return fail("memo");

  /* Update it under a record lock. */
  if (vexaGo(t, recno) != 0) return fail("go");
  if (vexaLock(t, recno) != 0) return fail("lock");
  vexaAssign_long(vexaField(t, "AGE"), vexaLong(vexaField(t, "AGE")) + 1);
  if (vexaUpdate(t) != 0) return fail("update");
  vexaUnlock(t, recno);

  /* Read it back from the server. */
  if (vexaGo(t, recno) != 0) return fail("reread");
  printf("Appended and updated:\n");
  print_record(t);
  text = vexaMemoValue(t, "NOTES", &length);
  if (!text) return fail("memo read");
  printf("  NOTES: %.*s\n", (int)length, text);

  vexaShutdown(s);
  return 0;
}
