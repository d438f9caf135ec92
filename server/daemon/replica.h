// The replica shipper: a service process that ships committed changes to a replica server.
#pragma once

// Called by the master after each pass: starts the shipper once when a replica is
// configured and it does not run yet; returns at once in the master.
void check_replica();
