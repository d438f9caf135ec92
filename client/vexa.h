/* libvexa: the client library of the Vexa database server.
 *
 * Callable from C and C++. One connection is a socket from vexaConnect; tables are
 * opened by alias into ClientTable handles whose record buffer the field calls read and
 * write locally; vexaAppend and vexaUpdate send the buffer back.
 *
 * The library serves one thread and keeps process-wide state (one packet buffer, the
 * error variables, the event handler). Every call clears vexa_errno and vexa_procedure
 * first; a failed call leaves the error code in vexa_errno (vexaErrno) and the failed
 * operation's command code in vexa_procedure, so vexaErr_Text(vexaErrno()) names both.
 * A transport failure closes the connection's socket with -1009; the library never
 * reconnects, the application calls vexaConnect again.
 *
 * Lifetimes of what the library hands out:
 *  - ClientTable, its record buffer, fields and tag information: until vexaClose,
 *    vexaCloseall or vexaShutdown of that table or connection. Never free them.
 *  - Texts returned by vexaAliasList and vexaMemoValue live in the packet buffer: valid
 *    until the next call that talks to the server.
 *  - Texts returned by vexaStr and vexaValue: valid until the next vexaStr or vexaValue.
 *  - ResultItem pointers from vexaFetchResult: valid until the next vexaCall or
 *    vexaClearResult.
 *
 * Strings passed in are never modified. */
#ifndef VEXA_CLIENT_VEXA_H
#define VEXA_CLIENT_VEXA_H

#include <stdint.h>

#include "proto/protocol.h" /* FieldSpec, TagSpec, ResultItem, open modes, command codes */
#include "util/list.h"      /* ListNode, ListHead */
#include "util/vexaerr.h"   /* vexaErr_Text, vexa_procedure */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- handles ---------------------------------------------------------------------- */

struct ClientTable;

/* One field of an open table: its place in the record buffer. */
typedef struct ClientField {
  char name[16];   /* upper case, NUL-padded */
  uint16_t length; /* bytes in the record */
  uint8_t decimals;
  char type;                 /* 'C', 'N', 'F', 'D', 'L', 'M', ... */
  int32_t offset;            /* position in the record buffer; the first field is at 1 */
  struct ClientTable* table; /* the owning handle */
} ClientField;

/* One open table. Read the members freely; change them only through the calls. */
typedef struct ClientTable {
  ListNode node;
  char alias[16];   /* the alias it was opened or created under */
  int socket;       /* its connection */
  int32_t handle;   /* the server's table handle (the alias's number on the server) */
  char* record;     /* reclen + 1 bytes: deletion flag, the fields, a NUL */
  int32_t changed;  /* 1 after a field assignment, 0 after a successful append/update */
  int32_t recno;    /* current record number as the client knows it */
  int32_t reccount; /* record count as last reported */
  int32_t reclen;   /* record length, deletion flag included */
  char tag[16];     /* current tag name; empty means record-number order */
  int32_t nfields;
  int32_t ntags;
  ClientField* fields; /* nfields entries and one zeroed entry */
  TagSpec* taginfo;    /* ntags entries and one zeroed entry, or null while unknown */
  int32_t mode;        /* the mode it was opened in (OPEN_EXCLUSIVE, OPEN_READ_ONLY, ...) */
  int32_t opens;       /* vexaOpen calls of the alias on its connection not yet closed */
} ClientTable;

/* ResultItem (proto/protocol.h): one item of the last stored-procedure call. */

typedef void (*vexaEventCallback)(const char* name, const char* data);
typedef void (*vexaResultCallback)(int32_t items);

/* ---- settings, errors, connection ------------------------------------------------- */

extern int32_t vexa_errno;              /* the last error code, 0 for none */
extern void (*additional_handler)(int); /* called by pipeHandler before it exits */

/* Stores a user name (at most 10 characters) when name is not null; returns the stored
 * one. vexaConnect replaces it with the login name of the process's user. */
const char* vexaUserName(const char* name);
/* Stores the password (at most 29 characters, as typed) when not null and returns the
 * stored one. crypted must be 0: the server accepts no password already in the system's
 * crypt form, so a non-zero crypted with a password stores nothing, sets vexa_errno to
 * -1031 ("Encrypted passwords are not accepted") and returns null. */
const char* vexaPassword(const char* password, int crypted);
int32_t vexaErrno(void);
/* The system error number the server sent with the last error reply. */
int32_t vexaLastErrno(void);
/* Sets the TCP port when port is not 0; returns the current port (default 7979). */
/* Sets the server's TCP port when port is 1 to 65535 (0 leaves it); returns the port, or
 * -1 with vexa_errno -1094 for a port outside that range. */
int vexaPort(int port);
/* Installs the event handler when not null; returns the current one. The handler gets
 * events raised by other connections and the library's own notices ("timeout" with
 * "writing"/"reading", "error" with "writing header", "writing data", "reading header"
 * or "reading data"). It must not call the library. */
vexaEventCallback vexaEventHandler(vexaEventCallback handler);
/* Seconds one wait for the socket may last before the handler hears "timeout" (default
 * 180), and seconds a reply may take in all before the call fails with -1009 and the
 * socket is closed (default 300, the server's own limit for a request). A value of 0 or
 * below leaves the setting; each returns the current value. */
int vexaWaitTimeout(int seconds);
int vexaReplyTimeout(int seconds);

/* Connects and logs in: to VEXAHOST (else host) over TCP on VEXAPORT (else vexaPort),
 * or, with no host, over the UNIX-domain socket ("/tmp/vexa.socket", or VEXASOCKET).
 * Returns the socket, or -1 with vexa_errno set. */
int vexaConnect(const char* host);
/* Handles an event packet that is waiting on the connection, without sending anything.
 * 0, or -1 for a socket that is not connected or a failed poll. */
int vexaCheckEvent(int socket);
/* Logs out: closes every table of the connection and the socket. */
void vexaShutdown(int socket);
/* Does nothing; kept for applications that call it at exit. */
void vexaNetShut(void);
/* Disconnect-and-exit handler, suitable for SIGPIPE: sends the disconnect request on the
 * latest connection, closes it, calls additional_handler and exits with status 1. */
void pipeHandler(int sig);

/* ---- tables ------------------------------------------------------------------------ */

/* Opens a table by alias (mode: OPEN_EXCLUSIVE, OPEN_READ_ONLY, OPEN_FLUSH_EACH_WRITE or
 * 0). An alias already open, on any connection, gives the existing handle. */
ClientTable* vexaOpen(int socket, const char* alias, int mode);
ClientTable* vexaTableByName(const char* alias);
ClientTable* vexaTableByNo(int32_t handle);
ClientField* vexaFieldinfo(ClientTable* table);
TagSpec* vexaTaginfo(ClientTable* table);
/* Selects the order for the record calls; null or "" means record-number order. */
void vexaSetTag(ClientTable* table, const char* tag);
void vexaClose(ClientTable* table);
void vexaCloseall(int socket);

/* The server's alias list (" a, b, _c, "), valid until the next call; null when empty. */
const char* vexaAliasList(int socket);
int32_t vexaCreateAliasDef(int socket, const char* alias, const char* definition);
/* Creates the table of a configured alias from FieldSpec and TagSpec arrays, each ended
 * by a record with an empty name (tags may be null). */
ClientTable* vexaCreate(int socket, const char* name, const FieldSpec* fields, const TagSpec* tags);
/* The same from texts: "NAME(C:20);AGE(N:3:0);BORN(D)" and
 * "BYNAME(UPPER(NAME));OLD(AGE:AGE>65::1)" (expression:filter:unique:descending). */
ClientTable* vexaCreateDBF(int socket, const char* name, const char* field_definitions,
                           const char* tag_definitions);
int vexaDrop(int socket, const char* name);
int vexaExchange(int socket, const char* name, const char* other_name);
int vexaZap(ClientTable* table);

/* ---- records ----------------------------------------------------------------------- */

/* 0 found, 2 positioned after the key, -1 failed (-330 without a current tag). */
int32_t vexaSeek(ClientTable* table, const char* key);
int vexaLocateFirst(ClientTable* table, const char* first, const char* second,
                    const char* condition);
int vexaLocate(ClientTable* table, const char* first, const char* condition);
int vexaGo(ClientTable* table, int32_t recno);
int vexaSkip(ClientTable* table, int32_t count);
int vexaTop(ClientTable* table);
int vexaBottom(ClientTable* table);
int32_t vexaPosition(ClientTable* table);
int vexaPositionSet(ClientTable* table, int32_t position);
int32_t vexaReccount(ClientTable* table);
int vexaAppend(ClientTable* table);
int vexaUpdate(ClientTable* table);
int vexaDelete(ClientTable* table);
int vexaRecall(ClientTable* table, int32_t recno);
int32_t vexaLock(ClientTable* table, int32_t recno);
int32_t vexaFlock(ClientTable* table);
int vexaUnlock(ClientTable* table, int32_t recno);
int vexaFunlock(ClientTable* table);
void vexaFlush(ClientTable* table);
int32_t vexaSetFilter(ClientTable* table, const char* expression);
void vexaSetOnOff(int socket, int32_t option, int32_t value);
int32_t vexaRecno(ClientTable* table);
int vexaDeleted(const ClientTable* table);
/* Fill fields from two comma-separated lists ("NAME,AGE", "Smith,42") and append (the
 * record starts blank) or update (the record as last read). Returns the handle. */
ClientTable* vexaInsert(int socket, const char* alias, const char* field_names, const char* values);
ClientTable* vexaModify(int socket, const char* alias, const char* field_names, const char* values);

/* ---- fields of the record buffer ----------------------------------------------------- */

int vexaField_number(const ClientTable* table, const char* name);
ClientField* vexaField(const ClientTable* table, const char* name);
ClientField* vexaField_j(const ClientTable* table, int j);
char* vexaPtr(const ClientField* field);
const char* vexaName(const ClientField* field);
unsigned vexaLen(const ClientField* field);
int vexaDecimals(const ClientField* field);
/* The type letter; 0 for an 'F' field. */
int vexaType(const ClientField* field);

const char* vexaStr(const ClientField* field);
int32_t vexaLong(const ClientField* field);
double vexaDouble(const ClientField* field);
int vexaDouble2(const ClientField* field, double* result);
int vexaChar(const ClientField* field);

/* Setters write the record buffer only. A C field takes a text cut to its length or
 * blank-padded. N, F, D and L fields take a value only in the form their type stores
 * (right-aligned numbers rounded to the field's decimals, CCYYMMDD of a real day, one of
 * T F Y N ? or a blank): a number whose digits do not fit, an invalid date or logic
 * letter is refused, the field keeps its value and vexa_errno says why (-1074 to -1077,
 * -246); a setter that stores clears vexa_errno. */
void vexaAssign_n(ClientField* field, const char* text, int n);
void vexaAssign(ClientField* field, const char* text);
void vexaAssign_long(ClientField* field, int32_t value);
void vexaAssign_double(ClientField* field, double value);
void vexaAssign_char(ClientField* field, int c);
void vexaAssign_field(ClientField* destination, const ClientField* source);
void vexaBlank(ClientTable* table);
/* Sets the library's date picture (at most 19 characters, default "CCYYMMDD") when not
 * null; returns the current one. */
const char* vexaSetDateFormat(const char* picture);

/* By alias and field name: kind 0 text, 1 int32_t, 2 double. */
void vexaReplaceField(const char* alias, const char* field, const void* value, int kind);
void vexaReplace(const char* alias, const char* field, const char* text);
void vexaReplaceLong(const char* alias, const char* field, int32_t value);
void vexaReplaceDouble(const char* alias, const char* field, double value);
const char* vexaValue(const char* alias, const char* field);
int32_t vexaLongValue(const char* alias, const char* field);
double vexaDoubleValue(const char* alias, const char* field);

/* The memo of the current record, valid until the next call; its length in *length. */
const char* vexaMemoValue(ClientTable* table, const char* field, int32_t* length);
int32_t vexaReplaceMemo(ClientTable* table, const char* field, const char* data, int32_t length);

/* ---- transactions, procedures, events ------------------------------------------------ */

int32_t vexaBegin(int socket);
int vexaCommit(int socket);
void vexaAbort(int socket);
/* Calls a stored procedure; returns the number of result items or -1. */
int32_t vexaCall(int socket, const char* procedure, const char* parameters,
                 vexaResultCallback callback);
/* The next result item; null after the last, then the first again. */
ResultItem* vexaFetchResult(void);
void vexaClearResult(void);
int vexaRegisterEvent(int socket, const char* name);
int vexaRaiseEvent(int socket, const char* name, const char* data);

/* ---- access entries and dates -------------------------------------------------------- */

/* 1 when the access entry ("user", "user@host", "@host", "@*.domain") admits user from
 * the host of that name and dotted IPv4 address. */
int CheckAccess(const char* entry, const char* user, const char* host_name, const char* address);
/* English day name of a CCYYMMDD date; "" for an invalid date. */
const char* vexacdow(const char* date);
/* Formats a CCYYMMDD date through a picture (CC YY MM DD, MMM.. for the month name) into
 * result, which holds strlen(picture) + 1 bytes; returns result. */
char* vexadate_format(const char* date, char* result, const char* picture);

#ifdef __cplusplus
}
#endif

#endif
