/*
 * Checks that UUID texts in several forms parse to one value, that malformed ones report what is
 * wrong and where, and that generated values carry the right fixed bits. The list of accepted
 * forms feeds both the direct parsing test and a comparison with Python run as a child process.
 * The JSON tests go through a small record type whose description sits between two halves of the
 * namespace. Apart from that constant data the tests share nothing.
 */
#include "kit/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "kit/uuid/json.h"
#include "test_support/run_process.h"

namespace kit::uuid {
namespace {

constexpr std::string_view canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Every accepted form of the same UUID, with either case of digits.
const std::vector<std::string> accepted_forms = {
    "67e55044-10b1-426f-9247-bb680e5fe0c8",
    "67E55044-10B1-426F-9247-BB680E5FE0C8",
    "67e5504410b1426f9247bb680e5fe0c8",
    "67E5504410b1426F9247BB680e5fe0c8",
    "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
    "{67E55044-10b1-426f-9247-BB680E5FE0C8}",
    "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
    "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
};

TEST(Uuid, AcceptedFormsReadAsOneValue) {
  for (const auto& text : accepted_forms) {
    auto u = Uuid::parse(text);
    // Stops the test on a refused form, since the next line dereferences the result.
    ASSERT_TRUE(u) << text << ": " << u.error().to_string();
    EXPECT_EQ(u->to_string(), canonical) << text;
  }
  EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-000000000000")->to_string(), Uuid().to_string());
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid::parse("ffffffff-ffff-ffff-ffff-ffffffffffff")->to_string(), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(Uuid, MalformedTextsAreRefused) {
  using K = UuidError::Kind;
  struct Case {
    std::string text;
    K kind;
    std::size_t position;
  };
  // For K::length the position is the byte length of the whole text, so the urn form without
  // hyphens gives 9 + 32 = 41. For the other kinds it is the index of the offending byte, counted
  // from the start with any prefix included. Length picks the layout first: 32 digits plus "abcd"
  // make 36 bytes, are read as the hyphenated form, and fail at index 8 where a hyphen is due.
  const std::vector<Case> cases = {
      {"", K::length, 0},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", K::length, 35},
      {"67e55044-10b1-426f-9247-bb680e5fe0c80", K::length, 37},
      {"67e5504410b1426f9247bb680e5fe0c", K::length, 31},
      {"67e5504410b1426f9247bb680e5fe0c8a", K::length, 33},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", K::length, 37},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", K::character, 35},
      {"67e5504410b1426f9247bb680e5fe0c ", K::character, 31},
      {"+7e5504410b1426f9247bb680e5fe0c8", K::character, 0},
      {"67e5_04410b1426f9247bb680e5fe0c8", K::character, 4},
      {"67e5504é10b1426f9247bb680e5fe0c", K::character, 7},  // é is two bytes
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", K::group, 7},
      {"67e55044-10b1-426f-9247bb680e5fe0c8-", K::group, 23},
      {"67e5504410b1426f9247bb680e5fe0c8abcd", K::group, 8},
      {"67e5504410b1-426f9247bb680e5fe0c8", K::length, 33},
      {"67e55044-10b1-426f-9247-bb68-e5fe0c8", K::group, 28},
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8)", K::group, 0},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8]", K::group, 37},
      {"{67e5504410b1426f9247bb680e5fe0c8}", K::length, 34},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", K::character, 0},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", K::length, 41},
      {"urn:uuid:{7e55044-10b1-426f-9247-bb680e5fe0c8", K::character, 9},
  };
  for (const auto& c : cases) {
    auto u = Uuid::parse(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error(), (UuidError{c.kind, c.position})) << c.text << ": " << u.error().to_string();
  }
}

// Python's uuid module reads each accepted form to the same value.
TEST(UuidPython, AcceptedFormsAgreeWithPython) {
  // One form per line, so the script prints one UUID per line in the same order and the outputs
  // can be compared whole.
  std::string input;
  for (const auto& text : accepted_forms) input += text + "\n";
  const auto r = test_support::run_process(
      {"/usr/bin/python3", "-c", "import sys, uuid\nfor line in sys.stdin.read().splitlines(): print(uuid.UUID(line))"},
      {.input = input});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (const auto& text : accepted_forms) expected += Uuid::parse(text)->to_string() + "\n";
  EXPECT_EQ(r.out, expected);
}

TEST(Uuid, Version4SetsVersionAndVariantOverTheSource) {
  // Constant sources make the result predictable: all ones show which bits are cleared, all zeros
  // which are set. Byte 6 becomes 0x4f or 0x40, and byte 8 becomes 0xbf or 0x80.
  const RandomSource ones = [](std::span<std::uint8_t> out) { std::ranges::fill(out, 0xff); };
  const RandomSource zeros = [](std::span<std::uint8_t> out) { std::ranges::fill(out, 0x00); };
  EXPECT_EQ(new_v4(ones).to_string(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(new_v4(zeros).to_string(), "00000000-0000-4000-8000-000000000000");

  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = new_v4();
    EXPECT_EQ(u.version(), 4);
    // The mask keeps the top two bits, which must be 10; the lower six may take any value.
    EXPECT_EQ(u.bytes()[8] & 0xc0, 0x80);
    EXPECT_EQ(Uuid::parse(u.to_string()), u);
    seen.insert(u);
  }
  // A version 4 UUID has 122 random bits, so a repeat among 1000 values points to a broken source
  // rather than bad luck.
  EXPECT_EQ(seen.size(), 1000u);
}

struct Holder {
  Uuid id;
};

}  // namespace
}  // namespace kit::uuid

// A specialization has to stand in a namespace enclosing the template, so kit::uuid is closed here
// and reopened below. It must also come before the first use of Holder with from_text.
template <>
inline constexpr auto kit::json::record<kit::uuid::Holder> =
    kit::json::Record{"Holder", kit::json::deny_unknown, field("id", &kit::uuid::Holder::id)};

namespace kit::uuid {
namespace {

TEST(Uuid, JsonReadsAnyFormAndWritesHyphenated) {
  auto h = json::from_text<Holder>(R"({"id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}"})");
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(json::to_text(*h), R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");

  auto bad = json::from_text<Holder>(R"({"id":"67e55044"})");
  ASSERT_FALSE(bad);
  // The value opens at column 7 and its eight characters fill columns 8 to 15, so column 16 is the
  // closing quote. The number below is reported at its own column, 7.
  EXPECT_EQ(bad.error().to_string(), (UuidError{UuidError::Kind::length, 8}).to_string() + " at line 1 column 16");
  auto number = json::from_text<Holder>(R"({"id":5})");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().to_string(), "invalid type: integer `5`, expected a UUID string at line 1 column 7");
}

}  // namespace
}  // namespace kit::uuid
