// The packet path through the dispatcher as a logged-in worker: the input is a sequence of
// request packets (40-byte header as on the wire, then the data; PktLen is cut to the
// bytes that follow). Each goes through the request check, the dispatcher, the handler and
// the after-command step as the worker loop runs them; the replies are built but not sent.
// The home (configuration and tables) is restored before every input, so each input starts
// from the same state.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cdx_index.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "fuzz/fuzz_common.h"
#include "server/config/config.h"
#include "server/session/dispatch.h"
#include "server/base/log.h"
#include "server/session/login.h"
#include "server/base/options.h"
#include "server/protocol.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"

namespace {

constexpr int max_packets = 16;

const char* kConf =
    "alias = people data/people.dbf\n"
    "alias = other data/other.dbf\n"
    "access_allow = fuzz\n"
    "create_allow = fuzz\n"
    "drop_allow = fuzz\n"
    "exchange_allow = fuzz\n"
    "event changed\n";

struct SavedFile {
    std::string path;
    std::string bytes;
};
std::vector<SavedFile> home_files;

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void make_table(const char* path)
{
    EngineSettings s;
    settings_init(&s);
    index_module_install();
    const FieldDef fields[] = {{"NAME", 'C', 20, 0}, {"AGE", 'N', 3, 0}, {"NOTES", 'M', 10, 0},
                               {nullptr, 0, 0, 0}};
    const TagDef tags[] = {{"NAME", "NAME", nullptr, 0, 0}, {"AGE", "AGE", "AGE>0", 20, 1},
                           {nullptr, nullptr, nullptr, 0, 0}};
    Table* t = table_create(&s, path, fields, tags);
    if (t == nullptr)
        std::abort();
    const char* names[] = {"SMITH", "JONES", "BROWN"};
    for (int i = 0; i < 3; i++) {
        table_begin_append(t, 0);
        table_blank(t);
        field_assign_str(field_by_number(t, 1), names[i]);
        field_put_long(field_by_number(t, 2), 20 + 10 * i);
        memo_assign(field_by_number(t, 3), "a note", 6);
        table_append(t);
    }
    table_close(t);
    engine_set_error(&s, 0);
    settings_release(&s);
}

void restore_home()
{
    for (const SavedFile& f : home_files) {
        fuzz::put_file(f.path, reinterpret_cast<const uint8_t*>(f.bytes.data()), f.bytes.size(), false);
    }
    // Files a request created (CREATE, NEW_ALIAS) go again.
    for (const char* extra : {"etc/vexa.conf.OLD"})
        unlink(extra);
}

void log_in()
{
    free_config_lists();
    server_config = ConfigSettings{};
    server_config.flush_count = 1;
    server_config.empty_tts = 1;
    log_level = 0;
    limits = CapacityLimits{41, 21, 21, 300};
    internal_login = 0;
    logged_in = 0;
    conn.image = ConnectionSlot{};
    conn.slot = 0;
    conn.sock = -1;
    conn.tts_depth = 0;
    conn.tts_fd = -1;
    std::snprintf(conn.image.user, sizeof conn.image.user, "%s", "fuzz");
    std::snprintf(conn.image.host, sizeof conn.image.host, "%s", "localhost");
    conn.image.peer.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &conn.image.peer.sin_addr);
    const ConfigLogin login = connection_login();
    const ConfigHooks hooks{nullptr, nullptr};
    (void)read_config(1, &login, &hooks);
    logged_in = 1;
}

void setup()
{
    const std::string& home = fuzz::scratch_dir();
    for (const char* d : {"/etc", "/log", "/data", "/tts"})
        mkdir((home + d).c_str(), 0700);
    if (chdir(home.c_str()) != 0)
        std::abort();
    open_server_log();
    make_table("data/people.dbf");
    make_table("data/other.dbf");
    fuzz::put_file("etc/vexa.conf", reinterpret_cast<const uint8_t*>(kConf), std::strlen(kConf), false);
    for (const char* f : {"etc/vexa.conf", "data/people.dbf", "data/people.cdx", "data/people.fpt",
                          "data/other.dbf", "data/other.cdx", "data/other.fpt"})
        home_files.push_back({f, slurp(f)});
    log_in();
    if (init_session() != 0)
        std::abort();
}

// The requests that end the connection or the server are not sent.
bool ends_the_process(int32_t command)
{
    return command == CMD_DISCONNECT || command == CMD_SHUTDOWN;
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
