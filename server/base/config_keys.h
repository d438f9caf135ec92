// The keys of etc/vexa.conf: one row per key with the pass that reads it, the kind of its
// value, the numbers it may hold, the value the server uses when the file does not give
// it, and what it means. The configuration reader, the settings' starting values and the
// administration server's catalogue all take the keys from here; a new key is one row
// here, its branch in the reader (server/config/config.cpp), its line in
// server/config/config.md and, when the administration server edits it, a catalogue row
// (admin/catalogue.cpp) and a description in admin/admin.res.
#pragma once

#include <cstdint>
#include <string_view>

enum class ConfigPass : uint8_t {
  kServer,  // read once by the master at start
  kLogin,   // read by every connection while it logs in
  kBoth,    // read by both passes
  kRule,    // a rule, compiled after an admitted login (may continue over several lines)
  kAccess,  // an access list, judged in the login pass
};

enum class ConfigKind : uint8_t {
  kSwitch,  // a number at "=": 0 or 1
  kNumber,  // a number at "=" in [min, max]
  kFlag,    // on when the line is there, whatever follows
  kText,    // words of its own syntax
  kRule,    // "in table condition" or "in table call procedure condition"
  kList,    // "[name,] pattern, ..."
};

// What an access key does for a login it matches.
enum class ConfigAccess : uint8_t {
  kNone,
  kAccess,
  kCreate,
  kExchange,
  kDrop,
  kTrust,  // grant (access_allow admits the login)
  kReadOnly,
  kReadOnlyExcept,
  kOpenDeny,
  kOpenDenyExcept,
  kCallDeny,
  kCallDenyExcept,
};

constexpr int32_t CONFIG_ANY = INT32_MAX;

struct ConfigKey {
  const char* name;
  ConfigPass pass;
  ConfigKind kind;
  int32_t min, max;       // the numbers a switch or number may hold
  int32_t default_value;  // the server's value when the file does not set it (numbers)
  ConfigAccess access;    // access keys: what a match does
  const char* meaning;
};

inline constexpr ConfigKey CONFIG_KEYS[] = {
    {"log_new", ConfigPass::kServer, ConfigKind::kSwitch, 0, 1, 0, ConfigAccess::kNone,
     "Empty the log file on startup"},
    {"shadow", ConfigPass::kServer, ConfigKind::kSwitch, 0, 1, 0, ConfigAccess::kNone,
     "Use shadow file for verification passwords"},
    {"use_fsync", ConfigPass::kServer, ConfigKind::kSwitch, 0, 1, 0, ConfigAccess::kNone,
     "Use system call fsync for flushing"},
    {"replica_close", ConfigPass::kServer, ConfigKind::kSwitch, 0, 1, 0, ConfigAccess::kNone,
     "Close replication connection after copying"},
    {"replica_server", ConfigPass::kServer, ConfigKind::kText, 0, 0, 0, ConfigAccess::kNone,
     "Specify replication server"},
    {"group_allow", ConfigPass::kServer, ConfigKind::kSwitch, 0, 1, 0, ConfigAccess::kNone,
     "Allow group members to run monitor"},
    {"login_timeout", ConfigPass::kServer, ConfigKind::kNumber, 1, CONFIG_ANY, 10,
     ConfigAccess::kNone, "Seconds a connection has to complete its login"},
    {"request_timeout", ConfigPass::kServer, ConfigKind::kNumber, 1, CONFIG_ANY, 30,
     ConfigAccess::kNone, "Seconds a begun request has to arrive whole"},
    {"schedule_interval", ConfigPass::kServer, ConfigKind::kNumber, 1, CONFIG_ANY, 3,
     ConfigAccess::kNone, "Interval between schedule checking"},
    {"schedule_task", ConfigPass::kServer, ConfigKind::kText, 0, 0, 0, ConfigAccess::kNone,
     "Schedule task definition"},
    {"log_max_size", ConfigPass::kServer, ConfigKind::kNumber, 64, CONFIG_ANY, 10240,
     ConfigAccess::kNone, "Size in KiB at which the log file is moved aside"},
    {"log_level", ConfigPass::kBoth, ConfigKind::kNumber, 0, CONFIG_ANY, 0, ConfigAccess::kNone,
     "Level of the logging information"},
    {"debug_log", ConfigPass::kLogin, ConfigKind::kFlag, 0, 0, 0, ConfigAccess::kNone,
     "Trace every request"},
    {"optimize", ConfigPass::kLogin, ConfigKind::kSwitch, 0, 1, 0, ConfigAccess::kNone,
     "Use more memory for caching"},
    {"flush_count", ConfigPass::kLogin, ConfigKind::kNumber, 1, CONFIG_ANY, 1, ConfigAccess::kNone,
     "Counter for flushing files contents"},
    {"empty_tts", ConfigPass::kLogin, ConfigKind::kSwitch, 0, 1, 1, ConfigAccess::kNone,
     "Empty the transaction file on startup"},
    {"alias", ConfigPass::kLogin, ConfigKind::kText, 0, 0, 0, ConfigAccess::kNone,
     "Table definition"},
    {"event", ConfigPass::kLogin, ConfigKind::kText, 0, 0, 0, ConfigAccess::kNone,
     "Event name definition"},
    {"procedure", ConfigPass::kLogin, ConfigKind::kText, 0, 0, 0, ConfigAccess::kNone,
     "Stored procedure"},
    {"append_deny", ConfigPass::kRule, ConfigKind::kRule, 0, 0, 0, ConfigAccess::kNone,
     "Rule that denies append"},
    {"update_deny", ConfigPass::kRule, ConfigKind::kRule, 0, 0, 0, ConfigAccess::kNone,
     "Rule that denies update"},
    {"delete_deny", ConfigPass::kRule, ConfigKind::kRule, 0, 0, 0, ConfigAccess::kNone,
     "Rule that denies delete"},
    {"after_append", ConfigPass::kRule, ConfigKind::kRule, 0, 0, 0, ConfigAccess::kNone,
     "Rule that is executed after append"},
    {"after_update", ConfigPass::kRule, ConfigKind::kRule, 0, 0, 0, ConfigAccess::kNone,
     "Rule that is executed after update"},
    {"after_delete", ConfigPass::kRule, ConfigKind::kRule, 0, 0, 0, ConfigAccess::kNone,
     "Rule that is executed after delete"},
    {"access_allow", ConfigPass::kAccess, ConfigKind::kList, 0, 0, 0, ConfigAccess::kAccess,
     "User access list"},
    {"create_allow", ConfigPass::kAccess, ConfigKind::kList, 0, 0, 0, ConfigAccess::kCreate,
     "Who can create tables"},
    {"exchange_allow", ConfigPass::kAccess, ConfigKind::kList, 0, 0, 0, ConfigAccess::kExchange,
     "Who can exchange tables"},
    {"drop_allow", ConfigPass::kAccess, ConfigKind::kList, 0, 0, 0, ConfigAccess::kDrop,
     "Who can drop tables"},
    {"trust_allow", ConfigPass::kAccess, ConfigKind::kList, 0, 0, 0, ConfigAccess::kTrust,
     "Who may log in over TCP without a password"},
    {"read_only", ConfigPass::kAccess, ConfigKind::kList, 0, 0, 0, ConfigAccess::kReadOnly,
     "Who open table in read-only mode"},
    {"read_only_except", ConfigPass::kAccess, ConfigKind::kList, 0, 0, 0,
     ConfigAccess::kReadOnlyExcept, "Who open table in normal mode"},
    {"open_deny", ConfigPass::kAccess, ConfigKind::kList, 0, 0, 0, ConfigAccess::kOpenDeny,
     "Who cannot open table"},
    {"open_deny_except", ConfigPass::kAccess, ConfigKind::kList, 0, 0, 0,
     ConfigAccess::kOpenDenyExcept, "Who can open table"},
    {"call_deny", ConfigPass::kAccess, ConfigKind::kList, 0, 0, 0, ConfigAccess::kCallDeny,
     "Who cannot call procedure"},
    {"call_deny_except", ConfigPass::kAccess, ConfigKind::kList, 0, 0, 0,
     ConfigAccess::kCallDenyExcept, "Who can call procedure"},
};

// The row of `name`, or null for a key the server does not know.
constexpr const ConfigKey* config_key(std::string_view name) {
  for (const ConfigKey& k : CONFIG_KEYS)
    if (name == k.name) return &k;
  return nullptr;
}

// The server's value of a key when the file does not set it (an unknown name does not
// compile where the value is a constant).
constexpr int32_t config_default(std::string_view name) { return config_key(name)->default_value; }
