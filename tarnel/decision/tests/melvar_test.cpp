#include "tarnel/decision/melvar.h"

#include <gtest/gtest.h>

#include <random>

#include "fixtures.h"
#include "kit/json/json.h"
#include "tarnel/decision/layout.h"

using fixtures::json;
using fixtures::PieceEncoder;
using fixtures::question;
using tarnel::decision::Error;
using tarnel::decision::layout::blank_out;
using tarnel::decision::layout::layout_kind;
using tarnel::decision::layout::layout_name;
using tarnel::decision::layout::LayoutKind;
using tarnel::decision::layout::MelvarLayout;
using tarnel::decision::layout::MelvarRow;
using tarnel::decision::layout::serialize_state;
using tarnel::decision::layout::TokenIds;

namespace {

const PieceEncoder kEncoder({{"[CLS]", 1}, {"[SEP]", 2}, {"<mask>", 3}});

MelvarLayout layout(std::uint64_t max_len, std::uint64_t head_max_len) {
  MelvarLayout l;
  l.special_tokens = {1, 2, 0, 3, "<mask>"};
  l.max_len = max_len;
  l.head_max_len = head_max_len;
  return l;
}

MelvarRow encode(const MelvarLayout& l, std::string_view definition, std::string_view state) {
  const auto state_ids = l.encode_state(kEncoder, state);
  auto row = l.encode(kEncoder, *state_ids, question(definition));
  EXPECT_TRUE(row) << row.error().to_string();
  return row ? *row : MelvarRow{};
}

// Lengths of the row's parts: header ids, each option segment (marker
// included) and the state ids.
struct Parts {
  std::size_t header = 0;
  std::vector<std::size_t> segments;
  std::size_t state = 0;
  friend bool operator==(const Parts&, const Parts&) = default;
};

Parts parts(const MelvarRow& row) {
  Parts p;
  const auto& ids = row.input_ids;
  const auto first_sep = std::ranges::find(ids, 2u) - ids.begin();
  p.header = static_cast<std::size_t>(first_sep) - 1;
  std::size_t i = static_cast<std::size_t>(first_sep) + 1;
  const std::size_t options_end = static_cast<std::size_t>(std::find(ids.begin() + i, ids.end(), 2u) - ids.begin());
  for (std::size_t k = 0; k < row.marker_pos.size(); ++k)
    p.segments.push_back((k + 1 < row.marker_pos.size() ? row.marker_pos[k + 1] : options_end) - row.marker_pos[k]);
  p.state = ids.size() - options_end - 2;
  return p;
}

std::string labels(int n, std::size_t length) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    std::string label = std::to_string(i);
    label += std::string(length - label.size(), 'o');
    out += (i ? ",\"" : "\"") + label + "\"";
  }
  return out + "]";
}

}  // namespace

TEST(LayoutFrame, NamesStateTextAndCleaning) {
  for (auto kind : {LayoutKind::melvar, LayoutKind::tovik, LayoutKind::endpoint, LayoutKind::decider, LayoutKind::guard,
                    LayoutKind::nli, LayoutKind::von, LayoutKind::gliclass})
    EXPECT_EQ(layout_kind(layout_name(kind)), kind);
  EXPECT_EQ(layout_kind("melvar-markers-v1"), LayoutKind::melvar);
  EXPECT_EQ(layout_kind("Melvar-markers-v1"), std::nullopt);
  EXPECT_EQ(layout_kind("melvar-markers-v1 "), std::nullopt);

  // Strings unquoted; other values as json.dumps with blanks, stored order, é kept.
  EXPECT_EQ(serialize_state(json(R"("a\"b")")), "a\"b");
  EXPECT_EQ(serialize_state(json(R"({"b": 1, "a": "é", "c": [1.0, null, true]})")),
            R"({"b": 1, "a": "é", "c": [1.0, null, true]})");

  // Texts in list order, later ones seeing earlier results; empty texts skipped.
  const std::vector<std::string> texts{"<a>", "", "< >", "xx"};
  // "<<a>>" becomes "< >", which the third text then blanks.
  EXPECT_EQ(blank_out("<<a>>|xxx|<a><a>", texts), " | x|  ");
  EXPECT_EQ(blank_out("plain", {}), "plain");
}

// Blanking in one walk of the text gives what replacing each text in turn
// gives: a seeded campaign over texts that overlap, nest, repeat and are
// prefixes of each other (and lists with a blank in a text, which later
// texts can then spell), against that text-by-text oracle.
TEST(Melvar, BlankOutIsTextByTextReplacement) {
  const auto oracle = [](std::string out, std::span<const std::string> texts) {
    for (const auto& t : texts)
      if (!t.empty()) out = tarnel::decision::layout::replace_all(out, t, " ");
    return out;
  };
  std::mt19937 rng(7);
  const auto word = [&](std::string_view alphabet, std::size_t max) {
    std::string w(std::uniform_int_distribution<std::size_t>(0, max)(rng), ' ');
    for (char& c : w) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    return w;
  };
  for (int round = 0; round < 4000; ++round) {
    const std::string_view alphabet = round % 4 == 3 ? "<a/> " : "<a/>";
    std::vector<std::string> texts(std::uniform_int_distribution<std::size_t>(0, 6)(rng));
    for (auto& t : texts) t = word(alphabet, 4);
    // Long enough beside the list for the one walk to be taken.
    const std::string text = word(alphabet, 400);
    ASSERT_EQ(blank_out(text, texts), oracle(text, texts)) << "round " << round << ": " << text;
  }
}

TEST(Melvar, GoldenRowsAndCleanedMask) {
  const auto l = layout(64, 64);
  struct Case {
    std::string_view question, state, row;
    std::vector<std::size_t> markers;
  };
  const Case cases[] = {
      {R"({"type":"choice","instructions":"Pick<mask>","criteria":{"a":null,"b":"x<mask>"}})",
       "s<mask>t",
       "[CLS]choice question: Pick [SEP]<mask> a<mask> b: x [SEP]s t[SEP]",
       {24, 27}},
      // A noul question: the false option's segment first.
      {R"({"type":"noul","instructions":"Ok?","criteria":{"true":"y","false":"n"}})",
       "",
       "[CLS]noul question: Ok?[SEP]<mask> false: n<mask> true: y[SEP][SEP]",
       {20, 30}},
  };
  for (const auto& c : cases) {
    const auto row = encode(l, c.question, c.state);
    EXPECT_EQ(kEncoder.decode(row.input_ids), c.row);
    EXPECT_EQ(row.marker_pos, c.markers) << c.row;
    for (auto p : row.marker_pos) EXPECT_EQ(row.input_ids[p], 3u);
    EXPECT_FALSE(row.state_truncated);
  }
  // The JSON state text, cleaned the same way.
  const auto ids = l.encode_state(kEncoder, serialize_state(json(R"({"b": 1, "a": "é<mask>"})")));
  EXPECT_EQ(kEncoder.decode(*ids), R"({"b": 1, "a": "é "})");
}

// The head budget shared by the header and the option segments.
TEST(Melvar, HeadBudgetCutsSegmentsAndHeader) {
  const std::string long_instructions = fixtures::chars(60);
  struct Case {
    std::string name;
    std::string criteria;
    std::uint64_t head_max_len;
    Parts expected;
  };
  const Case cases[] = {
      // An option text longer than 48 tokens keeps its marker and 48 ids.
      {"long option", labels(1, 60), 200, {77, {49}, 0}},
      // 3 x 41 ids leave less than 16 of 100: per = max(84 / 3, 4) = 28, header min(16, 78).
      {"equal shares", labels(3, 39), 100, {16, {28, 28, 28}, 0}},
      // 30 options: per = max(84 / 30, 4) = 4, total 120, the header still keeps 8.
      {"header floor", labels(30, 5), 100, {8, std::vector<std::size_t>(30, 4), 0}},
      // Below 16 the spare budget counts as 0: per = 4.
      {"tiny budget", labels(2, 10), 10, {8, {4, 4}, 0}},
  };
  for (const auto& c : cases) {
    const auto l = layout(1000, c.head_max_len);
    const auto row = encode(
        l, R"({"type":"choice","instructions":")" + long_instructions + R"(","criteria":)" + c.criteria + "}", "");
    EXPECT_EQ(parts(row), c.expected) << c.name;
  }
}

TEST(Melvar, StateFillsTheRestAndLongHeadsFail) {
  const std::string q = R"({"type":"choice","instructions":"Q","criteria":["a","b"]})";
  // Head: cls, "choice question: Q" (18), sep, two segments of 3, sep = 27 ids.
  struct Case {
    std::uint64_t max_len;
    std::size_t state_chars, placed;
    bool truncated;
  };
  const Case cases[] = {{40, 0, 0, false}, {40, 12, 12, false}, {40, 13, 12, true}, {28, 5, 0, true}};
  for (const auto& c : cases) {
    const auto row = encode(layout(c.max_len, 100), q, fixtures::chars(c.state_chars));
    EXPECT_EQ(parts(row).state, c.placed) << c.max_len << "/" << c.state_chars;
    EXPECT_EQ(row.state_truncated, c.truncated);
    EXPECT_LE(row.input_ids.size(), c.max_len);
    EXPECT_EQ(row.input_ids.back(), 2u);
  }

  // A head longer than max_len: the row is cut; markers that survive keep
  // their places, a lost one fails with the option budget.
  const auto none = layout(23, 100).encode(kEncoder, {}, question(q));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Error::too_many_options("", 2, 100));
  EXPECT_EQ(none.error().for_question("q1").to_string(),
            R"(question "q1": 2 options exceed the model's option budget (head_max_len=100))");
  const auto fits =
      layout(21, 100).encode(kEncoder, {}, question(R"({"type":"choice","instructions":"Q","criteria":["a"]})"));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->input_ids.size(), 21u);
  EXPECT_EQ(fits->marker_pos, std::vector<std::size_t>{20});
}

TEST(Melvar, EncoderErrorsPassThrough) {
  PieceEncoder failing({{"<mask>", 3}});
  failing.fail_on = "bad";
  const auto l = layout(64, 64);
  EXPECT_EQ(l.encode_state(failing, "bad state").error(), Error::tokenizer("boom"));
  for (auto definition :
       {R"({"type":"noul","instructions":"bad"})", R"({"type":"choice","instructions":"x","criteria":["bad"]})"})
    EXPECT_EQ(l.encode(failing, {}, question(definition)).error(), Error::tokenizer("boom"));
}

TEST(Melvar, ReadsItsConfiguration) {
  auto l = kit::json::from_text<MelvarLayout>(
      R"({"engine":"onnx","layout":"melvar-markers-v1","max_len":8,"head_max_len":4,
          "special_tokens":{"cls":1,"sep":2,"pad":0,"mask":3,"mask_text":"<m>","extra":1}})");
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(l->min_markers, 1u);
  EXPECT_EQ(l->special_tokens.mask_text, "<m>");
  // Missing keys in the order max_len, head_max_len, special_tokens; inside,
  // cls, sep, mask, pad, mask_text.
  const std::pair<std::string_view, std::string_view> missing[] = {
      {R"({"head_max_len":4})", "missing field `max_len`"},
      {R"({"max_len":8,"head_max_len":4,"special_tokens":{"pad":0,"mask_text":""}})", "missing field `cls`"},
      {R"({"max_len":8,"head_max_len":4,"special_tokens":{"cls":1,"sep":2,"mask_text":""}})", "missing field `mask`"},
      {R"({"max_len":8,"head_max_len":4,"special_tokens":{"cls":1,"sep":2,"mask":3,"mask_text":""}})",
       "missing field `pad`"},
  };
  for (const auto& [text, message] : missing) {
    auto r = kit::json::from_text<MelvarLayout>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().to_string().starts_with(message)) << r.error().to_string();
  }
}
