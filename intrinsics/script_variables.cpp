// The script variables that C sets: vexaResultTable (read and written by scripts and by
// C) and the read-only texts.
#include <cstring>

#include "intrinsics/shared_rows.h"

namespace {

// A longer name keeps only its first 15 characters, e.g. a 20-character name loses its last 5.
constexpr size_t RESULT_NAME_LENGTH = 15;

// The variable lives in the interpreter, so C reaches it only by calling these two script
// functions.
constexpr const char* kResultTableScript =
    "public variable vexaResultTable = \"\";\n"
    "public define vexa_set_result_table_(s) { vexaResultTable = s; }\n"
    "public define vexa_get_result_table_() { return vexaResultTable; }\n";
SLang_Name_Type* set_table_fn = nullptr;
SLang_Name_Type* get_table_fn = nullptr;

}  // namespace

int define_result_table_variable() {
  // Loads the script only once: a second load would run its assignment again and empty
  // vexaResultTable.
  if (set_table_fn && get_table_fn) return 0;
  if (SLang_load_string(kResultTableScript) != 0) return -1;
  set_table_fn = SLang_get_function("vexa_set_result_table_");
  get_table_fn = SLang_get_function("vexa_get_result_table_");
  return set_table_fn && get_table_fn ? 0 : -1;
}

void set_result_table_variable(const char* name) {
  if (!set_table_fn || SLang_get_error() != 0) return;
  char copy[RESULT_NAME_LENGTH + 1];
  // strnlen bounds the read, so a name with no NUL within 15 characters is still read safely.
  const size_t n = name ? strnlen(name, RESULT_NAME_LENGTH) : 0;
  if (n) std::memcpy(copy, name, n);
  copy[n] = '\0';
  if (SLang_push_string(copy) == 0) SLexecute_function(set_table_fn);
}

std::string result_table_variable() {
  if (!get_table_fn || SLang_get_error() != 0) return "";
  if (SLexecute_function(get_table_fn) != 1) return "";
  char* s = nullptr;
  if (SLang_pop_slstring(&s) != 0) return "";
  std::string out = s ? s : "";
  // The popped string is copied into out before it is freed.
  SLang_free_slstring(s);
  return out;
}

void script_text_set(ScriptText* variable, const char* data, size_t length) {
  // A null data gives an empty text whatever length says.
  variable->text.assign(data ? data : "", data ? length : 0);
  // The pointer is taken after the assignment, because assigning may move the text to new storage.
  variable->pointer = variable->text.data();
}
