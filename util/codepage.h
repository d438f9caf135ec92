/* Case and code-page conversion of Russian text, in place on NUL-terminated texts.
 *
 * Code pages: CP866 ("alt"), KOI8-R with the Ukrainian letters of the Windows-1251
 * conversions ("koi") and Windows-1251 ("win"). Only the 64 letters A..ya (without Yo)
 * and the Ukrainian rows of koi_win/win_koi are translated; every other byte passes
 * through unchanged. */
#ifndef VEXA_UTIL_CODEPAGE_H
#define VEXA_UTIL_CODEPAGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Indexed by (byte - 0x80). */
extern const unsigned char koi_win[128];
extern const unsigned char koi_alt[128];
extern const unsigned char win_koi[128];
extern const unsigned char alt_koi[128];

void vexalower(char* text); /* CP866 */
void vexaupper(char* text); /* CP866 */
void vexalowerKOI(char* text);
void vexaupperKOI(char* text);
void vexalowerWIN(char* text);
void vexaupperWIN(char* text);

void vexaalt2koi(char* text);
void vexakoi2alt(char* text);
void vexakoi2win(char* text);
void vexawin2koi(char* text);

#ifdef __cplusplus
}
#endif

#endif
