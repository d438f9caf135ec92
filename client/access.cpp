// Access-list entries ("user", "user@host", "@host", "@*.domain") matched against a
// caller, and the client's date texts (day names and pictures).
#include <arpa/inet.h>
#include <fnmatch.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/vexa.h"
#include "util/date.h"
#include "util/words.h"

namespace {

struct EntryParts {
  std::string user;  // at most 49 characters
  std::string host;  // at most 99 characters
};

std::string nth_word(const std::string& text, int n, size_t limit) {
  std::string out(limit + 1, '\0');
  getword_n(n, text.c_str(), "@", out.data(), out.size());
  out.resize(std::strlen(out.c_str()));
  return out;
}

EntryParts split_entry(const char* entry) {
  std::string text(entry);
  trim(text.data());
  text.resize(std::strlen(text.c_str()));
  EntryParts parts;
  if (text.find('@') == std::string::npos) {
    parts.user = text.substr(0, 49);
  } else if (text[0] == '@') {
    parts.host = nth_word(text, 1, 99);
  } else {
    parts.user = nth_word(text, 1, 49);
    parts.host = nth_word(text, 2, 99);
  }
  return parts;
}

// The IPv4 addresses of a dotted address text (itself) or of a host name.
std::vector<in_addr_t> addresses_of(const std::string& host) {
  std::vector<in_addr_t> out;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    out.push_back(a.s_addr);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* p = found; p; p = p->ai_next)
    out.push_back(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return out;
}

}  // namespace

extern "C" {

int CheckAccess(const char* entry, const char* user, const char* host_name, const char* address) {
  if (!entry) return 0;
  EntryParts parts = split_entry(entry);
  if (parts.user.empty() && parts.host.empty()) return 0;
  if (!parts.user.empty() && (!user || parts.user != user)) return 0;
  if (parts.host.empty()) return 1;
  if (parts.host[0] == '*')
    return (host_name && fnmatch(parts.host.c_str(), host_name, 0) == 0) ? 1 : 0;
  // The peer is its dotted address when it has one, else the first address of its name.
  in_addr dotted{};
  std::vector<in_addr_t> peer;
  if (address && inet_pton(AF_INET, address, &dotted) == 1)
    peer.push_back(dotted.s_addr);
  else if (host_name && *host_name)
    peer = addresses_of(host_name);
  if (peer.empty()) return 0;
  for (in_addr_t a : addresses_of(parts.host))
    if (a == peer.front()) return 1;
  return 0;
}

const char* vexacdow(const char* date) {
  if (!date || std::strlen(date) < 8) return "";
  return date_cdow(date);
}

char* vexadate_format(const char* date, char* result, const char* picture) {
  if (!result) return nullptr;
  if (!picture || !date) {
    *result = '\0';
    return result;
  }
  std::string upper(picture);
  std::string raw(date, strnlen(date, 8));
  raw.resize(8, ' ');
  date_format(raw.c_str(), result, upper.data());
  return result;
}

}  // extern "C"
