// Login, disconnect and server-control requests: 12 login, 528 disconnect, 530 server
// shutdown, 542 ONOFF and 54 (no operation).
//
// The login is the only door into the server: until it succeeds a connection is served
// nothing but the login and the disconnect. Passwords are checked with crypt against the
// password (or shadow) database and never logged or kept.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct Request;

// Process-wide internal-login mark: set in the server's own task processes (rollforward,
// scheduled tasks), whose logins the IPC permissions gate; the master clears it.
extern int internal_login;
// Set once this process's connection has logged in.
extern int logged_in;

// A user account as the password check needs it.
struct PasswordAccount {
  uid_t uid;
  gid_t gid;
  char hash[512];  // the stored crypt() hash ("x" when it lives in the unread shadow file)
};

// Looks a user up: 1 with `out` filled, 0 when there is no such user. With use_shadow the
// shadow entry's hash replaces the account's when it can be read.
typedef int (*PasswordLookup)(const char* user, int use_shadow, PasswordAccount* out);
// The lookup the login uses (the system databases; tests put their own in its place).
extern PasswordLookup password_lookup;
int system_password_lookup(const char* user, int use_shadow, PasswordAccount* out);

// 1 when crypt(password, hash) reproduces hash. A locked or disabled account ("!" or "*"
// hash, an empty hash) and every crypt failure never match.
int password_matches(const char* password, const char* hash);

// Longest password accepted (characters); longer ones are refused.
constexpr int32_t MAX_PASSWORD_LENGTH = 256;

// The login pass of the connection (its user, host and address, internal_login): starts
// the interpreter, reads etc/vexa.conf and, from mode 2 on, compiles the rules. The
// verdict is returned (ConfigVerdict in server/config/config.h).
struct ConfigVerdict;
ConfigVerdict login_config_pass(int mode);
// The connection as the access lines judge it (pointers into its slot image).
struct ConfigLogin;
ConfigLogin connection_login();

// The handlers (dispatch results as in server/dispatch.h).
int login_request(Request& rq);       // 12
int disconnect_request(Request& rq);  // 528
int shutdown_request(Request& rq);    // 530
int onoff_request(Request& rq);       // 542
int noop_request(Request& rq);        // 54
