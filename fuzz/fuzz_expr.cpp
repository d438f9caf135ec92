// The expression compiler and evaluator: the input is an expression text, compiled against
// a small table with a field of every type and evaluated on each of its records in every
// form (value, double, logical, index key).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/expr.h"
#include "engine/field.h"
#include "engine/index_table.h"
#include "engine/record.h"
#include "engine/settings.h"
#include "engine/table.h"
#include "fuzz/fuzz_common.h"

namespace {

// Engine settings shared by setup and every input; errors are raised and cleared through them.
EngineSettings settings;
Table* table = nullptr;

// Values go to fields by position, starting at field number 1 (NAME), so a record lists its values
// in the order of the field definitions. Memo fields take their text through memo_assign and all
// other fields through field_assign_str.
void append(std::initializer_list<const char*> values) {
  if (table_begin_append(table, 0) != 0) std::abort();
  table_blank(table);
  int32_t i = 1;
  for (const char* v : values) {
    FieldDesc* f = field_by_number(table, i++);
    if (f->memo != nullptr)
      memo_assign(f, v, static_cast<int32_t>(std::strlen(v)));
    else
      field_assign_str(f, v);
  }
  if (table_append(table) != 0) std::abort();
}

void setup() {
  settings_init(&settings);
  index_module_install();
  const FieldDef fields[] = {
      {"NAME", 'C', 12, 0}, {"AMT", 'N', 9, 2},   {"BORN", 'D', 8, 0},       {"OK", 'L', 1, 0},
      {"NOTE", 'M', 10, 0}, {"RATE", 'F', 12, 4}, {"LONGTEXT", 'C', 300, 0}, {nullptr, 0, 0, 0},
  };
  // A table without index tags, in this process's scratch directory.
  table = table_create(&settings, fuzz::scratch_path("people").c_str(), fields, nullptr);
  if (table == nullptr) std::abort();
  append({"Smith", "123.45", "19700101", "T", "first note", "3.1416", "x"});
  append({"", "-0.01", "20991231", "F", "", "-99999.9999", ""});
  // Edge values: an all-blank date and a '?' in the logical field.
  append({"\xe4\xf6 Zz", "999999.99", "        ", "?", "third", "0", "long text"});
  // Marks the current record (the third, just appended) as deleted and writes it, so evaluation
  // also meets a deleted record.
  table_delete(table);
  table_write_record(table, 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  // An exact-size NUL-terminated copy, so a compiler read past the text's end is caught.
  auto text = fuzz::c_string(data, size);
  engine_set_error(&settings, 0);
  Expr* e = expr_compile(table, text.get());
  if (e != nullptr) {
    for (int32_t n = 1; n <= 3; n++) {
      table_goto(table, n);
      const char* result = nullptr;
      const int32_t length = expr_evaluate(e, &result);
      if (length > 0 && result != nullptr) {
        // The volatile XOR forces every reported byte of the result to be read.
        volatile char sink = 0;
        for (int32_t i = 0; i < length; i++) sink = static_cast<char>(sink ^ result[i]);
      }
      (void)expr_eval_double(e);
      if (expr_type(e) == EXPR_LOGICAL) (void)expr_eval_logical(e);
      const char* key = nullptr;
      const int32_t key_length = expr_eval_key(e, &key);
      // A key longer than EXPR_MAX_KEY aborts the run.
      if (key_length > EXPR_MAX_KEY) std::abort();
      // Cleared per record so one record's error does not carry into the next.
      engine_set_error(&settings, 0);
    }
    expr_free(e);
  }
  engine_set_error(&settings, 0);
  return 0;
}
