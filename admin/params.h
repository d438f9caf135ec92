// The configuration keys the administration server edits (the catalogue) and the
// parameters loaded from etc/vexa.conf.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One catalogue row.
struct AdminParam {
  const char* key;
  char kind;               // '0' switch, 'n' 1..10, 'd' number, 'i' text, 'r' rule, 'm' parts
  char page;               // configuration page letter
  int count;               // leading parts shown as fields of their own
  const char* columns;     // comma-separated word numbers of those parts
  const char* separators;  // splits the value; its first character joins key and value
  const char* titles;      // comma-separated field titles
  const char* format;      // composes the value from the form's fields (only %s)
  const char* defaults;    // comma-separated defaults of the fields
};

extern const AdminParam ADMIN_CATALOGUE[];
extern const int ADMIN_CATALOGUE_SIZE;
const AdminParam* catalogue_row(std::string_view key);
const AdminParam* catalogue_first_of_page(char page);
// The comma-separated defaults of a row's fields: its own, or for a number key the value
// the server uses when etc/vexa.conf does not set it (server/base/config_keys.h).
std::string catalogue_defaults(const AdminParam& row);
// Whether the row's last field is a single name or path (an alias's data file, a
// procedure's target) rather than a list or a text.
bool last_field_is_one_word(const AdminParam& row);

// One parameter as edited.
struct Param {
  int number = 0;  // unique in the list, never reused
  const AdminParam* row = nullptr;
  std::string value;
  std::string origin;      // the file's text of the entry when loaded ("" when new)
  bool from_file = false;  // loaded from the file
  bool changed = false;    // edited or added here
};

struct ParamList {
  std::vector<Param> items;
  int next_number = 1;
  bool loaded = false;               // the file could be read
  std::vector<std::string> removed;  // origins of loaded entries removed here
};
// Removes a parameter (remembering a loaded one's text so that writing leaves it out).
bool remove_param(ParamList& list, int number);

// The lines of a configuration text grouped into entries: a key's line (with the
// continuation lines of a rule) or one line of anything else.
struct ConfEntry {
  std::string text;                 // the entry's lines, each with its line end
  const AdminParam* row = nullptr;  // null: a line the catalogue does not manage
  std::string value;                // the parsed value of a managed entry
};
std::vector<ConfEntry> parse_conf_text(const std::string& text);

// Loads etc/vexa.conf (relative to the current directory, the home): false when it
// cannot be read (the list then holds only the page-'a' parameters, empty).
bool load_params(ParamList& list, const std::string& path);
Param* find_param(ParamList& list, int number);

// The value a catalogue row's format gives for the form's values (missing values are
// empty; an empty value k takes the k-th default when the row has one).
std::string compose_value(const AdminParam& row, const std::vector<std::string>& values);

// Why the form's values cannot be stored for `row`, or "" when the entry they compose is
// read back by the server's configuration reader as given: a known number for the
// switches and 1..10 rows, each field of its own one word, no control character, nothing
// the server's reader refuses (quotes, numbers out of range, names too long), and exactly
// one entry of this key (a rule's text cannot end the rule early or run into the lines
// after it).
std::string value_problem(const AdminParam& row, const std::vector<std::string>& values);

// Splits `text` at commas the way the words of the utilities do (quotes group).
std::string nth_word(int n, std::string_view text, const char* separators);
// The text from the n-th word on, or npos when there is no such word.
size_t word_start(int n, std::string_view text, const char* separators);

// The HTML of one parameter, on a page (with the Edit/Remove links) or in a form.
struct AdminState;
struct Request;
std::string show_param(AdminState& st, Request& r, const Param& p, bool in_form, char page);

// The configuration text to write: `current` (the file as it is now) with every entry
// that came from the list replaced by its edited form, removed entries left out, lines
// the list does not manage (and entries added by others meanwhile) kept as they are,
// and new parameters placed after the last entry of their key.
// An edit that would overwrite what someone else wrote meanwhile, or add a second entry of
// a setting the file holds once or of a name it defines once.
struct MergeConflict {
  const AdminParam* row = nullptr;
  std::string shown;     // the entry's value when the page was shown ("" for a new one)
  std::string current;   // the value the file holds now
  bool in_file = false;  // the file holds such an entry now
};
// With `conflicts`, an edited entry that is no longer in the file as it was loaded (another
// administrator or a hand edit changed or removed it), or an edited or new entry whose
// setting or name another entry of the file holds, is listed there instead of written; the
// text is then `current` unchanged.
std::string merge_conf(const ParamList& list, const std::string& current,
                       std::vector<MergeConflict>* conflicts = nullptr);
// What names an entry across rewrites: the key of a setting that the file holds once (the
// general settings of page 'a'); the key and the name of an alias, procedure or event; ""
// for the others (rules and lists, told apart by their text alone).
std::string entry_identity(const AdminParam& row, const std::string& value);
// One parameter's line(s): key, the first separator ('=' when none) and the value.
std::string param_line(const Param& p);
