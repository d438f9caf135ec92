// Login (12), disconnect (528), server shutdown (530), ONOFF (542) and 54.
//
// Who may log in:
// - over a socket with a password (mode 101): the crypt() of the password must reproduce
//   the account's stored hash; locked and disabled accounts never match. Mode 102 (a hash
//   sent by the client) is refused: a stolen hash must not open the server.
// - over a socket without a password (mode 100 or below): over the UNIX-domain socket when
//   the peer process runs as root or as the claimed user (SO_PEERCRED); over TCP only when
//   a trust_allow pattern of the configuration names the user at that host.
// - in-process and internal logins (console, CGI program, rollforward, scheduled tasks):
//   without a password; attaching the server's IPC objects already required its rights.
// In every case the access lists of the configuration decide last.
#include "util/vexaerr_codes.h"
#include "server/session/login.h"
#include "server/session/event_requests.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "server/config/config.h"
#include "server/session/dispatch.h"
#include "server/base/log.h"
#include "server/base/options.h"
#include "server/packet.h"
#include "server/ipc/shm.h"
#include "server/session/connection.h"
#include "server/session/script_hooks.h"
#include "server/session/transactions.h"
#include "server/base/tts_log.h"

int internal_login;
int logged_in;
ScriptHooks script_hooks;
PasswordLookup password_lookup = system_password_lookup;

namespace {

bool copy_hash(PasswordAccount* out, const char* hash) {
  if (!hash) hash = "";
  if (std::strlen(hash) >= sizeof out->hash) {
    std::strcpy(out->hash, "*");  // cannot be held whole: never matches
    return false;
  }
  std::strcpy(out->hash, hash);
  return true;
}

// Wipes secrets so that they do not linger in the packet buffer or on the stack.
void wipe(void* p, size_t n) { explicit_bzero(p, n); }

bool constant_time_equal(const char* a, const char* b) {
  size_t la = std::strlen(a), lb = std::strlen(b);
  unsigned char diff = la == lb ? 0 : 1;
  for (size_t i = 0; i < la && i < lb; i++) diff |= (unsigned char)(a[i] ^ b[i]);
  return diff == 0;
}

bool socket_is_unix(int s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_UNIX;
}

// The peer process of a UNIX-domain socket runs as root or as `uid`.
bool unix_peer_is(int s, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == uid;
}

// The user name of a login request: Tag unscrambled, at most 15 characters. A name with
// bytes that no account name has (blanks, control characters, ':' or '/') is made
// harmless for the log with '?' and reported as unusable.
bool take_user_name(Request& rq, char out[PKT_TAG_SIZE]) {
  login_scramble_tag(&rq.pkt.h);
  std::memcpy(out, rq.pkt.h.Tag, PKT_TAG_CHARS);
  out[PKT_TAG_CHARS] = '\0';
  bool usable = out[0] != '\0';
  for (char* p = out; *p; p++) {
    unsigned char c = (unsigned char)*p;
    if (c < 0x21 || c > 0x7e || c == ':' || c == '/') {
      *p = '?';
      usable = false;
    }
  }
  return usable;
}

// Checks a mode-101 password. 0 when it matches, else the refusal code.
int32_t check_sent_password(Request& rq, const PacketHeader& request,
                            const PasswordAccount& account) {
  int32_t len = request.PktLen;
  if (len < 0 || len > rq.pkt.capacity) len = 0;
  login_scramble_data(&request, rq.pkt.data, len);
  size_t n = strnlen(rq.pkt.data, (size_t)len);
  if (n == 0 || n > (size_t)MAX_PASSWORD_LENGTH) return ERR_CONNECT;
  if (std::strcmp(account.hash, "x") == 0) {
    log_printf(
        "In order to perform password validation VEXA has to be run with root "
        "privileges\n");
    return ERR_CONNECT;
  }
  std::vector<char> password(rq.pkt.data, rq.pkt.data + n);
  password.push_back('\0');
  int ok = password_matches(password.data(), account.hash);
  wipe(password.data(), password.size());
  return ok ? 0 : ERR_CONNECT;
}

// The password part of a login. 0 to go on, else the refusal code; *need_trust is set for
// a password-less TCP login, which the configuration must trust.
int32_t check_credentials(Request& rq, const PacketHeader& request, const char* user,
                          const PasswordAccount& account, bool* need_trust) {
  int32_t mode = request.Parm2;
  if (mode == LOGIN_PASSWORD_PLAIN) return check_sent_password(rq, request, account);
  if (mode == LOGIN_PASSWORD_CRYPT) {
    log_printf("Login of %s refused: encrypted passwords from clients are not accepted\n", user);
    return ERR_WRONG_PASSWORD;
  }
  if (mode > 100) return ERR_WRONG_PASSWORD;
  if (!rq.reply_switch) {
    // In-process: only a process without a client socket logs in this way.
    return conn.sock > 0 ? ERR_CONNECT : 0;
  }
  if (socket_is_unix(conn.sock)) return unix_peer_is(conn.sock, account.uid) ? 0 : ERR_CONNECT;
  *need_trust = true;
  return 0;
}

int open_transaction_log() {
  if (conn.tts_fd >= 0) close(conn.tts_fd);
  conn.tts_fd = open(TTS_FILE_PATH, O_RDWR | O_CLOEXEC);
  return conn.tts_fd >= 0 ? 0 : -1;
}

void log_login(Request& rq, const char* user, bool accepted) {
  char addr[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &conn.image.peer.sin_addr, addr, sizeof addr);
  log_printf("User %s(%s:%s) %s:%d (pid=%ld) conn=%d %s", user, conn.image.host, addr,
             accepted ? "logged in" : "connection refused", rq.pkt.h.Parm1, (long)getpid(),
             conn.slot, time_text());
  log_flush();
}

// The connection is in: its slot image goes into the shared slot with the own pid.
void complete_login() {
  conn.image.last_activity = (int32_t)time(nullptr);
  conn.image.pid = getpid();
  ConnectionSlot* shared = (shm.slot && conn.slot > 0) ? &shm.slot[conn.slot] : nullptr;
  if (shared && logged_in) {
    // A second login on the same connection keeps what the connection holds: its open
    // tables, event registrations and options.
    std::memcpy(conn.image.open_mode, shared->open_mode, sizeof conn.image.open_mode);
    std::memcpy(conn.image.events, shared->events, sizeof conn.image.events);
    conn.image.options = shared->options;
  }
  if (shared) std::memcpy(shared, &conn.image, sizeof conn.image);
  apply_login_settings();
  logged_in = 1;
}

// The login pass's verdict as the reply header: cleared, Command and Parm1.
void put_verdict(Request& rq, const ConfigVerdict& verdict) {
  std::memset(&rq.pkt.h, 0, sizeof rq.pkt.h);
  rq.pkt.h.Command = verdict.command;
  rq.pkt.h.Parm1 = verdict.code;
}

int internal_login_request(Request& rq) {
  put_verdict(rq, login_config_pass(10));
  if (rq.pkt.h.Command != 0) return 1;
  if (open_transaction_log() != 0) {
    set_error_reply(rq.pkt.h, ERR_TTS_DISABLED);
    return 1;
  }
  if (!conn.image.user[0]) {
    std::snprintf(conn.image.user, sizeof conn.image.user, "%s", "SuperUser");
    std::snprintf(conn.image.host, sizeof conn.image.host, "%s", "localhost");
  }
  conn.session_uid = getuid();
  conn.session_gid = getgid();
  complete_login();
  return 1;
}

}  // namespace

ConfigLogin connection_login() {
  return ConfigLogin{{conn.image.user, conn.image.host, conn.image.peer.sin_addr.s_addr},
                     internal_login != 0,
                     conn.slot};
}

ConfigVerdict login_config_pass(int mode) {
  if (!script_hooks.start || !script_hooks.start()) {
    log_printf("ERROR: Cannot initialize S-Lang subsystem,fatal error.Connection %d aborted.\n",
               conn.slot);
    return {REPLY_ERROR, ERR_SLANG_INTERNAL, false};
  }
  const ConfigLogin login = connection_login();
  const ConfigHooks hooks{script_hooks.function, nullptr};
  ConfigVerdict verdict = read_config(mode, &login, &hooks);
  if (verdict.complete && mode >= 2 && script_hooks.load_rules) {
    if (int32_t code = script_hooks.load_rules()) {
      verdict.command = REPLY_ERROR;
      verdict.code = code;
    }
  }
  return verdict;
}

int system_password_lookup(const char* user, int use_shadow, PasswordAccount* out) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? (size_t)size : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(user, &pw, buf.data(), buf.size(), &found) != 0 || !found) return 0;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  copy_hash(out, pw.pw_passwd);
  if (use_shadow) {
    std::vector<char> sbuf(16384);
    spwd sp{};
    spwd* sfound = nullptr;
    if (getspnam_r(user, &sp, sbuf.data(), sbuf.size(), &sfound) == 0 && sfound && sp.sp_pwdp)
      copy_hash(out, sp.sp_pwdp);
    wipe(sbuf.data(), sbuf.size());
  }
  wipe(buf.data(), buf.size());
  return 1;
}

int password_matches(const char* password, const char* hash) {
  if (!password || !hash || !*hash || hash[0] == '!' || hash[0] == '*') return 0;
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_r(password, hash, data.get());
  int ok = result && result[0] != '*' && constant_time_equal(result, hash);
  wipe(data.get(), sizeof *data);
  return ok;
}

int login_request(Request& rq) {
  conn.image.client_socket = rq.pkt.h.Parm1;
  if (internal_login) return internal_login_request(rq);

  PacketHeader request = rq.pkt.h;
  char user[PKT_TAG_SIZE];
  bool usable = take_user_name(rq, user);
  std::memcpy(conn.image.user, user, sizeof user);

  PasswordAccount account{};
  bool have_account = usable && password_lookup(user, server_config.shadow, &account);
  bool need_trust = false;
  int32_t refusal =
      have_account ? check_credentials(rq, request, user, account, &need_trust) : ERR_UNKNOWN_USER;
  if (rq.pkt.data && request.PktLen > 0 && request.PktLen <= rq.pkt.capacity)
    wipe(rq.pkt.data, (size_t)request.PktLen);
  wipe(account.hash, sizeof account.hash);

  if (refusal == 0) {
    put_verdict(rq, login_config_pass(10));
    if (rq.pkt.h.Command == 0 && need_trust && !server_config.trusted)
      refusal = ERR_CONNECT;
    else if (rq.pkt.h.Command != 0)
      refusal = rq.pkt.h.Parm1 < 0 ? rq.pkt.h.Parm1 : ERR_CONNECT;
  }
  if (refusal == 0 && open_transaction_log() != 0) refusal = ERR_TTS_DISABLED;

  rq.pkt.h = request;
  rq.pkt.h.PktLen = 0;
  if (refusal == 0) {
    rq.pkt.h.Command = CMD_LOGIN;
    rq.pkt.h.Parm1 = 0;
    header_set_tag(&rq.pkt.h, user);
  } else {
    set_error_reply(rq.pkt.h, refusal);
  }
  log_login(rq, user, refusal == 0);
  if (refusal == 0) {
    conn.session_uid = rq.reply_switch ? account.uid : getuid();
    conn.session_gid = rq.reply_switch ? account.gid : getgid();
  }

  // The slot shows the connection as logged in before the client hears so.
  if (refusal == 0) complete_login();
  if (rq.reply_switch) {
    writePkt(conn.sock, rq.pkt);
    if (refusal != 0) close_connection(0);
  }
  return 1;
}

int disconnect_request(Request&) {
  forget_replica_marker();
  while (conn.tts_depth > 0) {
    commit_level_at_disconnect();
    conn.tts_depth--;
  }
  close_connection(CMD_DISCONNECT);
}

int shutdown_request(Request& rq) {
  bool allowed = conn.session_uid == geteuid() ||
                 (server_config.group_allow == 1 && conn.session_gid == getegid());
  log_printf("Attempt to shutdown server userid=%d %s", rq.pkt.h.Parm1, time_text());
  log_flush();
  if (allowed && shm.info && shm.info->pid > 0) {
    kill(shm.info->pid, SIGTERM);
    return 0;
  }
  set_error_reply(rq.pkt.h, ERR_NOT_PRIVILEGED);
  rq.pkt.h.PktLen = 0;
  if (rq.reply_switch) {
    writePkt(conn.sock, rq.pkt);
    return 1;
  }
  return 0;
}

int onoff_request(Request& rq) {
  ConnectionSlot* slot = (shm.slot && conn.slot > 0) ? &shm.slot[conn.slot] : &conn.image;
  if (rq.pkt.h.Parm2)
    slot->options |= rq.pkt.h.Parm1;
  else
    slot->options &= ~rq.pkt.h.Parm1;
  LOGGER(rq, 4, rq.pkt.h.Parm1, rq.pkt.h.Parm2, nullptr);
  return 1;
}

int noop_request(Request&) { return 0; }
