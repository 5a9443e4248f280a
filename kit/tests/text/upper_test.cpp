#include <gtest/gtest.h>

#include "kit/text/unicode.h"

TEST(TextUpper, FullMappingInTheRootLocale) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"list_item 42", "LIST_ITEM 42"},
      {"straße", "STRASSE"},               // one character to two
      {"\u0149", "\u02BCN"},               // ŉ: apostrophe and N
      {"\uFB01ne", "FINE"},                // the fi ligature
      {"\u0390", "\u0399\u0308\u0301"},    // ΐ: three characters
      {"ὀδυσσεύς", "ὈΔΥΣΣΕΎΣ"},            // medial and final sigma alike
      {"\u01C6 \u01C5", "\u01C4 \u01C4"},  // dž and its title case form
      {"i\u0131", "II"},                   // no Turkish dotted capital
      {"\u0130", "\u0130"},
      {"\xFF ok", "\uFFFD OK"},                            // invalid byte
      {"\U0001D41A \U00010428", "\U0001D41A \U00010400"},  // beyond the BMP
  };
  for (const auto& c : cases) EXPECT_EQ(kit::text::to_upper(c.in), c.out) << c.in;
}
