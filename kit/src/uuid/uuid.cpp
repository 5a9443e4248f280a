/*
 * Parses, prints and hashes UUIDs held as 16 bytes, and makes version-4 ones from random bytes.
 * Parsing picks the accepted form by the length of the text alone, checks and strips braces or
 * prefix, and hands the rest to one digit reader. Errors carry a kind and, except for a wrong
 * length, a position in the whole input.
 */
#include "kit/uuid/uuid.h"

#include <cstring>

#include <fmt/format.h>

namespace kit::uuid {

namespace {

// Where the hyphens of the hyphenated form stand.
constexpr std::array<std::size_t, 4> hyphens = {8, 13, 18, 23};
constexpr std::string_view urn_prefix = "urn:uuid:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

UuidError error(UuidError::Kind kind, std::size_t position) { return UuidError{kind, position}; }

// Reads 32 digits from `text` (`offset` is its place in the whole input, for
// errors), skipping the hyphens of the hyphenated form when `hyphenated`.
std::expected<Uuid, UuidError> read_digits(std::string_view text, std::size_t offset, bool hyphenated) {
  // The caller must pass 32 characters, or 36 when hyphenated; four hyphens skipped leave 32
  // digits, so digit / 2 stays within the 16 bytes.
  Uuid::Bytes bytes{};
  std::size_t digit = 0;
  std::size_t next_hyphen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (hyphenated && next_hyphen < hyphens.size() && i == hyphens[next_hyphen]) {
      if (c != '-') return std::unexpected(error(UuidError::Kind::group, offset + i));
      ++next_hyphen;
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) {
      const auto kind = c == '-' ? UuidError::Kind::group : UuidError::Kind::character;
      return std::unexpected(error(kind, offset + i));
    }
    // The first digit of a pair is the high half: "4f" stores 0x40, then ORs in 0x0f.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  return Uuid(bytes);
}

}  // namespace

std::string UuidError::to_string() const {
  switch (kind) {
    // For this kind position holds the length of the text, not an index into it.
    case Kind::length:
      return fmt::format(
          "invalid UUID length {}: expected 32 hexadecimal digits, optionally in groups of 8-4-4-4-12 "
          "with braces or a `urn:uuid:` prefix",
          position);
    case Kind::character:
      return fmt::format("invalid character in UUID at {}: expected a hexadecimal digit", position);
    case Kind::group:
      return fmt::format("invalid UUID group at {}: expected groups of 8-4-4-4-12 hexadecimal digits", position);
  }
  return "invalid UUID";
}

std::expected<Uuid, UuidError> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return read_digits(text, 0, false);
    case 36:
      return read_digits(text, 0, true);
    case 38:
      if (text.front() != '{') return std::unexpected(error(UuidError::Kind::group, 0));
      if (text.back() != '}') return std::unexpected(error(UuidError::Kind::group, 37));
      return read_digits(text.substr(1, 36), 1, true);
    case 45:
      // The prefix must match in case too: "URN:uuid:" fails at position 0.
      for (std::size_t i = 0; i < urn_prefix.size(); ++i)
        if (text[i] != urn_prefix[i]) return std::unexpected(error(UuidError::Kind::character, i));
      return read_digits(text.substr(urn_prefix.size()), urn_prefix.size(), true);
    default:
      return std::unexpected(error(UuidError::Kind::length, text.size()));
  }
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes_[i] >> 4]);
    out.push_back(digits[bytes_[i] & 0xf]);
  }
  return out;
}

Uuid v4_from_bytes(Uuid::Bytes random) {
  // The upper four bits become 4, so 0xff turns into 0x4f. In byte 8 the top two bits become 10,
  // so 0xff turns into 0xbf. The other 122 bits stay as given.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0f) | 0x40);  // version 4
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(random);
}

Uuid new_v4(const RandomSource& random) {
  Uuid::Bytes bytes{};
  random(bytes);
  return v4_from_bytes(bytes);
}

}  // namespace kit::uuid

std::size_t std::hash<kit::uuid::Uuid>::operator()(const kit::uuid::Uuid& u) const noexcept {
  // Multiplying one half keeps UUIDs with two equal halves from all hashing to 0, as a plain XOR
  // would. The halves are read in the machine's byte order, so the value can differ between
  // machines.
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, u.bytes().data(), 8);
  std::memcpy(&b, u.bytes().data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}
