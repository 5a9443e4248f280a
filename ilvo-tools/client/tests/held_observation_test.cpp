// Readings of an observation already held: the argument checks and their
// order, the hand-over to the renderer, and the held value left as it was.
#include <gtest/gtest.h>

#include <functional>

#include "client_fixture.h"
#include "page_read_fixtures.h"

namespace ilvo::client {
namespace {

using page_read_test::heading;
using page_read_test::item;
using page_read_test::link;

ObservationOperationData held() {
  return page_read_test::observation(
      {heading("Checkout", 1), item("text", "Net price: 40 EUR", "form: Order"),
       item("text", "Shipping: 5 EUR", "form: Order"), item("paragraph", "Returns are free within 30 days.")},
      {link("Terms", "https://example.test/terms")});
}

std::string outcome(const std::expected<PageReadData, ClientError>& r) { return r ? "ok" : test::describe(r.error()); }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HeldObservation, ArgumentsAreCheckedInOrder) {
  const std::string field_error = "Protocol: field must contain 1\u2013128 characters";
  const std::string chars_error = "Protocol: max_chars must be between 512 and 32768";
  const std::string sections_error = "Protocol: max_sections must be between 1 and 100";
  const ObservationOperationData data = held();
  const auto field = [&](std::string f, std::uint64_t chars, std::uint64_t sections) {
    return outcome(data.read_field(f, chars, sections));
  };
  const auto query = [&](std::optional<std::string> q, std::uint64_t chars, std::uint64_t sections) {
    return outcome(data.read(q, chars, sections));
  };
  const struct {
    std::string name;
    std::string got, want;
  } cases[] = {
      {"128 two-byte letters", field(repeat("\u00e9", 128), 8000, 100), "ok"},
      {"129 two-byte letters", field(repeat("\u00e9", 129), 8000, 100), field_error},
      {"counted after trimming", field(" \t" + repeat("\u00e9", 128) + "\u3000\n", 8000, 100), "ok"},
      {"only blanks", field(" \t\u00a0\n", 8000, 100), field_error},
      {"empty field before the budget", field("", 100, 100), field_error},
      {"long field before the budget", field(repeat("a", 129), 100, 0), field_error},
      {"field max_chars 511", field("Price", 511, 100), chars_error},
      {"field max_sections 101", field("Price", 512, 101), sections_error},
      {"field bounds", field("Price", 32768, 1), "ok"},
      {"max_chars 511", query("price", 511, 24), chars_error},
      {"max_chars 32769", query("price", 32769, 24), chars_error},
      {"max_chars 512", query("price", 512, 24), "ok"},
      {"max_chars 32768", query("price", 32768, 24), "ok"},
      {"max_sections 0", query("price", 8000, 0), sections_error},
      {"max_sections 101", query("price", 8000, 101), sections_error},
      {"max_sections 1", query("price", 8000, 1), "ok"},
      {"max_sections 100", query("price", 8000, 100), "ok"},
      {"max_chars before max_sections", query(std::nullopt, 0, 0), chars_error},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Each reading is the renderer's on a copy: the query mode passes the query
// as given, the field mode the trimmed label.
TEST(HeldObservation, ReadingsAreTheRenderersInEitherMode) {
  const ObservationOperationData data = held();
  const auto same = [](const std::expected<PageReadData, ClientError>& got, const PageReadData& want) {
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(kit::json::to_text(*got), kit::json::to_text(want));
  };
  same(data.read(" shipping ", 8000, 100), render_page_read_markdown(data, " shipping ", 8000, 100, false));
  same(data.read(std::nullopt, 8000, 100), render_page_read_markdown(data, std::nullopt, 8000, 100, false));
  same(data.read("", 512, 1), render_page_read_markdown(data, std::nullopt, 512, 1, false));

  const auto found = data.read_field("\t Net price \n", 8000, 100);
  same(found, render_page_read_markdown(data, "Net price", 8000, 100, true));
  EXPECT_TRUE(found->matched_query);
  EXPECT_NE(found->markdown.find("Net price: 40 EUR"), std::string::npos);

  const auto missing = data.read_field("Gross price", 8000, 100);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->matched_query);
  EXPECT_NE(missing->markdown.find("No exact field match in captured content."), std::string::npos);
}

// Called on a value that could change (never a const one, whose calls could
// not touch it anyway). A copy made before any call, read afresh, gives what
// the original gives after them all: nothing the calls leave behind (a
// member the JSON text misses, a cache) changes a later reading.
TEST(HeldObservation, TheHeldDataIsUnchangedByEveryCall) {
  ObservationOperationData data = held();
  const ObservationOperationData untouched = data;
  const std::string before = kit::json::to_text(data);
  const auto full = [](const std::expected<PageReadData, ClientError>& r) {
    return r ? kit::json::to_text(*r) : test::describe(r.error());
  };
  using Call = std::function<std::string(ObservationOperationData&)>;
  const Call calls[] = {
      [&](ObservationOperationData& d) { return full(d.read("net price", 8000, 100)); },
      [&](ObservationOperationData& d) { return full(d.read_field("Net price", 8000, 100)); },
      [&](ObservationOperationData& d) { return full(d.read("net price", 511, 100)); },
      [&](ObservationOperationData& d) { return full(d.read_field("", 8000, 100)); },
      [&](ObservationOperationData& d) { return full(d.read(std::nullopt, 512, 1)); },
  };
  for (const auto& call : calls) {
    const std::string first = call(data);
    EXPECT_EQ(kit::json::to_text(data), before) << first;
    EXPECT_EQ(call(data), first);  // and it reads the same again
  }
  EXPECT_TRUE(data == untouched);
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    ObservationOperationData fresh = untouched;
    EXPECT_EQ(calls[i](data), calls[i](fresh)) << i;
  }
}

}  // namespace
}  // namespace ilvo::client
