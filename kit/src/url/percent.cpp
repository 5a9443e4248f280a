/*
 * Escapes and unescapes the bytes of URL parts. A table built at compile time holds one bit per
 * encode set for a byte, and both the encoder and the membership test read it, so they agree on
 * what must be escaped. Decoding needs no set and turns well-formed escapes back into bytes.
 */
#include "kit/url/percent.h"

#include <array>

#include "char_class.h"

namespace kit::url {

namespace {

// One bit per encode set for every byte; each set adds its own characters to
// the set it extends.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  auto bit = [](EncodeSet s) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(s)); };
  auto add = [&](EncodeSet s, std::string_view chars) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bit(s);
  };
  auto extend = [&](EncodeSet s, EncodeSet from) {
    for (auto& v : t)
      if (v & bit(from)) v |= bit(s);
  };
  for (unsigned b = 0; b < 256; ++b)
    if (b < 0x20 || b > 0x7E) t[b] |= bit(EncodeSet::c0_control);
  // extend copies the bits as they stand at the call, so a set needs all its characters before
  // another builds on it.
  extend(EncodeSet::fragment, EncodeSet::c0_control);
  add(EncodeSet::fragment, " \"<>`");
  extend(EncodeSet::query, EncodeSet::c0_control);
  add(EncodeSet::query, " \"#<>");
  extend(EncodeSet::special_query, EncodeSet::query);
  add(EncodeSet::special_query, "'");
  extend(EncodeSet::path, EncodeSet::query);
  add(EncodeSet::path, "?`{}");
  extend(EncodeSet::userinfo, EncodeSet::path);
  add(EncodeSet::userinfo, "/:;=@[\\]^|");
  extend(EncodeSet::component, EncodeSet::userinfo);
  // Only this set escapes "%": text that already holds "%41" keeps it under the others and becomes
  // "%2541" here.
  add(EncodeSet::component, "$%&+,");
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) { return (kTable[byte] >> static_cast<unsigned>(set)) & 1u; }

void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  const auto mask = static_cast<std::uint8_t>(1u << static_cast<unsigned>(set));
  std::size_t plain = 0;  // start of the run of bytes kept as they are
  // For "a b" in the query set, i = 1 copies "a", escapes the space and restarts the run at 2; the
  // final append brings "b".
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((kTable[b] & mask) == 0) continue;
    out.append(bytes.data() + plain, i - plain);
    detail::append_percent_byte(out, b);
    plain = i + 1;
  }
  out.append(bytes.data() + plain, bytes.size() - plain);
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  append_percent_encoded(out, bytes, set);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // An escape cut short or with a bad digit stays as text, so "%4" and "%zz" come out unchanged.
    // Output is not read again: "%2541" gives "%41".
    if (input[i] == '%' && i + 2 < input.size() && detail::is_hex(input[i + 1]) && detail::is_hex(input[i + 2])) {
      out.push_back(static_cast<char>(detail::hex_value(input[i + 1]) * 16 + detail::hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace kit::url
