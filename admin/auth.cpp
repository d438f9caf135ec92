// Basic authentication: the Authorization header, Base64 and crypt hashes of etc/admpw.
#include "admin/auth.h"

#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "admin/admin.h"
#include "admin/http.h"

namespace {

constexpr size_t CREDENTIALS_MAX = 512;  // decoded "user:password"
constexpr size_t ADMPW_LINE_MAX = 299;
// Checked in place of a name that has no usable hash when the file has none to borrow: the
// answer then costs what a known name's costs.
constexpr const char* DECOY_HASH =
    "$6$n0b0dyH3r3$TLDHnfanf2rcKoa6Sx62EBzlZsajVN82R0nmpjf.JS98Mrj0riXsAPbGqFS9TyVyVex."
    "sPIfY7vVgsg2.Bzke.";
constexpr int FAILURE_DELAY_FIRST_MS = 100;  // doubled with every failure in a row
constexpr int FAILURE_DELAY_MAX_MS = 3200;
constexpr time_t FAILURE_MEMORY_SECONDS = 900;  // failures older than this are forgotten
constexpr size_t FAILURE_ADDRESSES_MAX = 4096;

unsigned long hash_runs = 0;

bool usable_hash(const std::string& stored) {
  return !stored.empty() && stored[0] != '*' && stored[0] != '!';
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string trimmed(const char* s) {
  std::string t = s;
  size_t a = t.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = t.find_last_not_of(" \t\r\n");
  return t.substr(a, b - a + 1);
}

// Compares without stopping at the first difference.
bool same_text(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  unsigned char diff = la != lb;
  for (size_t i = 0; i < la && i < lb; i++) diff |= (unsigned char)(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool base64_decode(std::string_view text, std::string& out) {
  out.clear();
  unsigned bits = 0;
  int nbits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = b64_value(c);
    if (v < 0) return false;
    bits = (bits << 6) | (unsigned)v;
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back((char)((bits >> nbits) & 0xFF));
    }
  }
  return true;
}

bool password_matches(const std::string& password, const std::string& stored) {
  if (!usable_hash(stored)) return false;
  hash_runs++;
  auto data = std::make_unique<crypt_data>();
  memset(data.get(), 0, sizeof *data);
  const char* hash = crypt_r(password.c_str(), stored.c_str(), data.get());
  if (!hash || hash[0] == '*') return false;
  return same_text(hash, stored.c_str());
}

bool check_credentials(const std::string& admpw_path, const std::string* authorization,
                       std::string& user) {
  user.clear();
  if (!authorization) return false;
  // "Basic <base64>": the second blank-separated word.
  const std::string& v = *authorization;
  size_t a = v.find_first_not_of(' ');
  if (a == std::string::npos) return false;
  size_t sp = v.find(' ', a);
  if (sp == std::string::npos) return false;
  size_t b = v.find_first_not_of(' ', sp);
  if (b == std::string::npos) return false;
  size_t e = v.find(' ', b);
  std::string_view word =
      std::string_view(v).substr(b, e == std::string::npos ? std::string::npos : e - b);
  if (word.size() > CREDENTIALS_MAX * 4 / 3 + 4) return false;
  std::string decoded;
  if (!base64_decode(word, decoded)) return false;
  // The user ends at the first ':'; the password is everything after it.
  size_t colon = decoded.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string name = decoded.substr(0, colon);
  std::string password = decoded.substr(colon + 1);
  if (name.find('\0') != std::string::npos || password.find('\0') != std::string::npos)
    return false;
  user = name;
  for (char& c : user)
    if ((unsigned char)c < 32 || c == ' ' || c == '"') c = '?';  // kept for the log
  FILE* f = fopen(admpw_path.c_str(), "re");
  if (!f) return false;
  char line[ADMPW_LINE_MAX + 2];
  bool found = false;
  std::string hash, decoy;  // the name's hash; the first usable one of the file
  while (!found && fgets(line, sizeof line, f)) {
    bool whole = strchr(line, '\n') != nullptr || feof(f);
    if (!whole) {  // an over-long line is skipped whole
      int ch;
      while ((ch = fgetc(f)) != EOF && ch != '\n') {
      }
      continue;
    }
    std::string t = trimmed(line);
    if (t.empty() || t[0] == '#') continue;
    size_t c1 = t.find(':');
    std::string stored;
    if (c1 != std::string::npos) {
      size_t c2 = t.find(':', c1 + 1);
      stored = t.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    }
    if (decoy.empty() && usable_hash(stored)) decoy = stored;
    if (t.substr(0, c1) != name) continue;
    found = true;
    hash = stored;
  }
  fclose(f);
  // An unknown name, or one whose account is locked, costs one hash like any other.
  if (usable_hash(hash)) return password_matches(password, hash);
  password_matches(password, decoy.empty() ? DECOY_HASH : decoy);
  return false;
}

unsigned long password_hash_runs() { return hash_runs; }

int login_failure_delay_ms(int failures) {
  if (failures <= 0) return 0;
  long ms = FAILURE_DELAY_FIRST_MS;
  for (int i = 1; i < failures && ms < FAILURE_DELAY_MAX_MS; i++) ms *= 2;
  return (int)std::min<long>(ms, FAILURE_DELAY_MAX_MS);
}

bool check_authorization(AdminState& st, Request& r) {
  const std::string* authorization = find_header(r, "Authorization");
  bool ok = check_credentials(st.opt.home + "/etc/admpw", authorization, r.user);
  std::map<std::string, LoginFailures>& failures = st.login_failures;
  const std::string& from = r.address;
  time_t now = time(nullptr);
  if (ok) {
    failures.erase(from);
    return true;
  }
  std::string name = r.user;
  r.user.clear();                    // a refused name is not logged as the user
  if (!authorization) return false;  // a browser's first request, before it asks for a password
  // Failed logins from one address are answered later and later.
  for (auto it = failures.begin(); it != failures.end();)
    it = now - it->second.last > FAILURE_MEMORY_SECONDS ? failures.erase(it) : std::next(it);
  if (failures.size() >= FAILURE_ADDRESSES_MAX && !failures.count(from)) {
    auto oldest = failures.begin();
    for (auto it = failures.begin(); it != failures.end(); ++it)
      if (it->second.last < oldest->second.last) oldest = it;
    failures.erase(oldest);
  }
  LoginFailures& f = failures[from];
  f.count++;
  f.last = now;
  int delay = st.opt.delay_failed_logins ? login_failure_delay_ms(f.count) : 0;
  admin_log(st, "Failed login of user %s from %s (%d in a row), answered after %d ms\n",
            name.empty() ? "-" : name.c_str(), from.empty() ? "-" : from.c_str(), f.count, delay);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return false;
}
