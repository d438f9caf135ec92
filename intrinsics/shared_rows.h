// The S-Lang intrinsic rows that need no table and no connection: case and code-page
// conversions, words, dates, vexadtol, error texts and the log line. The server's scripts
// ("vexa"), vexacgi and vexadcgi register these same rows; each side adds its own table and
// connection rows beside them. What differs between the sides comes through
// SharedRowHooks, set by the side that registers the rows.
#pragma once

#ifndef ENABLE_SLFUTURE_CONST
#define ENABLE_SLFUTURE_CONST 1
#endif
#include <slang.h>

#include <cstdint>
#include <string>
#include <vector>

struct SharedRowHooks {
  // Called first by every shared row with the name it records for a crash report (null:
  // it records none) and the operation code it records for error texts (0: none).
  void (*enter)(const char* name, int32_t operation) = nullptr;
  // vexaLog: appends the text unchanged to the process's log and flushes it.
  void (*log)(const char* text) = nullptr;
  // vexaSetDateFormat: told the picture the scripting interface now keeps.
  void (*date_picture_set)(const char* picture) = nullptr;
};

enum SharedRowGroup : unsigned {
  SHARED_TEXT_ROWS = 1,     // vexaLower ... vexawin2koi, getword, wordcnt
  SHARED_DATE_ROWS = 2,     // vexaDate2Long ... vexaToday, vexaSetDateFormat
  SHARED_NUMBER_ROWS = 4,   // vexadtol
  SHARED_MESSAGE_ROWS = 8,  // vexaErr_Text, vexaLog
  SHARED_ALL_ROWS = 15,
};

// The rows of the named groups, bound to `hooks`, which must live as long as the process.
// A process has one set of hooks: asking again with another set gives no rows.
std::vector<SLang_Intrin_Fun_Type> shared_rows(const SharedRowHooks* hooks, unsigned groups);

// The longest picture vexaSetDateFormat keeps.
constexpr size_t SCRIPT_DATE_PICTURE_MAX = 31;
// The picture kept by vexaSetDateFormat: "CCYYMMDD" until a script sets another.
const char* script_date_picture();

// Registers a table of functions and variables under `name`. S-Lang keeps pointers into
// the rows, also in its exit handlers, so the rows are kept for the life of the process
// (at most four tables). 0 or -1.
int register_intrinsic_table(std::vector<SLang_Intrin_Fun_Type> functions,
                             std::vector<SLang_Intrin_Var_Type> variables, const char* name);

// vexaResultTable: a script variable that scripts read and write and C reads and writes
// through two S-Lang functions. Define it once after S-Lang is set up (0 or -1); the
// accessors do nothing while an interpreter error is pending. Names are cut to 15
// characters.
int define_result_table_variable();
void set_result_table_variable(const char* name);
std::string result_table_variable();

// A read-only text variable of a table (vexaParamStr, vexaResultData): the interpreter
// reads `pointer`, so the text and the pointer are replaced together.
struct ScriptText {
  std::string text;
  char* pointer = const_cast<char*>("");
};
void script_text_set(ScriptText* variable, const char* data, size_t length);
