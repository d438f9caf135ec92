// Stand-in for the replica shipper until it lands: no shipper is ever started.
#include "server/daemon/replica.h"

void check_replica() {}
