// What a record may hold in a field of each type (see field_type.h).
#include "util/field_type.h"

namespace {

bool all_of(const char *value, int32_t length, bool (*ok)(char))
{
    for (int32_t i = 0; i < length; i++)
        if (!ok(value[i]))
            return false;
    return true;
}

bool number_byte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == ' '; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool blank(char c) { return c == ' '; }
bool star(char c) { return c == '*'; }

} // namespace

extern "C" int field_value_allowed(char type, const char *value, int32_t length)
{
    if (value == nullptr || length < 0)
        return 0;
    switch (type) {
    case 'N': case 'n': case 'F': case 'f':
        return all_of(value, length, number_byte) || (length > 0 && all_of(value, length, star)) ? 1 : 0;
    case 'D': case 'd':
        return length == 8 && (all_of(value, length, digit) || all_of(value, length, blank)) ? 1 : 0;
    default:
        return 1;
    }
}
