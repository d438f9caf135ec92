// The configuration keys that the administration server shows and edits, in page order:
// how each is laid out on its page and in its form. What a key is, the numbers it may
// hold and what it means are the server's (server/base/config_keys.h).
#include <cstring>
#include <string>

#include "admin/params.h"
#include "server/base/config_keys.h"

// key, kind, page, count, columns, separators, titles, format, defaults (a number key's
// default is the server's, taken from its key table by catalogue_defaults)
const AdminParam ADMIN_CATALOGUE[] = {
    {"group_allow", '0', 'a', 0, "", "", "", "%s", ""},
    {"shadow", '0', 'a', 0, "", "", "", "%s", ""},
    {"empty_tts", '0', 'a', 0, "", "", "", "%s", ""},
    {"log_new", '0', 'a', 0, "", "", "", "%s", ""},
    {"log_level", 'n', 'a', 0, "", "", "", "%s", ""},
    {"flush_count", 'd', 'a', 0, "", "", "Number ", "%s", ""},
    {"use_fsync", '0', 'a', 0, "", "", "", "%s", ""},
    {"optimize", '0', 'a', 0, "", "", "", "%s", ""},
    {"schedule_interval", 'd', 'a', 0, "", "", "Minute(s) ", "%s", ""},
    {"replica_close", '0', 'a', 0, "", "", "", "%s", ""},
    {"replica_server", 'i', 'a', 0, "", "", "\"Host,port,interval\" ", "%s", ""},
    {"alias", 'i', 'b', 1, "1", " =", "Table ,Path  ", "%s=%s", ""},
    {"access_allow", 'i', 'c', 0, "", "", "User(s) ", "%s", ""},
    {"open_deny", 'i', 'd', 1, "1", "=,", "Table   ,User(s) ", "%s,%s", ""},
    {"open_deny_except", 'i', 'd', 1, "1", "=,", "Table   ,User(s) ", "%s,%s", ""},
    {"read_only", 'i', 'd', 1, "1", "=,", "Table   ,User(s) ", "%s,%s", ""},
    {"read_only_except", 'i', 'd', 1, "1", "=,", "Table   ,User(s) ", "%s,%s", ""},
    {"create_allow", 'i', 'f', 0, "", "", "User(s) ", "%s", ""},
    {"drop_allow", 'i', 'f', 0, "", "", "User(s) ", "%s", ""},
    {"exchange_allow", 'i', 'f', 0, "", "", "User(s) ", "%s", ""},
    {"append_deny", 'r', 'e', 1, "2", " ", "Table     ,Condition ", "in %s %s", ""},
    {"update_deny", 'r', 'e', 1, "2", " ", "Table     ,Condition ", "in %s %s", ""},
    {"delete_deny", 'r', 'e', 1, "2", " ", "Table     ,Condition ", "in %s %s", ""},
    {"after_append", 'r', 'e', 2, "2,4", " ", "Table     ,Procedure ,Condition ",
     "in %s call %s %s", ""},
    {"after_update", 'r', 'e', 2, "2,4", " ", "Table     ,Procedure ,Condition ",
     "in %s call %s %s", ""},
    {"after_delete", 'r', 'e', 2, "2,4", " ", "Table     ,Procedure ,Condition ",
     "in %s call %s %s", ""},
    {"procedure", 'i', 's', 1, "1", "=,", "Procedure ,Path      ", "%s,%s", ""},
    {"call_deny", 'i', 's', 1, "1", "=,", "Procedure ,User(s)   ", "%s,%s", ""},
    {"call_deny_except", 'i', 's', 1, "1", "=,", "Procedure ,User(s)   ", "%s,%s", ""},
    {"event", 'i', 'm', 0, "", "", "Event name ", "%s", ""},
    {"schedule_task", 'm', 'm', 5, "1,2,3,4,5", "= ",
     "Minute       ,Hour         ,Day of month ,Month        ,Day of week  ,Procedure    ",
     "%s %s %s %s %s %s", "*,*,*,*,*"},
};
// Derived from the array's size, so it follows the table; the assertion below pins that size at 31
// rows.
const int ADMIN_CATALOGUE_SIZE = (int)(sizeof ADMIN_CATALOGUE / sizeof ADMIN_CATALOGUE[0]);
// Compilation stops here when a row is added or removed, so code that counts on the 31 rows has to
// be looked at again.
static_assert(sizeof ADMIN_CATALOGUE / sizeof ADMIN_CATALOGUE[0] == 31);

// Scans the rows in table order and returns the first whose key equals `key` exactly, case
// included; an unknown or empty key gives nullptr.
const AdminParam* catalogue_row(std::string_view key) {
  for (const auto& row : ADMIN_CATALOGUE)
    if (key == row.key) return &row;
  return nullptr;
}

// Rows of one page sit together in the table, so this is the page's first row: 'd' gives
// open_deny, the first of its four rows. A letter no row uses, such as 'z', gives nullptr.
const AdminParam* catalogue_first_of_page(char page) {
  for (const auto& row : ADMIN_CATALOGUE)
    if (row.page == page) return &row;
  return nullptr;
}

// A row's own defaults string wins; only schedule_task has one ("*,*,*,*,*"). Otherwise a key the
// server's table knows as a number gets that default in decimal. Every other key, or one
// config_key does not find, gets an empty text.
std::string catalogue_defaults(const AdminParam& row) {
  if (row.defaults[0]) return row.defaults;
  const ConfigKey* key = config_key(row.key);
  if (key && key->kind == ConfigKind::kNumber) return std::to_string(key->default_value);
  return "";
}

// Decided by key name, not by a field of the row: true for alias and procedure only.
bool last_field_is_one_word(const AdminParam& row) {
  return std::strcmp(row.key, "alias") == 0 || std::strcmp(row.key, "procedure") == 0;
}
