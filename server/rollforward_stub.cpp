// Stand-in for the start-up rollforward until it lands: pending transactions stay pending.
#include "server/rollforward.h"

void check_incomplete() {}
