// Records a connection does not see: deleted ones when it asked for that (option bit 2,
// OPTION_SKIP_DELETED) and those its handle's filter rejects. Every path that positions a
// table for a connection (the after-command step of SEEK, SKIP, TOP and BOTTOM, and the
// positioning calls of the in-process API and the scripts) moves past them through
// skip_hidden, so all of them see the same records.
#pragma once

#include <cstdint>

struct Table;

// Whether the record the handle's table stands on is hidden from the connection. The
// deleted mark is read from `image` when given (a reply built from the record), else from
// the table's record buffer; the filter is always evaluated on the table's record.
bool record_hidden(int handle, Table* table, const char* image = nullptr);

// Moves the handle's table in `direction` (below 0 backwards, else forwards) one record at
// a time while the record it stands on is hidden; `image` judges the first record as in
// record_hidden. A position without a record (before the first, after the last) is left
// as it is. Returns 0 when the table stands on a record that is not hidden (or on none),
// else the engine's result of the move that failed (the end or the beginning of the file,
// an error). *steps (when given) gets the number of moves made.
int skip_hidden(int handle, int direction, const char* image = nullptr, int* steps = nullptr);
