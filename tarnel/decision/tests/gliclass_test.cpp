/*
 * Checks how a question becomes a Call (label texts, prompt and mode), how the call and the
 * cleaned state text form a token row, and how the model's logits map back to options. The mode
 * chosen in Call::make() ties the two ends together: it decides how many labels the row carries
 * and how option_logits() reads the result.
 */
#include "tarnel/decision/gliclass.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kit/json/json.h"

using fixtures::json;
using fixtures::PieceEncoder;
using fixtures::question;
using tarnel::decision::Error;
using tarnel::decision::gliclass::Call;
using tarnel::decision::gliclass::GliclassLayout;
using tarnel::decision::gliclass::GliclassRow;
using tarnel::decision::gliclass::Mode;
using tarnel::decision::gliclass::option_logits;

namespace {

// These ids must agree with special_tokens in layout(), or the markers written as text would not
// be found in the encoded row.
const PieceEncoder kEncoder({{"[CLS]", 1}, {"[SEP]", 2}, {"<L>", 3}, {"<S>", 4}});

GliclassLayout layout() {
  GliclassLayout l;
  l.max_len = 100;
  l.special_tokens = {1, 2, 0, 3, "<L>", "<S>"};
  l.sanitize = {"[SEP]", "[CLS]"};
  return l;
}

}  // namespace

TEST(Gliclass, CallsAndTexts) {
  const auto l = layout();
  struct Case {
    std::string_view definition;
    std::vector<std::string> labels;
    std::string prompt;
    Mode mode;
    std::string text;
  };
  // Score labels carry their index, and noul labels put false first. A noul question is a pair
  // only if both descriptions have text; the empty "false" turns the last case into single mode,
  // where the instructions become the one label and the prompt stays empty, so they are not
  // written twice.
  const Case cases[] = {
      {R"({"type":"choice","instructions":"Which colour?","criteria":["red","blue"]})",
       {"red", "blue"},
       "Which colour?",
       Mode::options,
       R"(<L>red<L>blue<S>Which colour?{"car": "red"})"},
      {R"({"type":"score","instructions":"How?","criteria":["lo","mid","hi"]})",
       {"level 0: lo", "level 1: mid", "level 2: hi"},
       "How?",
       Mode::options,
       R"(<L>level 0: lo<L>level 1: mid<L>level 2: hi<S>How?{"car": "red"})"},
      {R"({"type":"noul","instructions":"Open?","criteria":{"true":"open","false":{"k":"shut"}}})",
       {R"({"k": "shut"})", "open"},
       "Open?",
       Mode::pair,
       R"(<L>{"k": "shut"}<L>open<S>Open?{"car": "red"})"},
      {R"({"type":"noul","instructions":"Open?","criteria":{"true":"open","false":""}})",
       {"Open?"},
       "",
       Mode::single,
       R"(<L>Open?<S>{"car": "red"})"},
  };
  const std::string state = l.state_text(json(R"({"car": "red"})"));
  for (const auto& c : cases) {
    const Call call = Call::make(question(c.definition));
    EXPECT_EQ(call.label_texts, c.labels) << c.definition;
    EXPECT_EQ(call.prompt, c.prompt);
    EXPECT_EQ(call.mode, c.mode);
    EXPECT_EQ(l.text(state, call), c.text);
  }
  // Sanitized texts in list order, then the marker texts, each by a blank.
  EXPECT_EQ(l.state_text(json(R"("a<S>b[SEP]c<L>d")")), "a b c d");
}

TEST(Gliclass, RowsCutsAndMarkers) {
  auto l = layout();
  const auto q = question(R"({"type":"choice","instructions":"Q","criteria":["a","b"]})");
  struct Case {
    std::uint64_t max_len;
    std::string state;
    std::string row;
    bool truncated;
  };
  const Case cases[] = {
      {100, "xyz", "[CLS]<L>a<L>b<S>Qxyz[SEP]", false},
      {8, "xyz", "[CLS]<L>a<L>b<S>Q[SEP]", true},
      {8, "", "[CLS]<L>a<L>b<S>Q[SEP]", false},
  };
  // The head "[CLS]<L>a<L>b<S>Q" is 7 tokens and "[SEP]" one more, so max_len=8 leaves no room for
  // the state. Dropping "xyz" sets state_truncated, while an empty state loses nothing and leaves
  // it false.
  for (const auto& c : cases) {
    l.max_len = c.max_len;
    const auto row = l.encode(kEncoder, c.state, q);
    ASSERT_TRUE(row) << row.error().to_string();
    EXPECT_EQ(kEncoder.decode(row->input_ids), c.row);
    EXPECT_EQ(row->label_pos, (std::vector<std::size_t>{1, 3}));
    EXPECT_EQ(row->state_truncated, c.truncated);
  }

  // Lost markers: the option budget, counting two options in single mode.
  const std::pair<std::uint64_t, std::string_view> lost[] = {
      {4, R"({"type":"choice","instructions":"Q","criteria":["a","b"]})"},
      {2, R"({"type":"noul","instructions":"Q"})"}};
  for (const auto& [max_len, definition] : lost) {
    l.max_len = max_len;
    const auto r = l.encode(kEncoder, "", question(definition));
    ASSERT_FALSE(r) << definition;
    // The count is 2 for the noul question as well, although single mode writes one label, and the
    // budget reported is max_len.
    EXPECT_EQ(r.error(), Error::too_many_options("", 2, max_len));
  }

  // A text that still tokenizes to the marker is refused.
  l.max_len = 100;
  // "%%" shares id 3 with "<L>", so the row holds a third marker where two labels were written.
  // Cleaning the text cannot catch this; it shows only in the ids.
  const PieceEncoder joining({{"<L>", 3}, {"<S>", 4}, {"%%", 3}});
  const auto extra = l.encode(joining, "50%%", q);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().to_string(),
            "the instructions and state together form the model's <L> marker; rephrase them");

  PieceEncoder failing;
  failing.fail_on = "Q";
  EXPECT_EQ(l.encode(failing, "", q).error(), Error::tokenizer("boom"));
}

TEST(Gliclass, OptionLogits) {
  using V = std::vector<float>;
  const float logits[] = {1.5f, -2};
  EXPECT_EQ(option_logits(Mode::options, logits), (V{1.5f, -2}));
  EXPECT_EQ(option_logits(Mode::pair, logits), (V{1.5f, -2}));
  // One logit has to serve two options: the first is fixed at 0 and the second takes the logit, so
  // a softmax over the pair equals the sigmoid of 1.5.
  EXPECT_EQ(option_logits(Mode::single, std::span(logits, 1)), (V{0, 1.5f}));
  EXPECT_EQ(option_logits(Mode::single, {}), V{});
  EXPECT_EQ(option_logits(Mode::options, {}), V{});
}

TEST(Gliclass, ReadsItsConfiguration) {
  const auto l = kit::json::from_text<GliclassLayout>(
      R"({"engine":"onnx","max_len":9,"special_tokens":[1,2,0,3,"<L>","<S>"],"sanitize":["<L>"]})");
  ASSERT_TRUE(l) << l.error().to_string();
  // min_markers is absent from the text and reads as 1, whereas an absent sanitize list is an
  // error.
  EXPECT_EQ(l->min_markers, 1u);
  EXPECT_EQ(l->special_tokens.text_sep_text, "<S>");
  const auto missing = kit::json::from_text<GliclassLayout>(R"({"max_len":9,"special_tokens":[1,2,0,3,"<L>","<S>"]})");
  EXPECT_TRUE(missing.error().to_string().starts_with("missing field `sanitize`"));
}
