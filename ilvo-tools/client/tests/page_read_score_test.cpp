// Page-read scoring: query tokens, text and context scores, the rating-value
// test and the literal-field match, case by case.
#include <gtest/gtest.h>

#include "../src/page_read_stages.h"
#include "page_read_fixtures.h"

namespace {

using namespace ilvo::client::page_read;
using page_read_test::item;

TEST(PageReadScore, QueryTokens) {
  struct Case {
    std::string query;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      // Stop words go, "?" splits, and a rating word brings its companions.
      {"What is the rating?", {"rating", "review", "reviews", "score"}},
      {"a.b", {"a.b"}},
      {".net", {"net"}},
      {"x", {}},
      {"...", {}},
      // The minimum length is in bytes: one two-byte letter is a token.
      {"é e", {"é"}},
      {"Product.aggregate_rating", {"aggregate_rating", "product.aggregate_rating"}},
      {"a_b.cd", {"a_b.cd"}},  // the part after the last "." has no "_"
      {"Genres list", {"genre", "genres", "list", "style"}},
      {"ÀB-Äc", {"àb", "äc"}},  // full lower-casing; "-" splits
      {"scores critics", {"critics", "rating", "review", "reviews", "score", "scores"}},
  };
  for (const auto& c : cases) EXPECT_EQ(query_tokens(c.query), c.tokens) << c.query;
}

TEST(PageReadScore, MakeQueryTrimsAndTreatsBlankAsNone) {
  EXPECT_FALSE(make_query(std::nullopt));
  EXPECT_FALSE(make_query(""));
  EXPECT_FALSE(make_query(" \t\u3000 "));  // ideographic space is white space too
  const auto q = make_query("  Price list \n");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->text, "Price list");
  EXPECT_EQ(q->lower, "price list");
  EXPECT_FALSE(q->rating);
  EXPECT_TRUE(make_query("signal strength")->rating);
}

TEST(PageReadScore, TextScore) {
  struct Case {
    std::string text;
    std::string query;
    unsigned shift;
    std::uint64_t score;
  };
  const Case cases[] = {
      {"Price: 12", "price", 0, 136},  // whole query 128 + token 8
      {"Price: 12", "price", 1, 272},  // as a heading
      {"PRICE", "price", 0, 136},
      {"Ratings", "rating", 0, 1},        // begins a word, is not one
      {"pineapple", "apple", 0, 0},       // inside a word: nothing
      {"x_apple", "apple", 0, 0},         // "_" joins words
      {"apple pie", "apple tart", 0, 8},  // one token of two
      {"apples and pears", "apple pear", 0, 2},
      {"see product.aggregate_rating here", "aggregate_rating", 0, 192},  // "." is a boundary; "_" token: 64
      {"ünïcode tëst", "ÜNÏCODE", 0, 136},
      // An occurrence that fails its boundary does not hide a later one.
      {"priced price", "price", 0, 136},
      {"anything", "", 0, 0},
  };
  for (const auto& c : cases) {
    const auto q = make_query(c.query);
    EXPECT_EQ(text_score(c.text, q ? &*q : nullptr, c.shift), q ? c.score : 1) << c.text << " / " << c.query;
  }
}

TEST(PageReadScore, ContextScore) {
  struct Case {
    std::optional<std::string> context;
    std::string query;
    std::uint64_t score;
  };
  const Case cases[] = {
      {"main > section: User reviews", "user reviews", 12},
      {"main > section: User reviews", "User reviews!", 12},
      {"main > section: User reviews", "reviews", 12},
      {"main > section: User reviews", "section", 0},       // only structural words
      {"main > section: User reviews", "main section", 0},  // likewise
      {"main > section: User reviews", "reviews user", 0},  // not as a run in order
      {"main > div: User reviews", "user reviews", 0},      // not a form, table, region or section
      {"main > section : User reviews", "reviews", 12},     // the label is trimmed
      {"main > section", "section", 0},
      {"form: Sign_in", "in", 12},  // "_" separates plain words
      {std::nullopt, "reviews", 0},
  };
  for (const auto& c : cases) {
    const auto q = make_query(c.query);
    EXPECT_EQ(context_score(c.context, &*q), c.score) << c.context.value_or("(absent)") << " / " << c.query;
  }
}

TEST(PageReadScore, RatingValue) {
  struct Case {
    std::string text;
    bool rating;
  };
  const Case cases[] = {
      {"4.5/5", true},      {"87%", true},
      {"100", true},        {"+7", true},
      {" 0 ", true},        {"000000000000000000000042", true},
      {"101", false},       {"99999999999999999999999", false},
      {"150%", false},      {"5/4", false},
      {"0/0", false},       {"0/10", true},
      {"4.5", true},        {"Rated 4.5 out of 5", true},
      {"(87%)", true},      {"Score: 8/10.", true},
      {"1.5e1", true},      {"Price 120.50", false},
      {"version 2", false},  // a bare integer inside a text does not count
      {"3 / 5", false},     {"%", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rating_value(c.text), c.rating) << c.text;
}

TEST(PageReadScore, ContentScoreTakesRatingFloorOnlyForRatingQueries) {
  const auto rating = make_query("rating");
  const auto price = make_query("price");
  EXPECT_EQ(content_score(item("text", "4.5/5"), &*rating), 2u);
  EXPECT_EQ(content_score(item("text", "4.5/5"), &*price), 0u);
  EXPECT_EQ(content_score(item("heading", "Price"), &*price), 272u);
  // The context score competes with the text score; the larger wins.
  EXPECT_EQ(content_score(item("text", "Total", "form: Price"), &*price), 12u);
}

TEST(PageReadScore, ExactToken) {
  struct Case {
    std::string haystack;
    std::string needle;
    bool found;
  };
  const Case cases[] = {
      {"3.5", "3", false},        // "." followed by a digit is inside a number
      {"price.", "price", true},  // sentence end
      {"the price is", "price", true},
      {"prices", "price", false},
      {"v.3", "3", false},  // "." preceded by a letter
      {"item 3.", "3", true},
      {".3 of it", "3", true},  // "." at the start
      {"net price", "net price", true},
      {"", "price", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_exact_token(c.haystack, c.needle), c.found) << c.haystack;
}

TEST(PageReadScore, FieldMatchesTextOrContextNames) {
  const std::string field = normalise_field("  Net   Price ");
  EXPECT_EQ(field, "net price");
  EXPECT_TRUE(field_matches(item("text", "NET\tprice: 12"), field));
  EXPECT_TRUE(field_matches(item("text", "12", "form: Billing > section: Net price"), field));
  // Only the name after ": " counts, not the label before it.
  EXPECT_FALSE(field_matches(item("text", "12", "net price: Billing"), field));
  EXPECT_FALSE(field_matches(item("text", "Net prices"), field));
}

}  // namespace
