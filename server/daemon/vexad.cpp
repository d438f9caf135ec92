// vexad, the database server daemon.
#include "server/daemon/startup.h"

int main(int argc, char** argv) { return server_main(argc, argv); }
