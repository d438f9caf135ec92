/* Date routines: "CCYYMMDD" texts, Julian day numbers (1 January 1970 is 2440588) and
 * date pictures. The one date and date-picture codec: the engine, the server and the
 * client library use it. C-callable. */
#ifndef VEXA_UTIL_DATE_H
#define VEXA_UTIL_DATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const int32_t month_tot[13];
extern const char month_of_year[13][10];
extern const char day_of_week[8][12];

int32_t vexaJulian(int32_t year, int32_t month, int32_t day);
int32_t vexamon_dy(int32_t year, int32_t day_of_year, int32_t* month, int32_t* day);
int32_t vexaytoj(int32_t year);
int32_t vexadate(const char* date);
void vexadate_assign(char* destination, int32_t day_number);
int32_t vexayear(const char* date);
int32_t vexamonth(const char* date);
int32_t vexaday(const char* date);
int32_t vexadow(const char* date);
const char* vexacmonth(const char* date);
const char* date_cdow(const char* date);
void vexatoday(char* destination);
void vexatime_now(char* destination);
/* `picture` is upper-cased in place; destination needs strlen(picture) + 1 bytes. The
 * digits move by vexaencode (util/convert.h); a date text shorter than 8 characters
 * reads as blanks after its end (never read past its NUL). */
void date_format(const char* date, char* destination, char* picture);
/* Destination needs 9 bytes (8 + NUL); `picture` is upper-cased in place. */
void vexadate_init(char* destination, const char* text, char* picture);
void today_ymd(uint8_t* destination);
int is_leap_year(int32_t year);

#ifdef __cplusplus
}
#endif

#endif
