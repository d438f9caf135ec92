// The configuration keys that the administration server shows and edits, in page order.
#include <cstring>

#include "admin/params.h"

// key, kind, page, count, columns, separators, titles, format, defaults, meaning
const AdminParam ADMIN_CATALOGUE[] = {
    {"group_allow", '0', 'a', 0, "", "", "", "%s", "", "Allow group members to run monitor"},
    {"shadow", '0', 'a', 0, "", "", "", "%s", "", "Use shadow file for verification passwords"},
    {"empty_tts", '0', 'a', 0, "", "", "", "%s", "", "Empty the transaction file on startup"},
    {"log_new", '0', 'a', 0, "", "", "", "%s", "", "Empty the log file on startup"},
    {"log_level", 'n', 'a', 0, "", "", "", "%s", "1", "Level of the logging information"},
    {"flush_count", 'd', 'a', 0, "", "", "Number ", "%s", "5", "Counter for flushing files contents"},
    {"use_fsync", '0', 'a', 0, "", "", "", "%s", "", "Use system call fsync for flushing"},
    {"optimize", '0', 'a', 0, "", "", "", "%s", "", "Use more memory for caching"},
    {"schedule_interval", 'd', 'a', 0, "", "", "Minute(s) ", "%s", "1", "Interval between schedule checking"},
    {"replica_close", '0', 'a', 0, "", "", "", "%s", "", "Close replication connection after copying"},
    {"replica_server", 'i', 'a', 0, "", "", "\"Host,port,interval\" ", "%s", "", "Specify replication server"},
    {"alias", 'i', 'b', 1, "1", " =", "Table ,Path  ", "%s=%s", "", "Table definition"},
    {"access_allow", 'i', 'c', 0, "", "", "User(s) ", "%s", "", "User access list"},
    {"open_deny", 'i', 'd', 1, "1", "=,", "Table   ,User(s) ", "%s,%s", "", "Who cannot open table"},
    {"open_deny_except", 'i', 'd', 1, "1", "=,", "Table   ,User(s) ", "%s,%s", "", "Who can open table"},
    {"read_only", 'i', 'd', 1, "1", "=,", "Table   ,User(s) ", "%s,%s", "", "Who open table in read-only mode"},
    {"read_only_except", 'i', 'd', 1, "1", "=,", "Table   ,User(s) ", "%s,%s", "", "Who open table in normal mode"},
    {"create_allow", 'i', 'f', 0, "", "", "User(s) ", "%s", "", "Who can create tables"},
    {"drop_allow", 'i', 'f', 0, "", "", "User(s) ", "%s", "", "Who can drop tables"},
    {"exchange_allow", 'i', 'f', 0, "", "", "User(s) ", "%s", "", "Who can exchange tables"},
    {"append_deny", 'r', 'e', 1, "2", " ", "Table     ,Condition ", "in %s %s", "", "Rule that denies append"},
    {"update_deny", 'r', 'e', 1, "2", " ", "Table     ,Condition ", "in %s %s", "", "Rule that denies update"},
    {"delete_deny", 'r', 'e', 1, "2", " ", "Table     ,Condition ", "in %s %s", "", "Rule that denies delete"},
    {"after_append", 'r', 'e', 2, "2,4", " ", "Table     ,Procedure ,Condition ", "in %s call %s %s", "", "Rule that is executed after append"},
    {"after_update", 'r', 'e', 2, "2,4", " ", "Table     ,Procedure ,Condition ", "in %s call %s %s", "", "Rule that is executed after update"},
    {"after_delete", 'r', 'e', 2, "2,4", " ", "Table     ,Procedure ,Condition ", "in %s call %s %s", "", "Rule that is executed after delete"},
    {"procedure", 'i', 's', 1, "1", "=,", "Procedure ,Path      ", "%s,%s", "", "Stored procedure"},
    {"call_deny", 'i', 's', 1, "1", "=,", "Procedure ,User(s)   ", "%s,%s", "", "Who cannot call procedure"},
    {"call_deny_except", 'i', 's', 1, "1", "=,", "Procedure ,User(s)   ", "%s,%s", "", "Who can call procedure"},
    {"event", 'i', 'm', 0, "", "", "Event name ", "%s", "", "Event name definition"},
    {"schedule_task", 'm', 'm', 5, "1,2,3,4,5", "= ", "Minute       ,Hour         ,Day of month ,Month        ,Day of week  ,Procedure    ", "%s %s %s %s %s %s", "*,*,*,*,*", "Schedule task definition"},
};
const int ADMIN_CATALOGUE_SIZE = (int)(sizeof ADMIN_CATALOGUE / sizeof ADMIN_CATALOGUE[0]);
static_assert(sizeof ADMIN_CATALOGUE / sizeof ADMIN_CATALOGUE[0] == 31);

const AdminParam* catalogue_row(std::string_view key) {
  for (const auto& row : ADMIN_CATALOGUE)
    if (key == row.key) return &row;
  return nullptr;
}

const AdminParam* catalogue_first_of_page(char page) {
  for (const auto& row : ADMIN_CATALOGUE)
    if (row.page == page) return &row;
  return nullptr;
}

bool last_field_is_one_word(const AdminParam& row) {
  return std::strcmp(row.key, "alias") == 0 || std::strcmp(row.key, "procedure") == 0;
}
