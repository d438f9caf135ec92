// Basic authentication against etc/admpw ("user:crypt hash" lines).
#pragma once

#include <string>
#include <string_view>

struct AdminState;
struct Request;

// Standard Base64 (padding optional); false on a character outside the alphabet.
bool base64_decode(std::string_view text, std::string& out);
// Whether `password` matches the crypt hash `stored` (any method the system's crypt
// knows: yescrypt, SHA-512, MD5, DES ...). An empty or unusable hash never matches.
bool password_matches(const std::string& password, const std::string& stored);
// Checks the request's Authorization header against `admpw_path`; sets r.user to the
// name given (also on failure, for the access line when known).
bool check_credentials(const std::string& admpw_path, const std::string* authorization,
                       std::string& user);
// The request's check against etc/admpw under the home directory. A failure with
// credentials is logged and answered only after a delay that grows with the failures in a
// row from the same address (forgotten after a quarter of an hour or a success).
bool check_authorization(AdminState& st, Request& r);
// The delay before answering the n-th failed login in a row: 100 ms, doubled each time,
// at most 3.2 s.
int login_failure_delay_ms(int failures);
// How many password hashes have been computed so far: every check computes exactly one,
// for unknown or locked names too (a decoy), so no name can be told by the time taken.
unsigned long password_hash_runs();
