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
// The request's check against etc/admpw under the home directory.
bool check_authorization(AdminState& st, Request& r);
