// The System V objects that every server process shares, created by the master under
// the IPC key K:
//   K      status segment: (slots + 3) records of 592 bytes; record 0 the ServerInfo,
//          records 1.. the ConnectionSlots (the last three serve the server's own tasks)
//   K + 1  lock table: max tables x max locks per table 64-bit LockEntry words
//   K + 2  four semaphores, each a mutex (255 free, 0 taken)
// Integers in shared memory are in the machine's byte order (the console and the admin
// server on the same host read them).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// ServerInfo, record 0 of the status segment (592 bytes).
//   0   4 pid of the master
//   4   4 start time (seconds since the epoch)
//   8   4 number of connection slots (client slots are 1 .. slots - 1)
//  12   4 maximum number of tables (handles 1 .. max - 1)
//  16   4 maximum number of record locks per table
//  20   4 maximum number of rules
//  24   4 maximum number of events
//  28   1 busy byte (left 0 by the server)
//  29   1 logins-disabled byte (set by the console; the accept loop closes new connections)
//  30   2 unused (0)
//  32   4 TCP port
//  36   4 flags: SERVER_FLAG_REPLICA while the replica shipper runs; SERVER_FLAG_DATA_FULL
//         (SERVER_FLAG_LOG_FULL) from a write to a table (the transaction log) that the
//         file system had no room for until such a write goes through again
//  40  12 three pids of service processes (the replica shipper's, the timer's checkpoint's)
//  52 180 home directory, NUL-terminated
// 232   4 IPC key
// 236   4 log sync tickets handed out (counts up, wraps)
// 240   4 the highest ticket whose log writes are known to be on disk
// 244   4 syncs (fdatasync calls) made by the server's processes (counts up, wraps)
// 248   4 of those, the group syncs of the transaction log (counts up, wraps)
// 252   4 checkpoint start: the log offset from which a checkpoint looks for committed
//         records still pending (no such record lies before it); 0 when there is none
// 256 316 version text, NUL-terminated
// 572   4 the transaction log's completed prefix: every record before this offset is
//         completed or replicated (kept by the processes that cut the log while the server
//         runs, under the checkpoints' lock; 0 or an offset past the log: not known)
// 576   8 alias generation: counts up each time a request points an alias at another file,
//         removes a table's files or replaces them (EXCHANGE, DROP, REINDEX); 64 bits, so
//         it never comes back to a value a connection still holds (see alias_moves.h)
// 584   4 the transaction log's length as the last append left it (written under
//         semaphore 3 by every append); 0 when not known (then the file is asked)
// 588   4 log sync ends: counts up (wraps) each time a process holding the log's sync
//         leader lock gives it back; processes waiting for a log sync sleep on it (futex).
//         The version text never reaches these four words: readers that take the text
//         up to its NUL from a 336-byte field read the same text.
struct ServerInfo {
  int32_t pid;
  int32_t start_time;
  int32_t slots;
  int32_t max_tables;
  int32_t max_locks;
  int32_t max_rules;
  int32_t max_events;
  uint8_t busy;
  uint8_t logins_disabled;
  uint16_t unused;
  int32_t port;
  int32_t flags;
  int32_t service_pids[3];
  char home[180];
  int32_t ipc_key;
  uint32_t log_sync_tickets;
  uint32_t log_synced_ticket;
  uint32_t syncs;
  uint32_t log_syncs;
  int32_t checkpoint_from;
  char version[316];
  int32_t log_completed_until;
  uint64_t alias_generation;
  int32_t log_end;
  uint32_t log_sync_ends;
};
static_assert(sizeof(ServerInfo) == 592, "ServerInfo is one 592-byte record");
static_assert(offsetof(ServerInfo, busy) == 28);
static_assert(offsetof(ServerInfo, unused) == 30);
static_assert(offsetof(ServerInfo, port) == 32);
static_assert(offsetof(ServerInfo, service_pids) == 40);
static_assert(offsetof(ServerInfo, home) == 52);
static_assert(offsetof(ServerInfo, ipc_key) == 232);
static_assert(offsetof(ServerInfo, log_sync_tickets) == 236);
static_assert(offsetof(ServerInfo, log_synced_ticket) == 240);
static_assert(offsetof(ServerInfo, syncs) == 244);
static_assert(offsetof(ServerInfo, log_syncs) == 248);
static_assert(offsetof(ServerInfo, checkpoint_from) == 252);
static_assert(offsetof(ServerInfo, version) == 256);
static_assert(offsetof(ServerInfo, log_completed_until) == 572);
static_assert(offsetof(ServerInfo, alias_generation) == 576);
static_assert(sizeof(ServerInfo::alias_generation) == 8);
static_assert(offsetof(ServerInfo, log_end) == 584);
static_assert(offsetof(ServerInfo, log_sync_ends) == 588);

constexpr int32_t SERVER_FLAG_REPLICA = 2;
constexpr int32_t SERVER_FLAG_DATA_FULL = 4;
constexpr int32_t SERVER_FLAG_LOG_FULL = 8;

// ConnectionSlot, one record per connection (592 bytes).
//   0   4 pid: 0 free, -1 being set up by the master, else the serving process
//   4   4 last activity (the heartbeat), seconds since the epoch
//   8   4 event pending: 1 while the event area holds an undelivered event
//  12   4 last command code (not updated by disconnect)
//  16   4 Parm1 of the last request
//  20   4 Parm2 of the last request other than a positioning request
//  24   4 Recno of the last request other than a positioning request
//  28   4 the socket number the client sent in its login request
//  32   4 option bits set by ONOFF (OPTION_SKIP_DELETED)
//  36   2 transaction depth (signed 16-bit)
//  38   1 commit state: COMMIT_APPLYING from the moment a commit mark may be in the log
//         until every write of that level was applied (or while a record of a memo text
//         or an alias move is held, see tts_hold_record); a process that ends with it set
//         leaves its slot and locks to the master, which finishes the level first
//  39   1 unused
//  40   8 number of requests served (double)
//  48  16 Tag of the last request other than a positioning request
//  64  80 host name of the peer ("localhost" for UNIX-socket and in-process connections)
// 144  16 user name (15 characters and a NUL)
// 160  16 peer socket address (IPv4 family, port, address at offset 164)
// 176 256 open-mode byte per table handle: 'E' exclusive, 'O' open, 0 not open
// 432  32 event registration bytes per configured event: 'R' when registered
// 464   4 event area: Command
// 468   4 event area: Recno
// 472   4 event area: Parm1
// 476   4 event area: Parm2
// 480  16 event area: Tag (15 characters, NUL-padded)
// 496  96 event area: data (at most 95 characters, NUL-terminated)
struct ConnectionSlot {
  int32_t pid;
  int32_t last_activity;
  int32_t event_pending;
  int32_t last_command;
  int32_t parm1;
  int32_t parm2;
  int32_t recno;
  int32_t client_socket;
  int32_t options;
  int16_t tts_depth;
  uint8_t commit_state;
  uint8_t unused;
  double requests;
  char tag[16];
  char host[80];
  char user[16];
  sockaddr_in peer;
  uint8_t open_mode[256];
  uint8_t events[32];
  int32_t ev_command;
  int32_t ev_recno;
  int32_t ev_parm1;
  int32_t ev_parm2;
  char ev_tag[16];
  char ev_data[96];
};
static_assert(sizeof(sockaddr_in) == 16);
static_assert(sizeof(ConnectionSlot) == 592, "ConnectionSlot is 592 bytes");
static_assert(offsetof(ConnectionSlot, client_socket) == 28);
static_assert(offsetof(ConnectionSlot, tts_depth) == 36);
static_assert(offsetof(ConnectionSlot, commit_state) == 38);
static_assert(offsetof(ConnectionSlot, requests) == 40);
static_assert(offsetof(ConnectionSlot, tag) == 48);
static_assert(offsetof(ConnectionSlot, host) == 64);
static_assert(offsetof(ConnectionSlot, user) == 144);
static_assert(offsetof(ConnectionSlot, peer) == 160);
static_assert(offsetof(ConnectionSlot, open_mode) == 176);
static_assert(offsetof(ConnectionSlot, events) == 432);
static_assert(offsetof(ConnectionSlot, ev_command) == 464);
static_assert(offsetof(ConnectionSlot, ev_tag) == 480);
static_assert(offsetof(ConnectionSlot, ev_data) == 496);

constexpr int32_t SLOT_FREE = 0;
constexpr int32_t SLOT_SETTING_UP = -1;
constexpr uint8_t OPEN_MODE_EXCLUSIVE = 'E';
constexpr uint8_t OPEN_MODE_OPEN = 'O';
constexpr uint8_t EVENT_REGISTERED = 'R';
constexpr uint8_t COMMIT_IDLE = 0;
constexpr uint8_t COMMIT_APPLYING = 'C';

// Slots after the client slots that serve the server's own task processes.
constexpr int TASK_SLOTS = 3;
// At most 256 slots in all, the task slots included.
constexpr int MAX_CONNECTION_SLOTS = 256 - TASK_SLOTS;

// Caps applied to the capacity limits when the shared objects are created.
constexpr int32_t CAP_TABLES = 256;
constexpr int32_t CAP_EVENTS = 32;
constexpr int32_t CAP_RULES = 128;
constexpr int32_t CAP_LOCKS = 1000;

// The lock table has one row of max_locks entries per table handle; the locks of one file
// (record locks, wait marks, guards) all live in the row of the lowest-numbered alias
// naming that file, whichever alias they are taken through (lock_row_of in the session).
// LockEntry, one 64-bit word: the owner's slot in the high 32 bits, the record number in
// the low 32 (any record 1 .. LOCK_MAX_RECNO, or one of the marks below as its 32-bit
// pattern). Word 0 ends the used part of a row; word 1 (slot 0, which owns nothing) marks
// a released entry inside it.
typedef uint64_t LockEntry;
static_assert(sizeof(LockEntry) == 8, "a LockEntry is one 64-bit word");
constexpr LockEntry LOCK_END = 0;
constexpr LockEntry LOCK_RELEASED = 1;
inline LockEntry lock_entry(int slot, int32_t recno) {
  return ((uint64_t)(uint32_t)slot << 32) | (uint64_t)(uint32_t)recno;
}
inline int lock_owner(LockEntry e) { return (int)(uint32_t)(e >> 32); }
inline int32_t lock_recno(LockEntry e) { return (int32_t)(uint32_t)e; }
// The record number that no record lock uses: an entry with it is a commit guard (an
// append guard), which a committing connection holds on each table of its commit while
// the commit is applied, unless an update guard does (below). Every record of the table
// counts as held by the guard's owner (appends included), and,
// unlike the engine's byte-range locks, the guard outlives a process that dies with it.
constexpr int32_t LOCK_COMMIT_GUARD = -1;
// The record number of a wait mark: a connection waiting for the whole-file lock of a
// table (LOCK -1, a commit) enters it in the table's row for the time of its wait. Other
// connections' new record locks and writes on that table hold back while it is there
// (for at most their own lock wait), so a stream of short record locks cannot starve the
// whole-file lock. Marks never conflict with marks or guards; the waiter removes its mark
// when it has the lock or gives up, and the master with the slot's other entries when the
// process ends.
constexpr int32_t LOCK_TABLE_WAIT = -2;
// The record number of an update guard: the guard of a commit whose level neither appends
// to the table nor meets a unique tag there. Such a commit gives the whole-file lock back
// while its log sync runs (its records are held by its record locks), so update guards
// never conflict with each other, with append guards, or with record lookups; they only
// keep other connections from taking the whole table (LOCK -1) until the commit is
// applied, so that nothing stands between the commit and its writes. Like the append
// guard it outlives a process that dies with it, until the master finished the level.
constexpr int32_t LOCK_UPDATE_GUARD = -3;
// Every record number a table can have.
constexpr int32_t LOCK_MAX_RECNO = INT32_MAX;
// What a release may name: a record, 0 (every entry of the caller) or one of the marks.
inline bool lock_release_valid(int32_t recno) { return recno >= LOCK_UPDATE_GUARD; }

// Semaphores of the set.
enum ServerSemaphore {
  SEM_LOCKS = 0,   // the lock table and the open-mode check of OPEN
  SEM_EVENTS = 1,  // posting into other slots' event areas
  SEM_SLOTS = 2,   // slot allocation and rewrites of etc/vexa.conf
  SEM_TTS = 3,     // appends to the transaction log
  SEM_COUNT = 4,
};
constexpr int SEM_FREE_VALUE = 255;

// The process's view of the shared objects. Zeroed (and ids -1) while not attached.
struct SharedObjects {
  int key;         // IPC key K
  int status_id;   // shmid of the status segment
  int locks_id;    // shmid of the lock table
  int sem_id;      // semaphore set id
  int mode;        // access mode the objects were created with (0600 or 0660)
  int slots;       // number of connection slots (records 1 .. slots + 2 exist)
  int max_tables;  // rows of the lock table
  int max_locks;   // words per row
  int max_rules;
  int max_events;
  ServerInfo* info;      // record 0 of the status segment, null when not attached
  ConnectionSlot* slot;  // the status segment as records; slot[0] overlays `info`
  LockEntry* locks;      // the lock table, null when not attached
};
extern SharedObjects shm;

// Which semaphore this process holds: 0 none, else the semaphore number plus one; the
// close path releases it.
extern int held_semaphore;

// Capacity limits from the ConfigArea and the slot count (set at start-up) are copied into
// `shm` by init_msg / attach; the lock-table size in bytes for the given limits:
inline size_t lock_table_bytes(int max_tables, int max_locks) {
  return (size_t)max_tables * (size_t)max_locks * sizeof(LockEntry);
}
inline size_t status_segment_bytes(int slots) {
  return (size_t)(slots + TASK_SLOTS) * sizeof(ConnectionSlot);
}

// Applies the caps to shm's limits, then creates (or opens) the three objects with
// `flags` (IPC_CREAT | IPC_EXCL for the server) combined with shm.mode, and sets every
// semaphore free. Returns 0, or -1 after logging (the caller decides what to do; the
// master shuts down).
int init_msg(int flags);
// Attaches both segments (ids in shm). 0 or -1 after logging.
int attach_shm();
// Detaches both segments; safe when not attached.
void detach_shm();
// Removes the three objects (master shutdown, stale objects). Safe on ids of -1.
void remove_ipc_objects();
// Opens the objects of a running server by key without creating anything, reading the
// limits from its header (console, in-process connections, tests). 0 or -1.
int open_existing_ipc(int key);

// Takes / releases a semaphore as a mutex (value -255 / +255 with SEM_UNDO, so the system
// gives it back when the holder dies). Interrupted operations are repeated. The system
// result (0 or -1) is returned; held_semaphore is kept by the callers.
int semLock(int set, int num, int value = -SEM_FREE_VALUE);
int semUnlock(int set, int num, int value = -SEM_FREE_VALUE);
int sem_set_value(int set, int num, int value);

// Takes a semaphore of the server's set and marks it held; releases and clears the mark.
int sem_take(ServerSemaphore num);
// The server's own way to take one: a process holds at most one server semaphore at a time,
// so debug builds stop (util/invariant.h) when one is held already; then as sem_take.
int sem_take_alone(ServerSemaphore num);
int sem_release(ServerSemaphore num);
// Takes it waiting at most `seconds` (the master must never wait on a stopped holder).
// 0, or -1 on time-out or failure; held_semaphore is not touched.
int sem_take_timed(ServerSemaphore num, int seconds);

// Whether a status segment already exists under the key (mode 0600, then 0660), without
// creating anything: its id or -1.
int probe_running(int key);

// Record-lock table operations for the calling connection (own slot `own_slot`).
// is_locked: >= 0 free position (entry stored with `store`), -1 held by the caller or
// exclusive table, -2 held by another connection (or another connection's append guard
// is on the table) or semaphore failure, -3 row full (with `store`: a full row never
// counts as a granted lock). An update guard (LOCK_UPDATE_GUARD) is always granted.
// With `store`, a record lock or wait mark counts as a full row (-3) when it would take one
// of the 2 last entries kept for commit guards, or when the caller holds its share of the
// row already (lock_share); a commit guard takes any free entry. Rows of fewer than 8
// entries keep no reserve and give no share.
int is_locked(int handle, int32_t recno, int store);
// How many record locks and wait marks (a transaction level's pending writes among them)
// one connection may hold in one table's row: three quarters of the entries left after the
// commit guards' reserve (223 of the default 300).
int lock_share();
// Whether another connection's commit guard (either kind) is on the table; -1 on a
// semaphore failure.
int guarded_by_other(int handle);
// A record lookup (recno up to LOCK_MAX_RECNO, 0 for an append) first waits while another
// connection's wait mark is on the table, unless the caller holds the table's whole-file
// lock; after its own lock wait it goes on as if the mark were not there.
// 0, or -1 (bad record or handle, held by another, row full).
int set_lock(int handle, int32_t recno);
// As set_lock, with the code a LOCK request answers: 0, ERR_LOCK (-50: bad record or
// handle, held by another) or ERR_LOCK_TABLE_FULL (-1088: the row is full or the caller
// holds its share of it).
int32_t lock_record(int handle, int32_t recno);
// Handle 0 = every handle; recno 0 = every entry of the caller. 0, -1 or -2.
int clear_lock(int handle, int32_t recno);
// An entry of the caller to release: as clear_lock(handle, recno) with a handle above 0.
struct LockRelease {
  int handle;
  int32_t recno;
};
// Releases every entry of the list in one turn of semaphore 0 (nothing when one of them
// names no table handle). 0, -1 or -2.
int clear_locks(const LockRelease* entries, size_t count);
// Releases every entry of another slot (the master freeing an ended connection's locks),
// waiting at most `wait_seconds` for semaphore 0. 0, or -1 (nothing released).
int clear_locks_of_slot(int slot, int wait_seconds = 3);
