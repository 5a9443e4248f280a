/*
 * Sets one environment variable to each text in a table and reads it back both as a bounded number
 * and as milliseconds, where anything outside the accepted form or range gives an empty result.
 */
#include "kit/sys/environment.h"

#include <gtest/gtest.h>

#include "test_support/scoped_env.h"

namespace {

using namespace std::chrono_literals;

// Only plain digits within the range count; a value that would wrap or
// overflow once converted is nothing, as are signs, blanks and exponents.
TEST(Environment, NumbersWithinTheirRangeOnly) {
  const struct {
    std::optional<std::string> text;
    // The two columns differ where the ranges do: 513 is above 512 yet still a valid 513 ms.
    std::optional<std::uint64_t> number;              // with the range 1 to 512
    std::optional<std::chrono::milliseconds> millis;  // with the built-in 120000 ms
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"1", 1, 1ms},
      {"512", 512, 512ms},
      {"513", std::nullopt, 513ms},
      {"120000", std::nullopt, 120000ms},
      {"120001", std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"007", 7, 7ms},
      {"4294967297", std::nullopt, std::nullopt},
      {"9223372036854775807", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"+5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"4e2", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  // A case without text stands for the variable being unset, which is kept apart from the empty
  // string although both give nothing.
  test_support::ScopedEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    env.set("KIT_TEST_SETTING", c.text);
    EXPECT_EQ(kit::sys::env_number("KIT_TEST_SETTING", 1, 512), c.number);
    EXPECT_EQ(kit::sys::env_millis("KIT_TEST_SETTING", 120000ms), c.millis);
  }
  // Zero is refused in the table only because that range starts at 1; with a minimum of 0 it is a
  // value like others.
  env.set("KIT_TEST_SETTING", "0");
  EXPECT_EQ(kit::sys::env_number("KIT_TEST_SETTING", 0, 50), 0u);
  // The upper bound is inclusive even at the largest 64-bit number, so the digits must be parsed
  // without overflowing on the last one.
  env.set("KIT_TEST_SETTING", "18446744073709551615");
  EXPECT_EQ(kit::sys::env_number("KIT_TEST_SETTING", 0, UINT64_MAX), UINT64_MAX);
}

}  // namespace
