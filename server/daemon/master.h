// The master process: listeners, the accept loop, reaping of ended and silent
// connections, and the server-wide shutdown.
#pragma once

#include <sys/types.h>

// Listener descriptors (-1 when absent).
extern int tcp_listener;
extern int unix_listener;

// Creates the listeners: the UNIX-domain socket (unless disabled or its file exists) and
// the TCP socket. 0, or -1 when the TCP listener could not be created (logged).
int initServer();
// Creates, binds and listens the TCP socket on the port (address VEXALISTEN when set, else
// every local address). The descriptor, or -1 (logged).
int create_tcp(int port);
// Installs the master's dispositions.
void set_master_signals();
// The accept loop; never returns (the shutdown exits).
[[noreturn]] void accept_loop();
// The master's shutdown: stops every connection and service process, removes the socket
// file and the IPC objects, exits with status 1. Also used with -1 when start-up fails.
[[noreturn]] void on_shutdown_signal(int sig);
// Removes a socket file left behind by a server that is gone (nobody accepts on it).
// 1 when removed, 0 otherwise.
int remove_stale_socket(const char* path);

// In a child forked by the master: closes the master's listeners and its self-pipe.
void close_master_descriptors();
// Records a service child (a scheduled task) that the master forked into `slot`, so that it
// is reaped, freed and stopped like a worker.
void note_service_child(int slot, pid_t pid);
