// Dates ("CCYYMMDD" texts and day numbers, util/date.h), vexadtol and the scripting
// interface's date picture. The text results share one buffer, valid until the next
// date row.
#include <cmath>
#include <cstring>
#include <string>

#include "intrinsics/rows_internal.h"
#include "util/date.h"

namespace shared_rows_detail {

namespace {

// Operation codes the date rows record for error texts.
constexpr int32_t OP_LONG_TO_DATE = 544;
constexpr int32_t OP_DATE_FORMAT = 545;
constexpr int32_t OP_TIME_NOW = 546;
constexpr int32_t OP_TODAY = 547;
constexpr int32_t OP_DATE_INIT = 548;

char date_result[64];
char kept_picture[SCRIPT_DATE_PICTURE_MAX + 1] = "CCYYMMDD";

// A script's date text as the day-number routines read it: at most 8 characters, the rest
// NUL, so a short text is an invalid date and nothing past its end is read.
struct DateText {
  char text[9] = {};
  explicit DateText(const char* date) { std::memcpy(text, date, strnlen(date, 8)); }
};

char* empty_result() {
  date_result[0] = '\0';
  return date_result;
}

int date_to_long(char* date) {
  enter(nullptr, 0);
  return date ? vexadate(DateText(date).text) : 0;
}
int month(char* date) {
  enter(nullptr, 0);
  return date ? vexamonth(DateText(date).text) : 0;
}
int day(char* date) {
  enter(nullptr, 0);
  return date ? vexaday(DateText(date).text) : 0;
}
int dow(char* date) {
  enter(nullptr, 0);
  return date ? vexadow(DateText(date).text) : 0;
}

char* long_to_date(int* day_number) {
  enter("vexaLong2Date", OP_LONG_TO_DATE);
  vexadate_assign(date_result, day_number ? *day_number : 0);
  date_result[8] = '\0';
  return date_result;
}

// The date written by the picture (a date shorter than 8 characters reads as blanks
// after its end); a picture longer than the buffer is cut to it.
char* date_format_row(char* date, char* picture) {
  enter("vexaDateFormat", OP_DATE_FORMAT);
  if (!date || !picture) return empty_result();
  std::string pic(picture, strnlen(picture, sizeof date_result - 1));
  date_format(date, date_result, pic.data());
  return date_result;
}

// The "CCYYMMDD" date read from a text written by the picture.
char* date_init(char* text, char* picture) {
  enter("DateInit", OP_DATE_INIT);
  if (!text || !picture) return empty_result();
  std::string pic(picture);  // upper-cased in place: never the script's own text
  vexadate_init(date_result, text, pic.data());
  return date_result;
}

// vexatime_now and vexatoday write 8 characters and no NUL: the NUL goes here, so an
// earlier, longer result never shows behind them.
char* time_now() {
  enter("vexaTimeNow", OP_TIME_NOW);
  vexatime_now(date_result);
  date_result[8] = '\0';
  return date_result;
}
char* today() {
  enter("vexaToday", OP_TODAY);
  vexatoday(date_result);
  date_result[8] = '\0';
  return date_result;
}

void set_date_format(char* picture) {
  enter(nullptr, 0);
  if (!picture || !*picture) return;
  const size_t n = strnlen(picture, SCRIPT_DATE_PICTURE_MAX);
  std::memcpy(kept_picture, picture, n);
  kept_picture[n] = '\0';
  if (hooks().date_picture_set) hooks().date_picture_set(kept_picture);
}

// The double cut toward zero to a 32-bit integer (clamped; 0 for NaN and infinities).
int dtol(double* value) {
  enter(nullptr, 0);
  if (!value || !std::isfinite(*value)) return 0;
  const double t = std::trunc(*value);
  if (t > 2147483647.0) return 2147483647;
  if (t < -2147483648.0) return (int)-2147483647 - 1;
  return (int)t;
}

}  // namespace

#define S SLANG_STRING_TYPE
#define I SLANG_INT_TYPE
#define D SLANG_DOUBLE_TYPE
#define V SLANG_VOID_TYPE
std::vector<SLang_Intrin_Fun_Type> date_rows() {
  return {
      MAKE_INTRINSIC_1("vexaDate2Long", date_to_long, I, S),
      MAKE_INTRINSIC_1("vexaMonth", month, I, S),
      MAKE_INTRINSIC_1("vexaDay", day, I, S),
      MAKE_INTRINSIC_1("vexaLong2Date", long_to_date, S, I),
      MAKE_INTRINSIC_1("vexaDOW", dow, I, S),
      MAKE_INTRINSIC_2("vexaDateFormat", date_format_row, S, S, S),
      MAKE_INTRINSIC_2("vexaDateInit", date_init, S, S, S),
      MAKE_INTRINSIC_0("vexaTimeNow", time_now, S),
      MAKE_INTRINSIC_0("vexaToday", today, S),
      MAKE_INTRINSIC_1("vexaSetDateFormat", set_date_format, V, S),
  };
}
std::vector<SLang_Intrin_Fun_Type> number_rows() {
  return {MAKE_INTRINSIC_1("vexadtol", dtol, I, D)};
}
#undef S
#undef I
#undef D
#undef V

}  // namespace shared_rows_detail

const char* script_date_picture() { return shared_rows_detail::kept_picture; }
