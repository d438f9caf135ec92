/* The command registry: every request code of the packet protocol, with its name in the
 * command log, whether it names a table, how the dispatcher treats it, who may run it,
 * what it does to stored data (its traits) and what the header words and the data mean in
 * its request and in its reply.
 *
 * VEXA_COMMAND_LIST is the one list. It gives the command codes (CMD_..., proto/protocol.h),
 * the server's routing table (server/session/dispatch.cpp, which adds only the handler of
 * each code), the names of the command log (LOGGER), the accessors below, and what the
 * write paths do with a command (command_is: journal, replay, replica shipping, record
 * checks). A new command is one new line here and one handler binding in dispatch.cpp; a
 * journalled write also needs its replay in the commit (server/session/transactions.cpp).
 *
 * Columns:
 *   code        the wire code; the in-process form of a command is its code + 100
 *               (CMD_LOCAL_OFFSET), the replica form of a write its code + 1300
 *               (CMD_REPLICA_OFFSET);
 *   name        the CMD_ enumerator;
 *   log         the name in the command log ("Command:%s ..."); the forms of one command
 *               share it;
 *   table       1 when Parm1 of the request is a table handle that must be open;
 *   flags       COMMAND_POSITIONING, COMMAND_INTERNAL, COMMAND_NO_REPLY (or 0);
 *   permission  PERMIT_ANYONE, PERMIT_CREATE, PERMIT_DROP, PERMIT_EXCHANGE, PERMIT_EXCLUSIVE;
 *   traits      what the command does to stored data, CommandTrait bits (or 0); the server's
 *               write paths (journal, replay, replica shipping, read-only refusal) ask these
 *               instead of naming commands;
 *   request     what the request's header words and data carry (words not named are not read);
 *   reply       what the reply carries ("no reply": the server writes nothing back).
 * Every reply may instead be an error reply: Command -1, Parm1 the error code, Parm2 the
 * failed operation (a command code, or for a call that sends no request of its own one of
 * VEXA_OPERATION_LIST below), Recno the engine's errno.
 *
 * Codes are unique and never change (the wire carries them). C-callable, no state. */
#ifndef VEXA_PROTO_COMMANDS_H
#define VEXA_PROTO_COMMANDS_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* How the dispatcher treats a command (bits of the flags column). */
enum CommandFlag {
  COMMAND_POSITIONING = 1, /* skips the slot bookkeeping (the most frequent requests) */
  COMMAND_INTERNAL = 2,    /* sent only by the server's own processes, never from a socket */
  COMMAND_NO_REPLY = 4     /* the client waits for no reply */
};

/* Who may run a command: anyone, or what the server's configuration must allow, or (for
 * PERMIT_EXCLUSIVE) only a connection that holds the table exclusively. */
enum CommandPermission {
  PERMIT_ANYONE = 0,
  PERMIT_CREATE = 1,
  PERMIT_DROP = 2,
  PERMIT_EXCHANGE = 3,
  PERMIT_EXCLUSIVE = 4
};

/* What a command does to stored data (bits of the traits column). The log traits
 * (journalled, moves a table, replica form) sit on the plain command's row only: the log and
 * the replicas know a write by its plain code, whatever form ran it. */
enum CommandTrait {
  COMMAND_JOURNALLED = 1,    /* inside a transaction it goes to the transaction log, and the
                                commit and the rollforward replay it from there */
  COMMAND_WRITES_TABLE = 2,  /* writes the table its handle names: refused on a read-only
                                handle */
  COMMAND_MOVES_TABLE = 4,   /* creates, drops or repoints an alias: a move record in the log */
  COMMAND_REPLICA_FORM = 8,  /* shipped to the replicas, which run its form at code + 1300 */
  COMMAND_NAMES_RECORD = 16, /* Recno names a record that exists (not a new one) */
  COMMAND_RECORD_IMAGE = 32  /* the data is a whole record image */
};

/* X(code, name, log, table, flags, permission, traits, request, reply) */
#define VEXA_COMMAND_LIST(X)                                                                       \
  /* Login, disconnect and server control. */                                                      \
  X(12, CMD_LOGIN, "LOGIN", 0, 0, PERMIT_ANYONE, 0,                                                \
    "Aux, Recno scramble inputs; Parm1 client socket; Parm2 password mode; Tag user; data "        \
    "password",                                                                                    \
    "the login reply")                                                                             \
  X(528, CMD_DISCONNECT, "DISCONNECT", 0, COMMAND_NO_REPLY, PERMIT_ANYONE, 0, "nothing",           \
    "no reply; the connection ends")                                                               \
  X(530, CMD_SHUTDOWN, "SHUTDOWN", 0, 0, PERMIT_ANYONE, 0, "Parm1 user id; Parm2 group id",        \
    "the request header echoed")                                                                   \
  X(542, CMD_ONOFF, "ONOFF", 0, COMMAND_NO_REPLY, PERMIT_ANYONE, 0,                                \
    "Parm1 option bits; Parm2 non-zero sets them, 0 clears them", "no reply")                      \
  X(54, CMD_NOOP, "NOOP", 0, 0, PERMIT_ANYONE, 0, "nothing", "the request header echoed")          \
  /* Open, close and table information. */                                                         \
  X(2, CMD_OPEN, "OPEN", 0, 0, PERMIT_ANYONE, 0, "Tag alias; Parm2 open mode",                     \
    "Command handle; Parm1 record length; Parm2 record count; Recno -1; data a field-list entry "  \
    "per field")                                                                                   \
  X(102, CMD_LOCAL_OPEN, "OPEN", 0, COMMAND_INTERNAL, PERMIT_ANYONE, 0, "as OPEN",                 \
    "as OPEN, without data")                                                                       \
  X(533, CMD_CLOSE, "CLOSE", 1, COMMAND_NO_REPLY, PERMIT_ANYONE, 0, "Parm1 handle", "no reply")    \
  X(534, CMD_CLOSE_ALL, "CLOSE_ALL", 0, COMMAND_NO_REPLY, PERMIT_ANYONE, 0, "nothing", "no reply") \
  X(18, CMD_TAG_LIST, "TAG_LIST", 1, 0, PERMIT_ANYONE, 0, "Parm1 handle",                          \
    "Command 18; Parm2 tag count; data a tag spec per tag")                                        \
  X(53, CMD_FIELD_LIST, "FIELD_LIST", 1, 0, PERMIT_ANYONE, 0, "Parm1 handle",                      \
    "Command 53; data a field-list entry per field")                                               \
  X(35, CMD_ALIAS_LIST, "ALIAS_LIST", 0, 0, PERMIT_ANYONE, 0, "nothing", "Command 35; data text")  \
  X(38, CMD_RECORD_COUNT, "RECCOUNT", 1, 0, PERMIT_ANYONE, 0, "Parm1 handle",                      \
    "Command 0; Parm2 record count")                                                               \
  X(60, CMD_SET_FILTER, "SET_FILTER", 1, 0, PERMIT_ANYONE, 0,                                      \
    "Parm1 handle; data filter expression (none: clear)", "all zero")                              \
  X(531, CMD_FLUSH, "FLUSH", 1, COMMAND_NO_REPLY, PERMIT_ANYONE, 0, "Parm1 handle", "no reply")    \
  /* Navigation and search. */                                                                     \
  X(30, CMD_TOP, "TOP", 1, COMMAND_POSITIONING, PERMIT_ANYONE, 0, "Parm1 handle; Tag order tag",   \
    "Command 0; Parm1 record length; Recno; data record image")                                    \
  X(31, CMD_BOTTOM, "BOTTOM", 1, COMMAND_POSITIONING, PERMIT_ANYONE, 0,                            \
    "Parm1 handle; Tag order tag", "as TOP")                                                       \
  X(5, CMD_GOTO, "GOTO", 1, COMMAND_POSITIONING, PERMIT_ANYONE, 0, "Parm1 handle; Recno record",   \
    "as TOP")                                                                                      \
  X(8, CMD_SKIP, "SKIP", 1, COMMAND_POSITIONING, PERMIT_ANYONE, 0,                                 \
    "Parm1 handle; Recno current record; Parm2 signed count; Tag order tag", "as TOP")             \
  X(4, CMD_SEEK, "SEEK", 1, COMMAND_POSITIONING, PERMIT_ANYONE, 0,                                 \
    "Parm1 handle; Tag tag; data key",                                                             \
    "Command 0 found, 2 positioned after the key; Parm1 record length; Recno; data record image")  \
  X(104, CMD_LOCAL_SEEK, "SEEK", 1, COMMAND_POSITIONING | COMMAND_INTERNAL, PERMIT_ANYONE, 0,      \
    "as SEEK", "as SEEK")                                                                          \
  X(48, CMD_GETPOSITION, "GETPOSITION", 1, 0, PERMIT_ANYONE, 0,                                    \
    "Parm1 handle; Tag tag (may be empty); Recno record", "Command 0; Recno position in percent")  \
  X(49, CMD_SETPOSITION, "SETPOSITION", 1, 0, PERMIT_ANYONE, 0,                                    \
    "Parm1 handle; Tag tag (may be empty); Recno position in percent", "as TOP")                   \
  X(57, CMD_LOCATE_FIRST, "LOCATE", 1, COMMAND_POSITIONING, PERMIT_ANYONE, 0,                      \
    "Parm1 handle; Tag tag; data start key|while|for",                                             \
    "Command 0; Parm1 0; Recno; data record image")                                                \
  X(58, CMD_LOCATE_NEXT, "LOCATE", 1, COMMAND_POSITIONING, PERMIT_ANYONE, 0,                       \
    "Parm1 handle; Tag tag; data while|for", "as LOCATE_FIRST")                                    \
  /* Writes, locks and memos. */                                                                   \
  X(6, CMD_APPEND, "APPEND", 1, 0, PERMIT_ANYONE,                                                  \
    COMMAND_JOURNALLED | COMMAND_WRITES_TABLE | COMMAND_REPLICA_FORM | COMMAND_RECORD_IMAGE,       \
    "Parm1 handle; Recno; data record image", "all zero but Recno the new record")                 \
  X(106, CMD_LOCAL_APPEND, "APPEND", 1, COMMAND_INTERNAL, PERMIT_ANYONE,                           \
    COMMAND_WRITES_TABLE | COMMAND_RECORD_IMAGE, "as APPEND", "as APPEND")                         \
  X(7, CMD_UPDATE, "UPDATE", 1, 0, PERMIT_ANYONE,                                                  \
    COMMAND_JOURNALLED | COMMAND_WRITES_TABLE | COMMAND_REPLICA_FORM | COMMAND_NAMES_RECORD |      \
        COMMAND_RECORD_IMAGE,                                                                      \
    "Parm1 handle; Recno record; data record image", "all zero but Recno")                         \
  X(107, CMD_LOCAL_UPDATE, "UPDATE", 1, COMMAND_INTERNAL, PERMIT_ANYONE,                           \
    COMMAND_WRITES_TABLE | COMMAND_NAMES_RECORD | COMMAND_RECORD_IMAGE, "as UPDATE", "as UPDATE")  \
  X(16, CMD_DELETE, "DELETE", 1, 0, PERMIT_ANYONE,                                                 \
    COMMAND_JOURNALLED | COMMAND_WRITES_TABLE | COMMAND_REPLICA_FORM | COMMAND_NAMES_RECORD,       \
    "Parm1 handle; Recno record", "all zero")                                                      \
  X(116, CMD_LOCAL_DELETE, "DELETE", 1, COMMAND_INTERNAL, PERMIT_ANYONE,                           \
    COMMAND_WRITES_TABLE | COMMAND_NAMES_RECORD, "as DELETE", "as DELETE")                         \
  X(17, CMD_RECALL, "RECALL", 1, 0, PERMIT_ANYONE,                                                 \
    COMMAND_JOURNALLED | COMMAND_WRITES_TABLE | COMMAND_REPLICA_FORM | COMMAND_NAMES_RECORD,       \
    "Parm1 handle; Recno record", "all zero")                                                      \
  X(117, CMD_LOCAL_RECALL, "RECALL", 1, COMMAND_INTERNAL, PERMIT_ANYONE,                           \
    COMMAND_WRITES_TABLE | COMMAND_NAMES_RECORD, "as RECALL", "as RECALL")                         \
  X(9, CMD_LOCK, "LOCK", 1, 0, PERMIT_ANYONE, 0,                                                   \
    "Parm1 handle; Recno record (-1: the whole table)", "Command 0")                               \
  X(529, CMD_UNLOCK, "UNLOCK", 1, COMMAND_NO_REPLY, PERMIT_ANYONE, 0,                              \
    "Parm1 handle; Recno record (0: all of this table)", "no reply")                               \
  X(532, CMD_UNLOCK_ALL, "UNLOCK_ALL", 0, COMMAND_NO_REPLY, PERMIT_ANYONE, 0,                      \
    "Parm1 handle (optional)", "no reply")                                                         \
  X(51, CMD_SETMEMO, "SETMEMO", 1, 0, PERMIT_ANYONE,                                               \
    COMMAND_WRITES_TABLE | COMMAND_REPLICA_FORM | COMMAND_NAMES_RECORD,                            \
    "Parm1 handle; Recno record; Tag memo field; data value", "Command 0; no data")                \
  X(52, CMD_GETMEMO, "GETMEMO", 1, 0, PERMIT_ANYONE, 0,                                            \
    "Parm1 handle; Recno record; Tag memo field", "Command 52; data the memo value")               \
  X(537, CMD_ZAP, "ZAP", 1, 0, PERMIT_EXCLUSIVE, COMMAND_WRITES_TABLE, "Parm1 handle",             \
    "the request header echoed")                                                                   \
  /* Table administration. */                                                                      \
  X(15, CMD_CREATE, "CREATE", 0, 0, PERMIT_CREATE, COMMAND_MOVES_TABLE | COMMAND_REPLICA_FORM,     \
    "data the CREATE layout",                                                                      \
    "Command handle; Parm1 record length; data a field-list entry per field")                      \
  X(115, CMD_LOCAL_CREATE, "CREATE", 0, COMMAND_INTERNAL, PERMIT_CREATE, 0, "as CREATE",           \
    "as CREATE")                                                                                   \
  X(36, CMD_DROP, "DROP", 0, 0, PERMIT_DROP, COMMAND_MOVES_TABLE | COMMAND_REPLICA_FORM,           \
    "Tag alias", "Command 0")                                                                      \
  X(50, CMD_EXCHANGE, "EXCHANGE", 0, 0, PERMIT_EXCHANGE,                                           \
    COMMAND_MOVES_TABLE | COMMAND_REPLICA_FORM, "Tag alias; data new data-file path",              \
    "Command 601; Parm1 handle; Tag alias")                                                        \
  X(28, CMD_REINDEX, "REINDEX", 0, 0, PERMIT_ANYONE, 0, "data alias@index file", "all zero")       \
  X(541, CMD_NEW_ALIAS, "NEW_ALIAS", 0, 0, PERMIT_CREATE,                                          \
    COMMAND_MOVES_TABLE | COMMAND_REPLICA_FORM, "Tag alias; data data-file path",                  \
    "Command 549; Parm1 0 (the request header when the alias exists)")                             \
  X(549, CMD_NEW_ALIAS_NOTICE, "NEW_ALIAS", 0, COMMAND_INTERNAL, PERMIT_ANYONE, 0,                 \
    "Tag alias; data path", "the request header echoed")                                           \
  X(601, CMD_REOPEN, "REOPEN", 1, COMMAND_INTERNAL | COMMAND_NO_REPLY, PERMIT_ANYONE, 0,           \
    "Parm1 handle", "no reply")                                                                    \
  /* Transactions, procedures, events and replica-peer writes. */                                  \
  X(37, CMD_BEGIN, "BEGIN", 0, 0, PERMIT_ANYONE, 0, "nothing",                                     \
    "Command the new transaction depth")                                                           \
  X(27, CMD_COMMIT, "COMMIT", 0, 0, PERMIT_ANYONE, 0, "nothing", "Command 0")                      \
  X(538, CMD_ABORT, "ABORT", 0, COMMAND_NO_REPLY, PERMIT_ANYONE, 0, "nothing", "no reply")         \
  X(29, CMD_CALL, "CALL", 0, 0, PERMIT_ANYONE, 0, "Tag procedure; data parameter text",            \
    "Command item count; Parm1 the procedure's error code when it failed; data result items")      \
  X(129, CMD_LOCAL_CALL, "CALL", 0, COMMAND_INTERNAL, PERMIT_ANYONE, 0, "as CALL",                 \
    "as CALL, without data")                                                                       \
  X(539, CMD_REGISTER_EVENT, "REGISTER_EVENT", 0, COMMAND_NO_REPLY, PERMIT_ANYONE, 0,              \
    "Tag event name", "no reply")                                                                  \
  X(540, CMD_RAISE_EVENT, "RAISE_EVENT", 0, COMMAND_NO_REPLY, PERMIT_ANYONE, 0,                    \
    "Tag event name; data (not delivered)", "no reply")                                            \
  X(602, CMD_EVENT, "EVENT", 0, COMMAND_INTERNAL | COMMAND_NO_REPLY, PERMIT_ANYONE, 0,             \
    "Command, Parm1, Parm2, Recno, Tag as raised",                                                 \
    "the packet itself goes to the client as an event")                                            \
  X(1306, CMD_REPLICA_APPEND, "APPEND", 0, 0, PERMIT_ANYONE, 0,                                    \
    "Aux transaction (negated on a batch's first record); Parm2 batch; Tag alias; Recno; data "    \
    "record image",                                                                                \
    "as APPEND, or all zero for a record already applied")                                         \
  X(1307, CMD_REPLICA_UPDATE, "UPDATE", 0, 0, PERMIT_ANYONE, 0, "as REPLICA_APPEND",               \
    "as UPDATE, or all zero for a record already applied")                                         \
  X(1316, CMD_REPLICA_DELETE, "DELETE", 0, 0, PERMIT_ANYONE, 0, "as REPLICA_APPEND",               \
    "as DELETE, or all zero for a record already applied")                                         \
  X(1317, CMD_REPLICA_RECALL, "RECALL", 0, 0, PERMIT_ANYONE, 0, "as REPLICA_APPEND",               \
    "as RECALL, or all zero for a record already applied")                                         \
  X(1351, CMD_REPLICA_SETMEMO, "SETMEMO", 0, 0, PERMIT_ANYONE, 0,                                  \
    "as REPLICA_APPEND; data the field name in 16 bytes, then the memo text", "as SETMEMO")        \
  X(1315, CMD_REPLICA_CREATE, "CREATE", 0, 0, PERMIT_ANYONE, 0,                                    \
    "Aux, Parm2 as REPLICA_APPEND; Tag alias; data as CREATE", "all zero")                         \
  X(1336, CMD_REPLICA_DROP, "DROP", 0, 0, PERMIT_ANYONE, 0, "as REPLICA_CREATE; no data",          \
    "all zero")                                                                                    \
  X(1350, CMD_REPLICA_EXCHANGE, "EXCHANGE", 0, 0, PERMIT_ANYONE, 0,                                \
    "as REPLICA_CREATE; data as EXCHANGE", "all zero")                                             \
  X(1841, CMD_REPLICA_NEW_ALIAS, "NEW_ALIAS", 0, 0, PERMIT_ANYONE, 0,                              \
    "as REPLICA_CREATE; data as NEW_ALIAS", "all zero")

/* One row of the registry. */
typedef struct CommandInfo {
  int32_t code;
  const char* name;     /* the CMD_ enumerator */
  const char* log_name; /* the name in the command log */
  uint8_t names_table;  /* Parm1 of the request is a table handle */
  uint8_t flags;        /* CommandFlag bits */
  uint8_t permission;   /* a CommandPermission */
  uint8_t traits;       /* CommandTrait bits */
  const char* request;  /* what the request carries */
  const char* reply;    /* what the reply carries */
} CommandInfo;

/* The registry's rows, in its order; *count gets their number. */
static inline const CommandInfo* command_rows(size_t* count) {
#define VEXA_COMMAND_ROW(code, name, log, table, flags, permission, traits, request, reply) \
  {code, #name, log, table, flags, permission, traits, request, reply},
  static const CommandInfo rows[] = {VEXA_COMMAND_LIST(VEXA_COMMAND_ROW)};
#undef VEXA_COMMAND_ROW
  if (count) *count = sizeof rows / sizeof rows[0];
  return rows;
}

/* The registry's row of a command code, or null for a code that is no command. */
static inline const CommandInfo* command_info(int32_t code) {
  size_t count = 0;
  const CommandInfo* rows = command_rows(&count);
  for (size_t i = 0; i < count; i++)
    if (rows[i].code == code) return &rows[i];
  return NULL;
}

/* The command's name in the command log, or null for a code that is no command. */
static inline const char* command_name(int32_t code) {
  const CommandInfo* c = command_info(code);
  return c ? c->log_name : NULL;
}

/* Whether the command's Parm1 is a table handle (0 as well for no command). */
static inline int command_names_table(int32_t code) {
  const CommandInfo* c = command_info(code);
  return c ? c->names_table : 0;
}

/* The command's CommandFlag bits (0 for no command). */
static inline int command_flags(int32_t code) {
  const CommandInfo* c = command_info(code);
  return c ? c->flags : 0;
}

/* Whether the command has every CommandTrait bit of `traits` (0 for no command). */
static inline int command_is(int32_t code, int traits) {
  const CommandInfo* c = command_info(code);
  return c && traits != 0 && (c->traits & traits) == traits;
}

#ifdef __cplusplus
}
#endif

#endif
