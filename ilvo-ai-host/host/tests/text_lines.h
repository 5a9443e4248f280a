// A text cut at every Unicode line boundary, as a reader that honours them
// all (Python's str.splitlines among them) would cut it, and a line's start
// as a model reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "kit/text/one_line.h"

namespace ilvo::host::test {

inline std::vector<std::string> lines_at_every_boundary(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = kit::text::line_boundary_length(text, i)) {
      lines.push_back(std::move(line));
      line.clear();
      i += n;
      continue;
    }
    line += text[i++];
  }
  lines.push_back(std::move(line));
  return lines;
}

// A line as a model reads it: invisible characters (Cf and
// Default_Ignorable) dropped, compatibility forms folded by NFKC (full-width
// letters are the letters), runs of white space one space, none at the ends.
// ICU's own tables, apart from the host's guard.
inline std::string as_model_reads(std::string_view line) {
  std::u16string kept;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(line.size());) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(line.data()), i, static_cast<std::int32_t>(line.size()), c);
    if (c < 0) c = 0xFFFD;
    if (u_charType(c) == U_FORMAT_CHAR || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) c = ' ';
    UChar units[2];
    std::int32_t n = 0;
    U16_APPEND_UNSAFE(units, n, c);
    kept.append(reinterpret_cast<const char16_t*>(units), static_cast<std::size_t>(n));
  }
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
  std::u16string folded(kept.size() * 4 + 8, u'\0');
  const std::int32_t length =
      unorm2_normalize(nfkc, reinterpret_cast<const UChar*>(kept.data()), static_cast<std::int32_t>(kept.size()),
                       reinterpret_cast<UChar*>(folded.data()), static_cast<std::int32_t>(folded.size()), &status);
  if (U_FAILURE(status)) return std::string(line);
  std::string out;
  bool space = false;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(reinterpret_cast<const UChar*>(folded.data()), i, length, c);
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    char bytes[4];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(bytes), n, c);
    out.append(bytes, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace ilvo::host::test
