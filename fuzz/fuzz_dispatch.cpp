// The packet path through the dispatcher as a logged-in worker: the input is a sequence of
// request packets (40-byte header as on the wire, then the data; PktLen is cut to the
// bytes that follow). Each goes through the request check, the dispatcher, the handler and
// the after-command step as the worker loop runs them; the replies are built but not sent.
// The home (configuration and tables) is restored before every input, so each input starts
// from the same state.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_home.h"
#include "server/protocol.h"
#include "server/session/connection.h"
#include "server/session/dispatch.h"

namespace {

using namespace fuzz::home;

constexpr int max_packets = 16;

// The requests that end the connection or the server are not sent; nor is COMMIT, whose
// worker leaves the process to the master when a marked level cannot be finished.
bool ends_the_process(int32_t command)
{
    return command == CMD_DISCONNECT || command == CMD_SHUTDOWN || command == CMD_COMMIT;
}

void run(const PacketHeader& h, const uint8_t* data, size_t n)
{
    if (check_pkt(static_cast<int32_t>(n)) != 0)
        return;
    cur_pkt.h = h;
    cur_pkt.h.PktLen = static_cast<int32_t>(n);
    if (n)
        std::memcpy(cur_pkt.data, data, n);
    cur_pkt.data[n] = '\0';
    (void)command(1);
    shrink_pkt();
}

void close_everything()
{
    PacketHeader h{};
    h.Command = CMD_ABORT;
    while (conn.tts_depth > 0 && (run(h, nullptr, 0), true) && conn.tts_depth > 0) {
    }
    h.Command = CMD_CLOSE_ALL;
    run(h, nullptr, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (setup(), true);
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
        if (!ends_the_process(h.Command))
            run(h, data, n);
        data += n, size -= n;
    }
    close_everything();
    return 0;
}
