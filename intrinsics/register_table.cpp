// Registering a table of rows with the interpreter.
#include "intrinsics/shared_rows.h"

int register_intrinsic_table(std::vector<SLang_Intrin_Fun_Type> functions,
                             std::vector<SLang_Intrin_Var_Type> variables, const char* name) {
  // The interpreter keeps pointers into the tables, also in its own exit handlers: they
  // live as long as the process and are never destroyed.
  static std::vector<SLang_Intrin_Fun_Type>* kept_functions[4];
  static std::vector<SLang_Intrin_Var_Type>* kept_variables[4];
  static size_t kept = 0;
  if (kept == sizeof kept_functions / sizeof *kept_functions) return -1;
  functions.push_back(SLANG_END_INTRIN_FUN_TABLE);
  variables.push_back(SLANG_END_INTRIN_VAR_TABLE);
  kept_functions[kept] = new std::vector<SLang_Intrin_Fun_Type>(std::move(functions));
  kept_variables[kept] = new std::vector<SLang_Intrin_Var_Type>(std::move(variables));
  const size_t i = kept++;
  if (SLadd_intrin_fun_table(kept_functions[i]->data(), name) != 0) return -1;
  if (SLadd_intrin_var_table(kept_variables[i]->data(), nullptr) != 0) return -1;
  return 0;
}
