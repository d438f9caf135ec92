// Rollforward at start-up: re-applies the committed transactions that the previous run of
// the server left not fully applied in the transaction log, voids what never committed,
// and (with empty_tts) empties the log.
#pragma once

// Forks the rollforward process and waits for it in the master.
void check_incomplete();
