// UUIDs: one parser, one writer and one generator for every program.
//
// Accepted texts (hexadecimal digits in either case):
//   67e55044-10b1-426f-9247-bb680e5fe0c8                    hyphenated
//   67e5504410b1426f9247bb680e5fe0c8                        simple
//   {67e55044-10b1-426f-9247-bb680e5fe0c8}                  braced
//   urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8           URN
// Hyphens are allowed only at the four group boundaries of the hyphenated
// form; nothing else (blanks, signs, underscores, other brackets) is.
// Written texts are always lower-case hyphenated.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kit::uuid {

struct UuidError {
  enum class Kind : std::uint8_t {
    length,     // not 32, 36, 38 or 45 characters
    character,  // a character that is not a hexadecimal digit where one is due
    group,      // hyphens or braces out of place
  };
  Kind kind = Kind::length;
  std::size_t position = 0;  // byte offset of the offending character (length: the length)

  std::string to_string() const;
  friend bool operator==(const UuidError&, const UuidError&) = default;
};

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static std::expected<Uuid, UuidError> parse(std::string_view text);

  // 36 characters, lower-case hyphenated.
  std::string to_string() const;

  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const { return *this == Uuid(); }
  // The version nibble (4 for random UUIDs).
  int version() const { return bytes_[6] >> 4; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// Fills its argument with random bytes. The default reads OpenSSL's
// cryptographically secure generator; tests hand in their own.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// A version-4 (random) UUID.
Uuid new_v4();
Uuid new_v4(const RandomSource& random);

// The version and variant bits of a version-4 UUID set over 16 random bytes.
Uuid v4_from_bytes(Uuid::Bytes random);

}  // namespace kit::uuid

template <>
struct std::hash<kit::uuid::Uuid> {
  std::size_t operator()(const kit::uuid::Uuid& u) const noexcept;
};
