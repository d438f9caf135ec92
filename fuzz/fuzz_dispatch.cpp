// The packet path through the dispatcher as a logged-in worker: the input is a sequence of
// request packets (40-byte header as on the wire, then the data; PktLen is cut to the
// bytes that follow). Each goes through the request check, the dispatcher, the handler and
// the after-command step as the worker loop runs them; the replies are built but not sent.
// A request after which the worker ends (a refused login: the worker closes its connection)
// ends the input the same way: the close runs up to the process exit, which is turned into
// an exception back to this loop. The home (configuration and tables) is restored before
// every input, so each input starts from the same state.
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_home.h"
#include "server/base/log.h"
#include "server/protocol.h"
#include "server/session/connection.h"
#include "server/session/dispatch.h"

namespace {

using namespace fuzz::home;

constexpr int max_packets = 16;

// The requests that end the connection or the server are not sent: DISCONNECT and COMMIT
// leave the process directly when a marked level cannot be finished (the master finishes
// it), SHUTDOWN stops the server.
bool ends_the_process(int32_t command)
{
    return command == CMD_DISCONNECT || command == CMD_SHUTDOWN || command == CMD_COMMIT;
}

// The worker closed its connection; the process would leave now.
struct WorkerEnded {
    int sig;
};

[[noreturn]] void worker_ended(int sig) { throw WorkerEnded{sig}; }

// The dispositions the close sets aside (the sanitizers' handlers among them).
constexpr int kCloseSignals[] = {SIGSEGV, SIGPIPE, SIGBUS};
struct sigaction saved_actions[3];

void save_signals()
{
    for (int i = 0; i < 3; i++)
        sigaction(kCloseSignals[i], nullptr, &saved_actions[i]);
}

// The worker's packet: each request arrives in it and its reply is built in it.
Packet pkt{};

// False when the worker ended on this request.
bool run(const PacketHeader& h, const uint8_t* data, size_t n)
{
    if (check_pkt(pkt, static_cast<int32_t>(n)) != 0)
        return true;
    pkt.h = h;
    pkt.h.PktLen = static_cast<int32_t>(n);
    if (n)
        std::memcpy(pkt.data, data, n);
    pkt.data[n] = '\0';
    try {
        (void)command(pkt, 1);
    } catch (const WorkerEnded&) {
        for (int i = 0; i < 3; i++)
            sigaction(kCloseSignals[i], &saved_actions[i], nullptr);
        (void)open_server_log();
        shrink_pkt(pkt);
        return false;
    }
    shrink_pkt(pkt);
    return true;
}

// What the process's end would give back: open levels (their records stay pending in the
// log, as a killed worker leaves them) and tables.
void close_everything()
{
    PacketHeader h{};
    h.Command = CMD_ABORT;
    while (conn.tts_depth > 0 && run(h, nullptr, 0) && conn.tts_depth > 0) {
    }
    conn.tts_depth = 0;
    h.Command = CMD_CLOSE_ALL;
    run(h, nullptr, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (setup(), save_signals(), connection_exit_hook = worker_ended, true);
    (void)ready;
    restore_home();
    log_in();
    for (int packets = 0; packets < max_packets && size >= PKT_HEADER_SIZE; packets++) {
        PacketHeader h{};
        header_from_wire(data, &h);
        data += PKT_HEADER_SIZE, size -= PKT_HEADER_SIZE;
        size_t n = h.PktLen > 0 ? static_cast<size_t>(h.PktLen) : 0;
        if (n > size)
            n = size;
        if (!ends_the_process(h.Command) && !run(h, data, n))
            break;
        data += n, size -= n;
    }
    close_everything();
    return 0;
}
