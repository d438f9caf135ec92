// Access-list patterns of the configuration file.
//
// A pattern names a user, a user at a host, or any user at a host:
//   "joe"             the user joe from anywhere
//   "joe@db.example"  joe, from an address that db.example resolves to
//   "@*.example"      any user from a host whose name matches the shell pattern *.example
// A host part starting with '*' is a shell wildcard matched (fnmatch) against the peer's
// host name ("localhost" for UNIX-socket and in-process peers, else its reverse-DNS
// name); any other host part is resolved and compared with the peer's IPv4 address.
// The user part is compared exactly: "*" names a user called "*".
#pragma once

#include <cstdint>
#include <string>

// The party that an access list judges.
struct AccessPeer {
  const char* user;  // login name
  const char* host;  // host name of the peer
  uint32_t addr;     // IPv4 address of the peer in network order; 0 for local peers
};

// 1 when `pattern` admits `peer`, else 0. Blanks around the pattern are ignored.
int match_access_peer(const char* pattern, const AccessPeer* peer);

// ---- access keys of the login pass ---------------------------------------------------------
// access_allow, create_allow, exchange_allow, drop_allow, trust_allow: "key = pattern, ...";
// read_only, read_only_except, open_deny, open_deny_except, call_deny, call_deny_except:
// "key = name, pattern, ...". Patterns are tried in order; the first match ends the line.
// trust_allow admits a password-less login over TCP for the users and hosts it names.

bool is_access_key(const std::string& key);
// Why an access line cannot be used (a name that does not fit, a restriction without
// patterns), or null when it is fine.
const char* access_line_problem(const std::string& key, const std::string& line);
// Starts a login pass: forgets the removals of an earlier pass.
void begin_access_pass();
// Applies one access line to the login's verdict, permissions and lists.
struct ConfigLogin;
struct ConfigVerdict;
void apply_access_line(const std::string& key, const std::string& line, const ConfigLogin& login,
                       ConfigVerdict* verdict);
// Ends a login pass: removes the aliases and procedures that the lines denied, wherever
// those lines stood relative to the alias and procedure lines.
void end_access_pass();
