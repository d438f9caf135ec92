// What the field of each type stores for a typed text, and what it refuses.
#include <gtest/gtest.h>

#include <string>

#include "util/field_type.h"
#include "util/vexaerr_codes.h"

namespace {

struct Case {
  char type;
  int width, decimals;
  const char* typed;
  int32_t result;
  const char* stored;  // when result is 0
};

const Case kCases[] = {
    {'C', 10, 0, "Smith", 0, "Smith     "},
    {'C', 10, 0, "  Smith  ", 0, "Smith     "},
    {'C', 5, 0, "Smithson", ERR_VALUE_FIT, nullptr},
    {'C', 5, 0, "", 0, "     "},
    {'N', 6, 2, "12.5", 0, " 12.50"},
    {'N', 6, 2, "-1.25", 0, " -1.25"},
    {'N', 6, 2, "999.99", 0, "999.99"},
    {'N', 6, 2, "1000", ERR_VALUE_FIT, nullptr},
    {'N', 6, 2, "12345678", ERR_VALUE_FIT, nullptr},
    {'N', 6, 2, "1.234", ERR_VALUE_FIT, nullptr},
    {'N', 6, 2, "1.500", 0, "  1.50"},
    {'N', 6, 2, "-99.99", 0, "-99.99"},
    {'N', 6, 2, "-100", ERR_VALUE_FIT, nullptr},
    {'N', 6, 2, ".5", 0, "  0.50"},
    {'N', 6, 2, "+7", 0, "  7.00"},
    {'N', 6, 2, "1-2.3.4", ERR_VALUE_NUMBER, nullptr},
    {'N', 6, 2, "1.2.", ERR_VALUE_NUMBER, nullptr},
    {'N', 6, 2, "-", ERR_VALUE_NUMBER, nullptr},
    {'N', 6, 2, ".", ERR_VALUE_NUMBER, nullptr},
    {'N', 6, 2, "1 2", ERR_VALUE_NUMBER, nullptr},
    {'N', 6, 2, "abc", ERR_VALUE_NUMBER, nullptr},
    {'N', 6, 2, "", 0, "      "},
    {'N', 3, 0, "7", 0, "  7"},
    {'N', 3, 0, "007", 0, "  7"},
    {'N', 3, 0, "1234", ERR_VALUE_FIT, nullptr},
    {'N', 3, 0, "1.5", ERR_VALUE_FIT, nullptr},
    {'N', 3, 0, "12.", 0, " 12"},
    {'F', 8, 3, "-3.141", 0, "  -3.141"},
    {'D', 8, 0, "20240229", 0, "20240229"},
    {'D', 8, 0, "20230229", ERR_VALUE_DATE, nullptr},
    {'D', 8, 0, "20241301", ERR_VALUE_DATE, nullptr},
    {'D', 8, 0, "hello", ERR_VALUE_DATE, nullptr},
    {'D', 8, 0, "2024011x", ERR_VALUE_DATE, nullptr},
    {'D', 8, 0, "202401015", ERR_VALUE_DATE, nullptr},
    {'D', 8, 0, "", 0, "        "},
    {'L', 1, 0, "t", 0, "T"},
    {'L', 1, 0, "N", 0, "N"},
    {'L', 1, 0, "?", 0, "?"},
    {'L', 1, 0, "", 0, " "},
    {'L', 1, 0, "X", ERR_VALUE_LOGIC, nullptr},
    {'L', 1, 0, "TF", ERR_VALUE_LOGIC, nullptr},
    {'M', 10, 0, "5", ERR_FIELD_TYPE, nullptr},
    {'I', 4, 0, "5", ERR_FIELD_TYPE, nullptr},
};

TEST(FieldText, EachTypeStoresOnlyItsOwnForm) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(1, c.type) + std::to_string(c.width) + "." +
                 std::to_string(c.decimals) + " '" + c.typed + "'");
    std::string out(static_cast<size_t>(c.width) + 1, '#');
    ASSERT_EQ(field_value_from_text(c.type, c.width, c.decimals, c.typed, out.data()), c.result);
    if (c.result == 0) {
      EXPECT_EQ(out.back(), '\0');
      EXPECT_EQ(std::string(out.c_str()), c.stored);
    }
  }
}

}  // namespace
