// Emptying a table that the caller holds exclusively: no records, empty tags, a fresh
// memo file.
#pragma once

struct Table;

// Removes every record of `table` (the data file keeps its header and the end byte),
// resets the memo file to an empty one and rebuilds every index file, which leaves the
// tags empty. The caller has the table open exclusively. 0, or -1 with the engine's
// error recorded.
int table_zap(Table* table);
