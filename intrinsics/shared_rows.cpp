// The hooks of the process and the row groups.
#include "intrinsics/shared_rows.h"

#include "intrinsics/rows_internal.h"

namespace {

// Null until shared_rows first binds a set; until then hooks() gives no_hooks, whose members are
// all null, so rows call no hook.
const SharedRowHooks* process_hooks = nullptr;
const SharedRowHooks no_hooks;
// The one buffer give fills; each give replaces the text before it.
std::string text_result;

}  // namespace

namespace shared_rows_detail {

const SharedRowHooks& hooks() { return process_hooks ? *process_hooks : no_hooks; }

void enter(const char* name, int32_t operation) {
  if (hooks().enter) hooks().enter(name, operation);
}

char* give(std::string text) {
  text_result = std::move(text);
  return text_result.data();
}

}  // namespace shared_rows_detail

std::vector<SLang_Intrin_Fun_Type> shared_rows(const SharedRowHooks* hooks, unsigned groups) {
  using namespace shared_rows_detail;
  // Null hooks, or a set other than the one already bound, give no rows; the same set may ask
  // again for other groups.
  if (!hooks || (process_hooks && process_hooks != hooks)) return {};
  process_hooks = hooks;
  std::vector<SLang_Intrin_Fun_Type> rows;
  // Rows come in this fixed order, whatever the bits: groups 3 give the date rows, then the text
  // rows.
  const struct {
    unsigned group;
    std::vector<SLang_Intrin_Fun_Type> (*make)();
  } groups_in_order[] = {{SHARED_MESSAGE_ROWS, message_rows},
                         {SHARED_DATE_ROWS, date_rows},
                         {SHARED_NUMBER_ROWS, number_rows},
                         {SHARED_TEXT_ROWS, text_rows}};
  for (const auto& g : groups_in_order) {
    if (!(groups & g.group)) continue;
    std::vector<SLang_Intrin_Fun_Type> part = g.make();
    rows.insert(rows.end(), part.begin(), part.end());
  }
  return rows;
}
