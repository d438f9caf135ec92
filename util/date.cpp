// Dates as "CCYYMMDD" text and Julian day numbers; date pictures.
#include "util/date.h"

#include <array>
#include <cstring>
#include <ctime>

#include "util/convert.h"
#include "util/words.h"

namespace {

// vexadate adds this offset and vexadate_assign subtracts it, so the two stay inverse.
constexpr int32_t kJulianOffset = 1721425;  // day number of 31 December of year 0

// Builds the rows at compile time: each name, its NUL, then blanks up to Width. "May" in a 10-wide
// row gives "May", a NUL and six blanks. Every name must be shorter than Width ("September" is 9
// of 10, "Wednesday" 9 of 12).
template <size_t Width, size_t Rows>
constexpr std::array<std::array<char, Width>, Rows> padded_rows(
    const std::array<const char*, Rows>& names) {
  std::array<std::array<char, Width>, Rows> rows{};
  for (size_t r = 0; r < Rows; r++) {
    size_t i = 0;
    for (; names[r][i] != '\0'; i++) rows[r][i] = names[r][i];
    rows[r][i++] = '\0';
    for (; i < Width; i++) rows[r][i] = ' ';
  }
  return rows;
}

// Row 0 is empty so that month numbers index the rows directly.
constexpr auto kMonthRows =
    padded_rows<10, 13>({"", "January", "February", "March", "April", "May", "June", "July",
                         "August", "September", "October", "November", "December"});
constexpr auto kDayRows = padded_rows<12, 8>(
    {"", "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"});

int32_t year_length(int32_t year) { return is_leap_year(year) ? 366 : 365; }

// month must be 1..12. For March of a leap year this gives 59 + 1 = 60.
int32_t days_before_month(int32_t year, int32_t month) {
  return month_tot[month - 1] + (month > 2 && is_leap_year(year) ? 1 : 0);
}

bool all_blank(const char* text, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (text[i] != ' ') return false;
  }
  return true;
}

// localtime_r is the POSIX form that fills the caller's struct.
void local_now(std::tm* out) {
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, out);
}

// Finds the first occurrence of `letter` in the picture; -1 when absent.
int find_letter(const char* picture, char letter) {
  const char* p = std::strchr(picture, letter);
  return p == nullptr ? -1 : static_cast<int>(p - picture);
}

}  // namespace

// Cumulative days before each month of a common year; entry 12, the year length, gives December's
// length in vexaJulian.
const int32_t month_tot[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// The C arrays are filled element by element from the compile-time rows.
const char month_of_year[13][10] = {
#define ROW(r)                                                                                   \
  {                                                                                              \
    kMonthRows[r][0], kMonthRows[r][1], kMonthRows[r][2], kMonthRows[r][3], kMonthRows[r][4],    \
        kMonthRows[r][5], kMonthRows[r][6], kMonthRows[r][7], kMonthRows[r][8], kMonthRows[r][9] \
  }
    ROW(0), ROW(1), ROW(2), ROW(3),  ROW(4),  ROW(5), ROW(6),
    ROW(7), ROW(8), ROW(9), ROW(10), ROW(11), ROW(12)
#undef ROW
};

const char day_of_week[8][12] = {
#define ROW(r)                                                                          \
  {                                                                                     \
    kDayRows[r][0], kDayRows[r][1], kDayRows[r][2], kDayRows[r][3], kDayRows[r][4],     \
        kDayRows[r][5], kDayRows[r][6], kDayRows[r][7], kDayRows[r][8], kDayRows[r][9], \
        kDayRows[r][10], kDayRows[r][11]                                                \
  }
    ROW(0), ROW(1), ROW(2), ROW(3), ROW(4),
    ROW(5), ROW(6), ROW(7)
#undef ROW
};

// Gregorian rule: 1900 is not a leap year, 2000 is.
int is_leap_year(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Returns the day of the year (1..366), or -1 for a bad year, month or day. For 2024-03-01: 60
// days before March + 1 = 61.
int32_t vexaJulian(int32_t year, int32_t month, int32_t day) {
  if (year < 0 || month < 1 || month > 12) return -1;
  const int32_t month_days =
      month_tot[month] - month_tot[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0);
  if (day < 1 || day > month_days) return -1;
  return days_before_month(year, month) + day;
}

// Both outputs are zeroed first, so a failure leaves 0/0. The month is the last one starting
// before the day; day 61 of 2024 gives March 1, since 60 < 61.
int32_t vexamon_dy(int32_t year, int32_t day_of_year, int32_t* month, int32_t* day) {
  *month = 0;
  *day = 0;
  if (day_of_year < 1 || day_of_year > year_length(year)) return -1;
  int32_t m = 12;
  while (days_before_month(year, m) >= day_of_year) m--;
  *month = m;
  *day = day_of_year - days_before_month(year, m);
  return 0;
}

// Days in the full years before year. For 2024: 2023*365 + 505 + 5 - 20 = 738885.
int32_t vexaytoj(int32_t year) {
  const int32_t y = year - 1;
  return y * 365 + y / 4 + y / 400 - y / 100;
}

// A blank date gives 0, an invalid one -1. For 2024-01-01: 1 + 738885 + 1721425 = 2460311.
int32_t vexadate(const char* date) {
  const int32_t year = vexayear(date);
  if (year == 0 && all_blank(date, 8)) return 0;
  const int32_t day_of_year = vexaJulian(year, vexamonth(date), vexaday(date));
  if (day_of_year < 1) return -1;
  return day_of_year + vexaytoj(year) + kJulianOffset;
}

// A non-positive number writes eight blanks, mirroring vexadate's 0 for a blank date.
void vexadate_assign(char* destination, int32_t day_number) {
  if (day_number <= 0) {
    std::memset(destination, ' ', 8);
    return;
  }
  const int32_t n = day_number - kJulianOffset;
  // Dividing by the mean Gregorian year only estimates the year; the next steps move it forward
  // when the day lies past that year's end.
  int32_t year = static_cast<int32_t>(n / 365.2425);
  int32_t day_of_year = n - vexaytoj(year + 1);
  if (day_of_year > 0) {
    year++;
  } else {
    day_of_year = n - vexaytoj(year);
  }
  if (day_of_year > year_length(year)) {
    day_of_year -= year_length(year);
    year++;
  }
  int32_t month = 0;
  int32_t day = 0;
  vexamon_dy(year, day_of_year, &month, &day);
  // Negative widths zero-pad, giving CCYYMMDD with no NUL.
  vexaltoa_n(year, destination, -4);
  vexaltoa_n(month, destination + 4, -2);
  vexaltoa_n(day, destination + 6, -2);
}

int32_t vexayear(const char* date) { return vexaatol(date, 4); }
int32_t vexamonth(const char* date) { return vexaatol(date + 4, 2); }
int32_t vexaday(const char* date) { return vexaatol(date + 6, 2); }

// Gives 1 (Sunday) to 7 (Saturday), matching the day_of_week rows. 2460311 gives (2460312 % 7) + 1
// = 2, Monday. An invalid date gives 0, the empty row.
int32_t vexadow(const char* date) {
  const int32_t j = vexadate(date);
  if (j < 0) return 0;
  return (j + 1) % 7 + 1;
}

// An out-of-range month gives the empty row 0.
const char* vexacmonth(const char* date) {
  const int32_t m = vexamonth(date);
  return month_of_year[(m >= 1 && m <= 12) ? m : 0];
}

const char* date_cdow(const char* date) { return day_of_week[vexadow(date)]; }

void vexatoday(char* destination) {
  std::tm now{};
  local_now(&now);
  vexaltoa_n(now.tm_year + 1900, destination, -4);
  vexaltoa_n(now.tm_mon + 1, destination + 4, -2);
  vexaltoa_n(now.tm_mday, destination + 6, -2);
}

void vexatime_now(char* destination) {
  std::tm now{};
  local_now(&now);
  vexaltoa_n(now.tm_hour, destination, -2);
  destination[2] = ':';
  vexaltoa_n(now.tm_min, destination + 3, -2);
  destination[5] = ':';
  vexaltoa_n(now.tm_sec, destination + 6, -2);
}

// The year byte holds years since 1900, as tm_year does; 2024 gives 124.
void today_ymd(uint8_t* destination) {
  std::tm now{};
  local_now(&now);
  destination[0] = static_cast<uint8_t>(now.tm_year);
  destination[1] = static_cast<uint8_t>(now.tm_mon + 1);
  destination[2] = static_cast<uint8_t>(now.tm_mday);
}

// The picture is upper-cased in place, so it must be writable, and destination needs its length
// plus one byte.
void date_format(const char* date, char* destination, char* picture) {
  const size_t length = std::strlen(picture);
  ascii_upper(picture);
  // A date text that ends early reads as blanks from there on; nothing past it is read.
  char full[9] = "        ";
  std::memcpy(full, date, strnlen(date, 8));
  date = full;
  // The digits move by the one picture codec: each run of CCYYMMDD lands on the first run
  // of its letter in the picture.
  vexaencode_n(destination, length + 1, date, picture, "CCYYMMDD");

  // Three or more Ms replace the month digits with the month name, left-aligned and blank-filled,
  // at most nine letters. "MMM" with month 2 gives "Feb". A blank month leaves blanks, and other
  // months are pinned to 1..12.
  const int m_at = find_letter(picture, 'M');
  if (m_at < 0) return;
  int run_length = 0;
  while (picture[m_at + run_length] == 'M') run_length++;
  if (run_length < 3) return;
  char* out = destination + m_at;
  std::memset(out, ' ', run_length);
  if (all_blank(date + 4, 2)) return;
  int32_t month = vexamonth(date);
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  const char* name = month_of_year[month];
  for (int i = 0; i < run_length && i < 9 && name[i] != '\0'; i++) out[i] = name[i];
}

// Copies text into CCYYMMDD slots by picture position; extra characters of a run are dropped,
// except that Y keeps the last two. A text "12/31/99" with picture "MM/DD/YY" gives "19991231". An
// all-blank result stays blank.
void vexadate_init(char* destination, const char* text, char* picture) {
  std::memset(destination, ' ', 8);
  destination[8] = '\0';
  ascii_upper(picture);

  int century = 0, year = 0, month = 0, day = 0;
  const size_t text_length = std::strlen(text);
  for (size_t i = 0; picture[i] != '\0' && i < text_length; i++) {
    const char c = text[i];
    switch (picture[i]) {
      case 'C':
        if (century < 2) destination[century++] = c;
        break;
      case 'Y':  // keeps the last two year digits of a longer run
        if (year < 2) {
          destination[2 + year++] = c;
        } else {
          destination[2] = destination[3];
          destination[3] = c;
        }
        break;
      case 'M':
        if (month < 2) destination[4 + month++] = c;
        break;
      case 'D':
        if (day < 2) destination[6 + day++] = c;
        break;
      default:
        break;
    }
  }
  if (all_blank(destination, 8)) return;

  // Defaults apply only when a letter is absent from the picture altogether.
  if (find_letter(picture, 'C') < 0) std::memcpy(destination, "19", 2);
  if (find_letter(picture, 'Y') < 0) std::memcpy(destination + 2, "01", 2);
  if (find_letter(picture, 'M') < 0) std::memcpy(destination + 4, "01", 2);
  if (find_letter(picture, 'D') < 0) std::memcpy(destination + 6, "01", 2);

  int m_count = 0;
  for (const char* p = picture; *p != '\0'; p++) m_count += *p == 'M';
  // A month name takes the three text characters at the first M, is made lower case with a capital
  // first letter, and is matched as a prefix of month_of_year. "feb" matches February and gives
  // "02"; no match leaves blanks, which become "00".
  if (m_count > 2) {
    const size_t m_at = static_cast<size_t>(find_letter(picture, 'M'));
    char name[4] = {};
    const size_t take = m_count < 3 ? m_count : 3;
    for (size_t i = 0; i < take && m_at + i < text_length; i++) name[i] = text[m_at + i];
    trim_right(name, sizeof name);
    ascii_lower(name);
    if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - ('a' - 'A'));
    const size_t n = std::strlen(name);
    std::memset(destination + 4, ' ', 2);
    for (int32_t m = 1; n > 0 && m <= 12; m++) {
      if (std::strncmp(month_of_year[m], name, n) == 0) {
        vexaltoa_n(m, destination + 4, -2);
        break;
      }
    }
  }
  // Any remaining blank, such as a short digit run, becomes '0'.
  for (int i = 0; i < 8; i++) {
    if (destination[i] == ' ') destination[i] = '0';
  }
}
