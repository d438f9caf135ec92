// The packet path through the dispatcher as a logged-in worker: the input is a sequence of
// request packets (40-byte header as on the wire, then the data; PktLen is cut to the
// bytes that follow). Each goes through the request check, the dispatcher, the handler and
// the after-command step as the worker loop runs them; the replies are built but not sent.
// A request after which the worker ends (a refused login: the worker closes its connection)
// ends the input the same way: the close runs up to the process exit, which is turned into
// an exception back to this loop. The home (configuration and tables) is restored before
// every input, so each input starts from the same state.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_home.h"
#include "server/protocol.h"
#include "server/session/connection.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (setup(), catch_worker_end(), true);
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
