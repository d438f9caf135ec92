// The layout of the server's status segment (ServerInfo and ConnectionSlot records), taken
// from the server's own header so that both sides always agree; only the layout is used,
// nothing of the server is linked.
#pragma once

#include "server/ipc/shm.h"
