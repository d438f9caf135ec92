#!/usr/bin/env bash
# The two CGI gateways under lighttpd against a C hello-world CGI in the same run: a hello
# page and a one-record page (a record read from vexad: vexadcgi through the server's IPC
# key, vexacgi over TCP), each script byte-compiled first. Prints each page's rate and its
# ratio to the C CGI's hello page. Skips when lighttpd or curl is missing.
#
#   bench/cgi.sh [BUILD_DIR] [REQUESTS]      (default build-bench/, 400 requests per page)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${VEXA_BENCH_DIR:-$root/build-bench}}
requests=${2:-400}
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
if [ ! -x "$lighttpd" ] || ! command -v python3 >/dev/null; then
  echo "cgi bench: lighttpd or python3 is not installed; skipped"
  exit 0
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXA_SANITIZE=OFF -DVEXA_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target vexadcgi vexacgi vexad vexa_sample_table -j"${VEXA_JOBS:-$(nproc)}" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vexacgibench.XXXXXX")
server_pid=
web_pid=
cleanup() {
  [ -n "$web_pid" ] && kill "$web_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The server: a home with one table.
home=$work/home
mkdir -p "$home"/{etc,data,log,tts} "$work/www/cgi-bin" "$work/scripts"
"$build/examples/vexa_sample_table" "$home/data/people.dbf" >/dev/null
user=$(id -un)
printf 'alias = people data/people.dbf\naccess_allow = %s\ntrust_allow = %s@127.0.0.1\n' "$user" "$user" \
  >"$home/etc/vexa.conf"
port=$(free_port)
key=$(( (RANDOM << 8) + 0x3000000 ))
VEXAHOME=$home VEXALISTEN=127.0.0.1 "$build/server/vexad" -p"$port" -i"$key" -u
for _ in $(seq 100); do [ -s "$home/etc/vexa.pid" ] && break; sleep 0.1; done
server_pid=$(cut -d, -f1 "$home/etc/vexa.pid")

# The pages: the C CGI's hello, each gateway's hello and one record.
cat >"$work/hello.c" <<'EOF'
#include <stdio.h>
int main(void) { fputs("Content-type: text/html\n\nhello\n", stdout); return 0; }
EOF
cc -O2 "$work/hello.c" -o "$work/www/cgi-bin/hello"
cp "$build/cgi/vexadcgi" "$build/cgi/vexacgi" "$work/www/cgi-bin/"
printf 'vexaPuts("hello\\n");\n' >"$work/scripts/hello.sl"
cat >"$work/scripts/record.sl" <<'EOF'
if (vexaConnect("") < 1) { vexaPuts("no server\n"); }
else { vexaGo("people", 1); vexaPuts(strtrim(vexaStr("people", "NAME")) + "\n"); }
EOF
for s in hello record; do
  (cd "$work/scripts" && VEXACGIDIR=$work/scripts "$build/cgi/vexadcgi" "-$s.sl" >/dev/null 2>&1) || true
done

web_port=$(free_port)
cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $web_port
server.modules = ("mod_cgi", "mod_setenv")
server.errorlog = "$work/lighttpd.log"
cgi.assign = ("/hello" => "", "/vexadcgi" => "", "/vexacgi" => "")
setenv.add-environment = ("VEXACGIDIR" => "$work/scripts", "VEXACGILOG" => "$work/vexacgi.log",
  "VEXAKEY" => "$key", "VEXAHOST" => "127.0.0.1", "VEXAPORT" => "$port", "VEXAHOME" => "$home")
EOF
"$lighttpd" -D -f "$work/lighttpd.conf" &
web_pid=$!
for _ in $(seq 100); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $web_port))" 2>/dev/null && break; sleep 0.1; done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$web_port" "$requests" <<'EOF'
import http.client, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
pages = [("C hello CGI", "/cgi-bin/hello", "hello"),
         ("vexadcgi hello", "/cgi-bin/vexadcgi?hello", "hello"),
         ("vexacgi hello", "/cgi-bin/vexacgi?hello", "hello"),
         ("vexadcgi one record", "/cgi-bin/vexadcgi?record", None),
         ("vexacgi one record", "/cgi-bin/vexacgi?record", None)]

def rate(path, expect):
    c = http.client.HTTPConnection("127.0.0.1", port)
    def get():
        c.request("GET", path)
        body = c.getresponse().read().decode("latin-1")
        if expect and expect not in body or "no server" in body or "error" in body.lower():
            raise SystemExit("unexpected page for %s: %r" % (path, body[:200]))
    for _ in range(10):
        get()
    start = time.perf_counter()
    for _ in range(n):
        get()
    return n / (time.perf_counter() - start)

# Interleaved rounds, medians: the pages see the same machine.
rounds = {name: [] for name, _, _ in pages}
for _ in range(3):
    for name, path, expect in pages:
        rounds[name].append(rate(path, expect))
med = {name: sorted(v)[1] for name, v in rounds.items()}
base = med["C hello CGI"]
print("%-22s %10s %8s" % ("page", "pages/s", "ratio"))
for name, _, _ in pages:
    print("%-22s %10.0f %8.2f" % (name, med[name], med[name] / base))
EOF
