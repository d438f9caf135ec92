// Matching one access-list pattern against a connection's user and peer.
#include "server/config/access.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/config_keys.h"
#include "server/config/config.h"
#include "server/packet.h"
#include "util/memory.h"

namespace {

// Strips spaces and tabs from the front, and also CR and LF from the back, so " bob@* \r\n"
// becomes "bob@*".
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// True when `host` resolves to an IPv4 address equal to `addr` (network order).
bool host_has_address(const std::string& host, uint32_t addr) {
  // Only IPv4 answers are compared, and a name that fails to resolve never matches.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool match = false;
  for (addrinfo* a = found; a && !match; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    match = sin->sin_addr.s_addr == addr;
  }
  freeaddrinfo(found);
  return match;
}

// The caller passes a non-empty host part. Only a part that begins with '*' is treated as a glob
// on the peer's host name: "*.lan" is matched with fnmatch, but "db*.lan" is looked up as a name.
bool host_matches(const std::string& host_part, const AccessPeer* peer) {
  const char* peer_host = peer->host ? peer->host : "";
  if (host_part[0] == '*') return fnmatch(host_part.c_str(), peer_host, 0) == 0;
  // Local peers (UNIX socket, in-process) have no address; they are known by the host
  // name the server gave them.
  if (peer->addr == 0) return strcasecmp(host_part.c_str(), peer_host) == 0;
  return host_has_address(host_part, peer->addr);
}

}  // namespace

// A pattern is "user", "user@host" or "@host", split at the first '@'. The user is compared
// exactly, and an empty side matches anyone. So "bob@" admits bob from any host, and a bare "@"
// admits nobody.
int match_access_peer(const char* pattern, const AccessPeer* peer) {
  if (!pattern || !peer) return 0;
  std::string_view p = trim_blanks(pattern);
  std::string user_part, host_part;
  size_t at = p.find('@');
  if (at == std::string_view::npos) {
    user_part = std::string(p);
  } else {
    user_part = std::string(p.substr(0, at));
    host_part = std::string(p.substr(at + 1));
  }
  if (user_part.empty() && host_part.empty()) return 0;
  if (!user_part.empty() && user_part != (peer->user ? peer->user : "")) return 0;
  if (host_part.empty()) return 1;
  return host_matches(host_part, peer) ? 1 : 0;
}

// ---- access keys ---------------------------------------------------------------------------

namespace {

using AccessKey = ConfigAccess;

// The row of an access key, or null.
const ConfigKey* access_key(const std::string& key) {
  const ConfigKey* k = config_key(key);
  return k && k->pass == ConfigPass::kAccess ? k : nullptr;
}

// Relies on the enum's order: every key at or after kReadOnly names an alias or procedure in word
// 2, with its patterns after it.
bool names_an_entry(AccessKey k) { return k >= AccessKey::kReadOnly; }

// Names removed from the connection's lists when the pass ends.
std::vector<std::string> hidden_aliases;
std::vector<std::string> hidden_procedures;

constexpr const char* kValueDelimiters = "=,";

// True when one of the patterns from word `first` on admits the peer.
bool patterns_match(const std::string& line, int first, const AccessPeer& peer) {
  int words = config_word_count(line, kValueDelimiters);
  for (int n = first; n <= words; n++) {
    std::string pattern = config_word(line, n, kValueDelimiters);
    if (match_access_peer(pattern.c_str(), &peer)) return true;
  }
  return false;
}

// Grants are only ever set here, never cleared, so a later line whose patterns do not match does
// not take back what an earlier line granted.
void allow(AccessKey k, ConfigVerdict* verdict) {
  switch (k) {
    case AccessKey::kAccess:
      verdict->command = 0;
      break;
    case AccessKey::kCreate:
      server_config.create_allow = 1;
      break;
    case AccessKey::kExchange:
      server_config.exchange_allow = 1;
      break;
    case AccessKey::kDrop:
      server_config.drop_allow = 1;
      break;
    case AccessKey::kTrust:
      server_config.trusted = 1;
      break;
    default:
      break;
  }
}

// The read-only and open-deny forms mark the entry that add_alias returns, and do nothing when it
// returns null. The other restricting forms only collect the name, and it is removed at
// end_access_pass.
void restrict_entry(AccessKey k, const std::string& name) {
  switch (k) {
    case AccessKey::kReadOnly:
    case AccessKey::kReadOnlyExcept:
      if (AliasEntry* e = add_alias(name.c_str())) e->marks |= ALIAS_READ_ONLY;
      break;
    case AccessKey::kOpenDeny:
      if (AliasEntry* e = add_alias(name.c_str())) e->marks |= ALIAS_OPEN_DENIED;
      break;
    case AccessKey::kOpenDenyExcept:
      hidden_aliases.push_back(name);
      break;
    case AccessKey::kCallDeny:
    case AccessKey::kCallDenyExcept:
      hidden_procedures.push_back(name);
      break;
    default:
      break;
  }
}

bool is_except_form(AccessKey k) {
  return k == AccessKey::kReadOnlyExcept || k == AccessKey::kOpenDenyExcept ||
         k == AccessKey::kCallDenyExcept;
}

// The next node is taken before the current one is removed and freed, so the walk never reads
// freed memory.
template <typename Entry>
void remove_named(ListHead* list, const std::vector<std::string>& names) {
  void* p = list_first(list);
  while (p) {
    void* next = list_next(list, p);
    auto* e = static_cast<Entry*>(p);
    if (std::find(names.begin(), names.end(), e->name) != names.end()) {
      list_remove(list, p);
      vexaFree(p);
    }
    p = next;
  }
}

}  // namespace

bool is_access_key(const std::string& key) { return access_key(key) != nullptr; }

const char* access_line_problem(const std::string& key, const std::string& line) {
  const ConfigKey* k = access_key(key);
  if (!k || !names_an_entry(k->access)) return nullptr;
  // A key that names an entry needs the key, the name and at least one pattern, so at least three
  // words.
  if (config_word_count(line, kValueDelimiters) < 3) return "Access line without patterns";
  if (!config_name_ok(config_word(line, 2, kValueDelimiters).c_str()))
    return "Bad name in access line";
  return nullptr;
}

void begin_access_pass() {
  hidden_aliases.clear();
  hidden_procedures.clear();
}

void apply_access_line(const std::string& key, const std::string& line, const ConfigLogin& login,
                       ConfigVerdict* verdict) {
  const ConfigKey* k = access_key(key);
  if (!k) return;
  // For internal logins, keys that name an entry are skipped, and kTrust is skipped too.
  if (login.internal) {
    // The server's own processes are admitted by the IPC permissions; the lists do not
    // apply to them and grant them nothing.
    if (!names_an_entry(k->access) && k->access != AccessKey::kTrust) verdict->command = 0;
    return;
  }
  if (!names_an_entry(k->access)) {
    if (patterns_match(line, 2, login.peer)) allow(k->access, verdict);
    return;
  }
  std::string name = config_word(line, 2, kValueDelimiters);
  // The plain form restricts when a pattern admits the peer, and the except form when none does.
  // For example, read_only_except=sales,bob@* with the peer alice matches no pattern, false
  // differs from true, and sales becomes read-only.
  if (patterns_match(line, 3, login.peer) != is_except_form(k->access))
    restrict_entry(k->access, name);
}

// Runs after every line of the pass, so an except-form name is removed only once all lines have
// been applied.
void end_access_pass() {
  remove_named<AliasEntry>(&alias_list, hidden_aliases);
  remove_named<ProcedureEntry>(&procedure_list, hidden_procedures);
  hidden_aliases.clear();
  hidden_procedures.clear();
}
