// What the row files of this folder share: the hooks of the process, the entry call and
// the text result that the interpreter copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "intrinsics/shared_rows.h"

namespace shared_rows_detail {

// Tells the side that a row runs (see SharedRowHooks::enter).
void enter(const char* name, int32_t operation);
const SharedRowHooks& hooks();

// Keeps a text result until the interpreter has copied it; the pointer stays valid until
// the next call.
char* give(std::string text);

std::vector<SLang_Intrin_Fun_Type> text_rows();
std::vector<SLang_Intrin_Fun_Type> date_rows();
std::vector<SLang_Intrin_Fun_Type> number_rows();
std::vector<SLang_Intrin_Fun_Type> message_rows();

}  // namespace shared_rows_detail
