// Rollforward at start-up: re-applies the committed transactions that the previous run of
// the server left pending in the transaction log.
#pragma once

// Forks the rollforward process and waits for it in the master.
void check_incomplete();
