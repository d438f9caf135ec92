// The engine's own small text conversions (fixed-width numbers, case, trimming).
#pragma once

#include <cstddef>
#include <cstdint>

int32_t text_to_int(const char* text, int32_t length);
int32_t text_to_long(const char* text, int32_t length);
double text_to_double(const char* text, int32_t length);
void long_to_text(int32_t value, char* destination, int32_t width);
// Formats `value` right-aligned with `decimals` decimals into exactly `width`
// bytes (no NUL); a number that does not fit fills the width with '*'.
void number_to_text(double value, char* destination, int32_t width, int32_t decimals);
void trim_right(char* text, size_t size);
void ascii_lower(char* text);
void ascii_upper(char* text);
int text_compare_nocase(const char* a, const char* b, size_t length);
int is_ident_char(int character);
int32_t log2_floor(int64_t value);
