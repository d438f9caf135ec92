// The administration server's HTTP reader: the input is what a browser sends on one
// connection (request line, header lines, form data). It is served as vexaadmin serves a
// connection, over a socket pair whose far end reads the answer, in a scratch home with the
// page resources, a password file for the user "fuzz" (password "fuzz") and a small
// configuration. Commands that change the server's state need a request from the server's
// own site, which a socket pair never is: nothing is started or stopped.
#include <crypt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "admin/admin.h"
#include "admin/http.h"
#include "admin/params.h"
#include "admin/resources.h"
#include "fuzz/fuzz_common.h"

namespace {

// Larger inputs are cut: the whole request must fit the socket's buffer before it is read.
constexpr size_t max_input = 60000;

const char* kConf = "alias = people data/people.dbf\n"
                    "access_allow = fuzz\n"
                    "log_level = 1\n"
                    "after_update in people call p.sl {\n"
                    "NAME != \"\"\n"
                    "}\n";

AdminState state;

void write_text(const std::string& path, const std::string& text)
{
    fuzz::put_file(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
}

void setup()
{
    const std::string home = fuzz::scratch_dir() + "/admin";
    for (const char* d : {"", "/etc", "/log", "/data"})
        mkdir((home + d).c_str(), 0700);
    if (chdir(home.c_str()) != 0)
        std::abort();
    std::ifstream res(VEXA_ADMIN_RES, std::ios::binary);
    std::stringstream pages;
    pages << res.rdbuf();
    write_text("etc/admin.res", pages.str());
    const char* hash = crypt("fuzz", "$1$fuzzsalt$");
    if (hash == nullptr || hash[0] == '*')
        std::abort();
    write_text("etc/admpw", std::string("fuzz:") + hash + "\n");
    write_text("etc/vexa.conf", kConf);
    state.opt.home = home;
    state.opt.line_timeout = 1;
    state.log = std::fopen("log/vexa-admin.log", "a");
    if (state.log == nullptr || !load_resources(state))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    if (size > max_input)
        size = max_input;
    // Every request starts from the same configuration.
    write_text("etc/vexa.conf", kConf);
    state.params = ParamList{};
    (void)load_params(state.params, "etc/vexa.conf");

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        std::abort();
    int buffer = static_cast<int>(max_input) * 2;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t w = write(fds[1], data + done, size - done);
        if (w <= 0)
            std::abort();
        done += static_cast<size_t>(w);
    }
    shutdown(fds[1], SHUT_WR);
    // The answer is read (and dropped) while it is written, so a long page never blocks.
    std::thread reader([fd = fds[1]] {
        char sink[8192];
        while (read(fd, sink, sizeof sink) > 0) {
        }
    });
    state.conn_fd = -1;
    serve_connection(state, fds[0]);
    shutdown(fds[0], SHUT_RDWR);
    reader.join();
    close(fds[0]);
    close(fds[1]);

    // The log grows with every request: start it afresh now and then.
    static unsigned runs = 0;
    if (++runs % 1000 == 0) {
        std::fclose(state.log);
        state.log = std::fopen("log/vexa-admin.log", "w");
        if (state.log == nullptr)
            std::abort();
    }
    return 0;
}
