// vexad, the database server daemon.
#include "server/startup.h"

int main(int argc, char** argv) { return server_main(argc, argv); }
