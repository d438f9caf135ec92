// Stand-in for the replica shipper until it lands: no shipper is ever started.
#include "server/replica.h"

void check_replica() {}
