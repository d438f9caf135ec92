// Index key forms: keys must sort by memcmp exactly as their values sort, and
// equal values (0 and -0 included) must give equal keys.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/date.h"
#include "engine/expr.h"
#include "test_expr_fixture.h"

namespace {

// The 8-byte key as a string, so keys compare with memcmp or ==.
std::string key_of(double v) {
  uint8_t k[8];
  double_to_key(v, k);
  return std::string(reinterpret_cast<const char*>(k), 8);
}

// memcmp promises only a sign, so both orderings are reduced to -1, 0 or 1 before comparing.
int sign(int v) { return (v > 0) - (v < 0); }

// Every pair is compared, each value with itself included. Pairs equal by value, such as 0.0 and
// -0.0, must give equal keys.
void expect_order_kept(const std::vector<double>& values) {
  std::vector<std::string> keys;
  for (double v : values) keys.push_back(key_of(v));
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); ++j) {
      int by_value = (values[i] > values[j]) - (values[i] < values[j]);
      int by_key = sign(std::memcmp(keys[i].data(), keys[j].data(), 8));
      ASSERT_EQ(by_key, by_value) << values[i] << " vs " << values[j];
    }
  }
}

TEST(ExprKeyForm, RandomDoublesSortByMemcmp) {
  // A fixed seed keeps every run on the same values. The fixed list adds tiny and near-limit
  // magnitudes of both signs.
  std::mt19937_64 rng(20261214);
  std::vector<double> values = {0.0,    -0.0,    1.0,   -1.0,   0.5,          -0.5,
                                1e-310, -1e-310, 1e308, -1e308, 2147483648.0, -2147483649.0};
  std::uniform_real_distribution<double> small(-1000.0, 1000.0);
  std::uniform_int_distribution<int> exponent(-300, 300);
  for (int i = 0; i < 300; ++i) {
    values.push_back(small(rng));
    // ldexp spreads values over binary exponents from -300 to 300.
    values.push_back(std::ldexp(small(rng), exponent(rng)));
  }
  expect_order_kept(values);
}

TEST(ExprKeyForm, NegativeZeroMakesTheKeyOfZero) {
  EXPECT_EQ(key_of(-0.0), key_of(0.0));
  uint8_t k[8];
  double_to_key(-0.0, k);
  // The key of -0 also decodes to +0, not -0.
  EXPECT_FALSE(std::signbit(key_to_double(k)));
}

TEST(ExprKeyForm, KeyToDoubleRoundTrips) {
  for (double v : {0.0, 1.0, -1.0, 3.25, -1e300, 2440588.0}) {
    uint8_t k[8];
    double_to_key(v, k);
    EXPECT_EQ(key_to_double(k), v);
  }
}

class ExprKey : public ExprSettingsTest {
 protected:
  void SetUp() override {
    ExprSettingsTest::SetUp();
    t_ = &add_table(
        "items",
        {{"NAME", 'C', 8, 0}, {"AMOUNT", 'N', 8, 2}, {"DUE", 'D', 8, 0}, {"OK", 'L', 1, 0}});
  }
  // Also checks that the key is NUL-terminated just past its n bytes.
  std::string key(Expr* e) {
    const char* k = nullptr;
    int32_t n = expr_eval_key(e, &k);
    EXPECT_GT(n, 0);
    if (n <= 0) return {};
    EXPECT_EQ(k[n], '\0');
    return std::string(k, static_cast<size_t>(n));
  }
  FakeTable* t_ = nullptr;
};

// "-0.00" and "0.00" must give one key, the key of 0.0, both straight from the field and after
// arithmetic.
TEST_F(ExprKey, NumericFieldKeysFindMinusZeroWithZero) {
  ExprPtr e = compile(t_->table(), "AMOUNT");
  ASSERT_NE(e, nullptr);
  t_->set("AMOUNT", "   -0.00");
  std::string minus_zero = key(e.get());
  t_->set("AMOUNT", "    0.00");
  EXPECT_EQ(key(e.get()), minus_zero);
  EXPECT_EQ(minus_zero, key_of(0.0));
  ExprPtr d = compile(t_->table(), "AMOUNT * 1");
  ASSERT_NE(d, nullptr);
  t_->set("AMOUNT", "   -0.00");
  EXPECT_EQ(key(d.get()), key_of(0.0));
}

TEST_F(ExprKey, NumericFieldKeysSortAsTheNumbers) {
  ExprPtr e = compile(t_->table(), "AMOUNT");
  ASSERT_NE(e, nullptr);
  const char* texts[] = {"-9999.99", "  -10.50", "   -1.00", "   -0.01", "    0.00",
                         "    0.01", "    2.00", "   10.00", " 9999.99"};
  std::string previous;
  // The empty previous string sorts before any key, so the first comparison always passes; each
  // following text is larger.
  for (const char* t : texts) {
    t_->set("AMOUNT", t);
    std::string k = key(e.get());
    EXPECT_LT(previous, k) << t;
    previous = k;
  }
}

// A blank date must sort first and match the key of vexadate on blanks. DUE + 0 is compared only
// for non-blank dates.
TEST_F(ExprKey, DateKeysSortAsTheDates) {
  ExprPtr field = compile(t_->table(), "DUE");
  ExprPtr daynum = compile(t_->table(), "DUE + 0");
  ASSERT_NE(field, nullptr);
  ASSERT_NE(daynum, nullptr);
  const char* dates[] = {"        ", "00010101", "18991231", "19700101",
                         "20000229", "20261214", "99991231"};
  std::string previous;
  for (const char* d : dates) {
    t_->set("DUE", d);
    std::string k = key(field.get());
    EXPECT_LT(previous, k) << d;
    EXPECT_EQ(k, key_of(vexadate(d))) << d;
    if (std::string(d) != "        ") {
      EXPECT_EQ(key(daynum.get()), k) << d;
    }
    previous = k;
  }
}

TEST_F(ExprKey, LogicalAndCharacterKeys) {
  // A logical key is one byte: 'T' for true, and 'F' for a false letter such as 'n'.
  ExprPtr l = compile(t_->table(), "OK");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(expr_key_length(l.get()), 1);
  t_->set("OK", "T");
  EXPECT_EQ(key(l.get()), "T");
  t_->set("OK", "n");
  EXPECT_EQ(key(l.get()), "F");

  t_->set("NAME", "ab");
  ExprPtr trimmed = compile(t_->table(), "ALLTRIM(NAME) + 'x'");
  ASSERT_NE(trimmed, nullptr);
  // "abx" plus 6 blanks makes 9 bytes, NAME's 8 plus 1.
  EXPECT_EQ(key(trimmed.get()), "abx      ");  // NULs of the trim back to blanks
  ExprPtr c = compile(t_->table(), "UPPER(NAME)");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(key(c.get()), "AB      ");
}

// Key length must be 1 to 240, and failure sets -910. The error is reset before each next check
// because it is kept until cleared. NAME taken 31 times is 248 bytes and is refused, while 30
// times is exactly 240.
TEST_F(ExprKey, KeyLengthOutsideOneTo240IsRefused) {
  ExprPtr empty = compile(t_->table(), "SUBSTR(NAME, 30, 5)");
  ASSERT_NE(empty, nullptr);
  const char* k = nullptr;
  EXPECT_EQ(expr_eval_key(empty.get(), &k), -1);
  EXPECT_EQ(engine_get_error(&settings_), -910);
  engine_set_error(&settings_, 0);
  EXPECT_EQ(expr_key_check(empty.get()), -1);
  engine_set_error(&settings_, 0);

  std::string wide = "NAME";
  for (int i = 0; i < 30; ++i) wide += " + NAME";  // 248 bytes
  ExprPtr too_long = compile(t_->table(), wide.c_str());
  ASSERT_NE(too_long, nullptr);
  EXPECT_EQ(expr_key_check(too_long.get()), -1);
  EXPECT_EQ(engine_get_error(&settings_), -910);
  engine_set_error(&settings_, 0);

  std::string fits = "NAME";
  for (int i = 0; i < 29; ++i) fits += " + NAME";  // 240 bytes
  ExprPtr longest = compile(t_->table(), fits.c_str());
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(expr_key_check(longest.get()), 240);
  EXPECT_EQ(expr_eval_key(longest.get(), &k), 240);
}

}  // namespace
