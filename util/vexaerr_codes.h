/* The error registry: every ErrorCode the system reports, with its name and its text.
 *
 * VEXA_ERROR_LIST is the one list. It gives the named constants below (ERR_...) and the
 * rows of the text table vexaerr_data (util/vexaerr_table.cpp), in this order. A new code
 * is one new line here; nothing else states a code's number or its text.
 *
 * Groups: -10 to -950 the table engine's own errors; -103 to -180 engine conditions as
 * ch_error reports them; -1000 to -1099 the server's, the client library's and the programs'
 * errors; -6 to -1 and 1 to 10 the S-Lang interpreter's errors as the server reports them. Codes
 * are unique within the list; the wire carries the numbers, so they never change. */
#ifndef VEXA_UTIL_VEXAERR_CODES_H
#define VEXA_UTIL_VEXAERR_CODES_H

/* X(code, name, text) */
#define VEXA_ERROR_LIST(X)                                                                        \
  /* Table engine. */                                                                             \
  X(-160, ERR_CREATE_FILE, "Could not create file, check permissions")                            \
  X(-170, ERR_OPEN_FILE, "Could not open file, check permissions or file is corrupted")           \
  X(-20, ERR_CREATE, "Error creating table")                                                      \
  X(-60, ERR_OPEN, "Error opening table")                                                         \
  X(-70, ERR_READ, "Error reading table")                                                         \
  X(-100, ERR_SEEK, "Error seeking in the table")                                                 \
  X(-120, ERR_WRITE, "Error writing to table")                                                    \
  X(-125, ERR_DISK_FULL, "Disk full, nothing was written")                                        \
  X(-10, ERR_CLOSE, "Error closing table")                                                        \
  X(-80, ERR_REMOVE, "Error removing table")                                                      \
  X(-50, ERR_LOCK, "Error locking table")                                                         \
  X(-110, ERR_UNLOCK, "Error unlocking table")                                                    \
  X(-30, ERR_LENGTH, "Error determining table length")                                            \
  X(-40, ERR_SET_LENGTH, "Error setting table length")                                            \
  X(-90, ERR_RENAME, "Error renaming table")                                                      \
  X(-200, ERR_NOT_TABLE, "File is not a table")                                                   \
  X(-230, ERR_RECORD_LENGTH, "Record length is too large")                                        \
  X(-240, ERR_TABLE_FULL, "Table is full, no record was added")                                   \
  X(-250, ERR_MEMO_FULL, "Memo file is full, nothing was changed")                                \
  X(-210, ERR_FIELD_NAME, "Unrecognized field name")                                              \
  X(-215, ERR_FIELD_DUPLICATE, "Duplicate field name")                                            \
  X(-220, ERR_FIELD_TYPE, "Unrecognized field type")                                              \
  X(-212, ERR_FIELD_NAME_FORM,                                                                    \
    "Field name must be a letter, then letters, digits or _, at most 10 characters")              \
  X(-245, ERR_DELETION_BYTE, "Record deletion flag must be a blank or *")                         \
  X(-246, ERR_FIELD_VALUE, "Field value is not of its field type")                                \
  X(-310, ERR_INDEX_FILE, "Incorrect index file")                                                 \
  X(-312, ERR_INDEX_FULL, "Index file is full, nothing was changed")                              \
  X(-314, ERR_INDEX_REBUILD, "Index file must be rebuilt, its keys may not match the table")      \
  X(-300, ERR_TAG_ENTRY, "Tag entry missing")                                                     \
  X(-340, ERR_UNIQUE, "Unique key error")                                                         \
  X(-330, ERR_TAG_NAME, "Tag name not found")                                                     \
  X(-400, ERR_EXPR_COMMA, "Comma or bracket expected")                                            \
  X(-410, ERR_EXPR_INCOMPLETE, "Expression not complete")                                         \
  X(-420, ERR_EXPR_DATA_FILE, "Data file name not located")                                       \
  X(-422, ERR_EXPR_IIF_LENGTH, "IIF() needs parameters of same length")                           \
  X(-425, ERR_EXPR_CONSTANT, "SUBSTR() and STR() need constant parameters")                       \
  X(-430, ERR_EXPR_PARAM_COUNT, "Number of parameters is wrong")                                  \
  X(-440, ERR_EXPR_OVERFLOW, "Overflow while evaluating expression")                              \
  X(-450, ERR_EXPR_RIGHT_BRACKET, "Right bracket missing")                                        \
  X(-460, ERR_EXPR_TYPE, "Sub-expression type is wrong")                                          \
  X(-470, ERR_EXPR_FUNCTION, "Unrecognized function")                                             \
  X(-480, ERR_EXPR_OPERATOR, "Unrecognized operator")                                             \
  X(-490, ERR_EXPR_VALUE, "Unrecognized value")                                                   \
  X(-500, ERR_EXPR_STRING, "Unterminated string")                                                 \
  X(-610, ERR_CACHE, "Optimization error")                                                        \
  X(-620, ERR_CACHE_REMOVE, "Optimization removal failure")                                       \
  X(-630, ERR_CACHE_FLUSH, "Optimization table flushing failure")                                 \
  X(-720, ERR_RELATION, "Relation error")                                                         \
  X(-710, ERR_RELATION_SLAVE, "Matching slave record not located")                                \
  X(-810, ERR_REPORT, "Report error")                                                             \
  X(-920, ERR_MEMORY, "Out of Memory")                                                            \
  X(-910, ERR_INFO, "Unexpected information")                                                     \
  X(-930, ERR_PARAMETER, "Unexpected parameter")                                                  \
  X(-950, ERR_RESULT, "Unexpected result")                                                        \
  /* Server and client library. */                                                                \
  X(-1000, ERR_WRONG_PASSWORD, "Wrong password")                                                  \
  X(-1001, ERR_CONNECTION_REFUSED, "Connection refused")                                          \
  X(-1002, ERR_TRANSACTION, "Transaction error")                                                  \
  X(-1003, ERR_RULE_CONDITION, "Rule condition")                                                  \
  X(-1004, ERR_RULE_SYNTAX, "Syntax error in rule")                                               \
  X(-1005, ERR_RULE_FIELD, "Unrecognized field name in rule")                                     \
  X(-1006, ERR_SOCKET, "Error creating socket")                                                   \
  X(-1007, ERR_CONNECT, "Cannot connect to host")                                                 \
  X(-1008, ERR_HOST_NAME, "Cannot resolve host name")                                             \
  X(-1009, ERR_CONNECTION_RESET, "Connection reset by peer")                                      \
  X(-1010, ERR_PACKET_TOO_BIG, "Too big packet")                                                  \
  X(-1011, ERR_UNKNOWN_COMMAND, "Unknown command")                                                \
  X(-1012, ERR_BAD_PARAMETERS, "Wrong parameters in the command")                                 \
  X(-1013, ERR_NOT_PRIVILEGED, "You don't have DBA privileges")                                   \
  X(-1014, ERR_TABLE_IN_USE, "Cannot remove because table is in use")                             \
  X(-1016, ERR_TTS_DISABLED, "Transaction processing disabled")                                   \
  X(-1017, ERR_READ_ONLY, "Read-only table")                                                      \
  X(-1018, ERR_OPEN_DENIED, "No permisions to open")                                              \
  X(-1019, ERR_NOT_OPEN, "table not opened")                                                      \
  X(-1020, ERR_OPENED_BY_ANOTHER, "table opened by another")                                      \
  X(-1021, ERR_ALLOCATION, "Internal memory allocation error")                                    \
  X(-1022, ERR_COMMIT, "Commit processing error")                                                 \
  X(-1023, ERR_NO_PROCEDURE, "Stored procedure not found")                                        \
  X(-1024, ERR_UNKNOWN_ALIAS, "Alias not found")                                                  \
  X(-1025, ERR_SCRIPT, "Error in SLang script")                                                   \
  X(-1027, ERR_CONFIG_ENTRY, "Invalid entry in config file")                                      \
  X(-1028, ERR_NO_SERVER, "No permissions to get shared resources")                               \
  X(-1029, ERR_UNKNOWN_USER, "Invalid user name")                                                 \
  X(-1030, ERR_NOT_CONNECTED, "Not connected")                                                    \
  X(-1031, ERR_CRYPTED_PASSWORD, "Encrypted passwords are not accepted")                          \
  X(-1032, ERR_TTS_TOO_DEEP, "Transactions nested too deeply")                                    \
  X(-1033, ERR_TOO_MANY_RESULTS, "Too many result items")                                         \
  X(-1034, ERR_ALIAS_PATH, "Alias path outside the data directories")                             \
  X(-1035, ERR_TTS_DAMAGED, "Damaged transaction log record")                                     \
  X(-1036, ERR_TABLE_NAME_CASE, "Table file name has capitals, its table cannot be created")      \
  X(-1037, ERR_ALIAS_FILE_TAKEN, "Table files belong to another alias")                           \
  X(-1038, ERR_CONFIG_WRITE, "Configuration file cannot be rewritten, see the server log")        \
  X(-1039, ERR_ALIAS_NOT_LEARNED, "Alias added, this connection can use it after its next login") \
  X(-1040, ERR_REPLICA_MARKER, "Cannot record a replicated write")                                \
  X(-1041, ERR_REPLICA_BUSY, "Replicated writes are busy")                                        \
  X(-1042, ERR_REPLICA_SENDER_GONE, "Sender of a replicated write has gone")                      \
  X(-1043, ERR_REPLICA_DIVERGED,                                                                  \
    "Replica table differs from the shipped write, nothing was written")                          \
  X(-1044, ERR_MEMO_PLACE, "Memo blocks to write may hold another value, nothing was written")    \
  X(-1045, ERR_LOG_WRITE, "Transaction log cannot be written, nothing was written")               \
  X(-1050, ERR_COMMIT_UNFINISHED, "Commit recorded, its writes are finished by the server")       \
  X(-1055, ERR_CHECKPOINT, "Committed writes of the table cannot be made durable")                \
  X(-1060, ERR_CALLERS_LEVEL, "A script cannot end the transaction level of its caller")          \
  X(-1080, ERR_TABLE_MOVED, "Alias names another file now, the transaction stays open")           \
  X(-1081, ERR_HANDLE_MOVED, "Alias names another file now, nothing was written")                 \
  X(-1082, ERR_TABLE_DROPPED, "Table was dropped, nothing was written")                           \
  X(-1090, ERR_NAMES_BUSY, "Another request is changing table names, try again")                  \
  /* The client library's refusals of a call, made before anything is sent. */                    \
  X(-1091, ERR_NAME_TOO_LONG, "Name longer than 15 characters")                                   \
  X(-1092, ERR_REQUEST_TOO_BIG, "Request larger than the packet limit, nothing was sent")         \
  X(-1093, ERR_FORKED, "Connection belongs to the process that made it")                          \
  X(-1094, ERR_PORT, "Port must be 1 to 65535")                                                   \
  X(-1095, ERR_OPEN_MODE, "Table is open on this connection in a weaker mode")                    \
  X(-1086, ERR_RECORD_CHANGED, "Record changed by another user, its new values are shown")        \
  /* Text-mode programs. */                                                                       \
  X(-1070, ERR_FIELD_LENGTH, "Field length must be 1 to 255")                                     \
  X(-1071, ERR_MODIFY_INSTALL, "Cannot put the changed table in place, the table is kept")        \
  X(-1072, ERR_MODIFY_WORK, "Cannot make a private work directory")                               \
  X(-1073, ERR_MODIFY_RESTORE, "Cannot restore the table, its old files are the backups")         \
  X(-1074, ERR_VALUE_NUMBER, "Value is not a number")                                             \
  X(-1075, ERR_VALUE_FIT, "Value does not fit the field")                                         \
  X(-1076, ERR_VALUE_DATE, "Date must be CCYYMMDD of a real day")                                 \
  X(-1077, ERR_VALUE_LOGIC, "Logic value must be T, F, Y, N or ?")                                \
  X(-1078, ERR_MASTER_ENDED, "Server's master has ended, nothing was written")                    \
  X(-1079, ERR_MODIFY_BACKUP, "Backups of an earlier change stand, nothing was done")             \
  X(-1088, ERR_LOCK_TABLE_FULL, "Lock table is full: too many locks on the table")                \
  X(-1026, ERR_LOG_FULL, "Transaction log is full, nothing was written")                          \
  /* Engine conditions as ch_error reports them. */                                               \
  X(-103, ERR_EOF, "End of table encountered")                                                    \
  X(-104, ERR_BOF, "Begin of table encountered")                                                  \
  X(-105, ERR_NO_RECORD, "No record or index entry")                                              \
  X(-121, ERR_DUPLICATE_KEY, "Duplicate key in unique index")                                     \
  X(-150, ERR_LOCKED, "Record or file locked")                                                    \
  X(-180, ERR_NO_TAG, "Wrong or unknown tag")                                                     \
  /* S-Lang interpreter. */                                                                       \
  X(-6, ERR_SLANG_PARAMETER, "Invalid parameter in SLang script")                                 \
  X(-5, ERR_SLANG_MEMORY, "Out of memory in SLang script")                                        \
  X(-4, ERR_SLANG_INTERNAL, "Internal error in SLang library")                                    \
  X(-3, ERR_SLANG_UNKNOWN, "Unknown error")                                                       \
  X(-1, ERR_SLANG_OPERATION, "Error during operation or Stack overflow in SLang script")          \
  X(-2, ERR_SLANG_STACK_UNDERFLOW, "Stack underflow in SLang script")                             \
  X(1, ERR_SLANG_INTRINSIC, "Intrinsic error generated by internal function")                     \
  X(3, ERR_SLANG_UNDEFINED, "Undefined name in SLang script")                                     \
  X(4, ERR_SLANG_SYNTAX, "Syntax error in SLang script")                                          \
  X(5, ERR_SLANG_DUPLICATE, "Duplicate definition in SLang script")                               \
  X(6, ERR_SLANG_TYPE, "Type mismatch in SLang script")                                           \
  X(7, ERR_SLANG_READONLY, "Readonly error in SLang script")                                      \
  X(8, ERR_SLANG_DIVIDE, "Devide error in SLang script")                                          \
  X(9, ERR_SLANG_OPEN, "Object could not be opened in SLang script")                              \
  X(10, ERR_SLANG_UNKNOWN_OBJECT, "Unknown object in SLang script")

/* The named constants: plain 32-bit integers in C++, enumerators in C. */
#ifdef __cplusplus
#include <cstdint>
#define VEXA_ERROR_CONSTANT(code, name, text) constexpr int32_t name = (code);
constexpr int32_t ERR_NONE = 0;
VEXA_ERROR_LIST(VEXA_ERROR_CONSTANT)
#undef VEXA_ERROR_CONSTANT
#else
#define VEXA_ERROR_CONSTANT(code, name, text) name = (code),
enum { ERR_NONE = 0, VEXA_ERROR_LIST(VEXA_ERROR_CONSTANT) };
#undef VEXA_ERROR_CONSTANT
#endif

/* Conditions: small positive results of engine operations, not errors. ch_error turns
 * the reportable ones into the codes above (the condition plus 100, negated; 20 -121). */
#ifdef __cplusplus
enum : int32_t {
#else
enum {
#endif
  ENG_AFTER = 2,          /* positioned after the sought key */
  ENG_EOF = 3,            /* end of table */
  ENG_BOF = 4,            /* beginning of table */
  ENG_NOT_READ = 5,       /* record not read (quiet short read) */
  ENG_UNIQUE_REJECT = 20, /* write rejected by a unique tag */
  ENG_UNIQUE_SKIP = 25,   /* duplicate key left out of a unique tag */
  ENG_LOCKED = 50,        /* locked by another process */
  ENG_CREATE_QUIET = 60,  /* create failed, reported quietly */
  ENG_OPEN_QUIET = 70,    /* open failed, reported quietly */
  ENG_NO_TAG = 80         /* no tag to seek in */
};

#endif
