// Cutting the transaction log while the server runs.
//
// The log's records only grow at its end, and offsets are 32-bit: a log that is never cut
// reaches TTS_MAX_OFFSET and then refuses every write that needs a record (-1026). A
// completed record is never needed again once it is in its table (and, with a replica
// configured, shipped): so once every record in the log is completed (replicated, with a
// replica: the shipper's header at the log's end), the log is cut back to its header, as
// the start-up rollforward empties it. The cut is made under the log's append semaphore
// (no record is appended meanwhile) and the checkpoints' lock (no checkpoint holds
// offsets of records it is about to complete), and, with a replica, the shipper's cycle
// lock (the shipper holds none of the log's offsets). It is not made while a connection
// slot shows a commit under way or the levels of an ended connection waiting to be
// finished: such a finisher reads only the records logged before the connection ended,
// by offset. Nothing else keeps an offset of a completed record: a connection forgets a
// write's offset once its level is applied, the checkpoint start and the completed
// prefix (the status segment) are reset with the cut, and the log's length there is
// forgotten before the file is cut, so the next append asks the file.
//
// Who tries: a checkpoint at its end; a COMMIT without use_fsync (which completes its
// own records); the replica shipper after a cycle; and every write refused for want of
// room, which then tries its append again. A server whose configuration keeps the log
// (empty_tts = 0, no replica) never cuts it while it runs, as it does not at a start.
// The records are read once: the completed prefix in the status segment says how far
// every record is known completed, so a try reads only what was logged since.
#pragma once

#include <cstdint>

// A log shorter than this is not cut (but for a write refused for want of room).
constexpr int64_t TTS_CUT_LOG_BYTES = 256 * 1024;

// Cuts the log open on `fd` back to its header when it is at least `at_least` bytes long
// and every record in it is done with (see above). `checkpoint_lock_held`: the caller
// holds the checkpoints' lock on `fd` (a checkpoint at its end); otherwise it is taken
// when it is free, and the cut is left to the checkpoint that holds it. 1 when the log was
// cut, 0 when not (not now, or not to be cut), -1 when the cut failed (logged).
int tts_cut_log(int fd, int64_t at_least, bool checkpoint_lock_held);

// The replica shipper's cycle lock on the log open on `fd` (waited for), or its end.
// 0 or -1.
int tts_ship_lock(int fd, bool on);
