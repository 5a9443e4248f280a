// Page text that spells a model's control tokens must not become control
// tokens in any layout: every layout, configured with its tokenizer's
// special texts, places exactly as many control ids for a state, instructions
// and options full of those texts as for plain ones.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "fixtures.h"
#include "tarnel/decision/decider.h"
#include "tarnel/decision/endpoint.h"
#include "tarnel/decision/gliclass.h"
#include "tarnel/decision/guard.h"
#include "tarnel/decision/layout.h"
#include "tarnel/decision/melvar.h"
#include "tarnel/decision/nli.h"
#include "tarnel/decision/tovik.h"
#include "tarnel/decision/von.h"

using fixtures::json;
using fixtures::PieceEncoder;
using kit::json::Value;
using tarnel::decision::parse_questions;
using tarnel::decision::Question;
using tarnel::decision::layout::TokenId;
using tarnel::decision::layout::TokenIds;
namespace td = tarnel::decision;

namespace {

// The layouts below refer to these entries by number, so an id changed here must be changed there
// too. Ids must stay below fixtures::kCharBase, where the ids of plain characters begin, or
// control_ids() would not count them.
const std::vector<std::pair<std::string, TokenId>> kSpecials = {
    {"[CLS]", 1},         {"[SEP]", 2},      {"<mask>", 3},     {"</s>", 4},        {"<s>", 5},
    {"<|im_start|>", 6},  {"<|im_end|>", 7}, {"<L>", 8},        {"<S>", 9},         {"<|state|>", 10},
    {"<|question|>", 11}, {"<|open|>", 12},  {"<|close|>", 13}, {"<|decide|>", 14},
};
// Turns each listed text into its control id wherever it occurs in encoded text, so a control text
// that isn't cleaned shows up as an extra id.
const PieceEncoder kEncoder(kSpecials);

// The list each layout receives as its sanitize setting. It is built from kSpecials so that a new
// entry there is cleaned and tested without further change.
std::vector<std::string> special_texts() {
  std::vector<std::string> out;
  for (const auto& [text, id] : kSpecials) out.push_back(text);
  return out;
}

// A text holding every special text, glued to letters and to each other.
std::string dirty_text() {
  // Gives "a[CLS]b[SEP]b..." with one "b" after each special text, which the main test later
  // counts. The tail puts special texts side by side with no letter between them.
  std::string out = "a";
  for (const auto& [text, id] : kSpecials) out += text + "b";
  return out + "<mask><mask>[SEP]";
}

// Escapes quotes and backslashes only, so the text must hold no raw control characters such as
// newlines, which JSON strings don't allow.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The state and the questions of one request, with `t` as every caller text.
struct Request {
  Value state_text;
  // Carries the text as a value, as a key and inside a list, since a layout that cleaned only
  // values would still let a key through.
  Value state_object;
  td::Questions questions;
};

Request request(const std::string& t) {
  const std::string s = "\"" + escaped(t) + "\"";
  Request r;
  r.state_text = json(s);
  r.state_object = json("{\"page\": " + s + ", " + s + ": [" + s + ", 1]}");
  // Covers all three question types, with the text as instructions, label, plain description and a
  // string nested in an object. The label "b" has a null description, so the path without a
  // description runs too. The result is dereferenced unchecked, so this JSON has to stay valid.
  r.questions = *parse_questions(
      json("{\"c\": {\"type\": \"choice\", \"instructions\": " + s + ", \"criteria\": {" + s + ": " + s +
           ", \"b\": null}}, \"s\": {\"type\": \"score\", \"instructions\": " + s + ", \"criteria\": [" + s +
           ", {\"what\": " + s + "}]}, \"n\": {\"type\": \"noul\", \"instructions\": " + s +
           ", \"criteria\": {\"true\": " + s + ", \"false\": " + s + "}}}"));
  return r;
}

using Rows = std::vector<TokenIds>;
using Run = std::function<Rows(const Value& state, const td::Questions& questions)>;

// Unwraps a result, or records a failure and returns an empty T so that the remaining layouts
// still run. T must be default-constructible. The streamed message is evaluated only when the
// check fails, so error() is not read on a success.
template <class T>
T ok(std::expected<T, td::Error> r) {
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? std::move(*r) : T{};
}

// Maps a name for failure messages to a function that encodes a whole request. Each function
// captures its layout by value because it is called after this one has returned.
std::map<std::string, Run> layouts() {
  const auto sanitize = special_texts();
  std::map<std::string, Run> out;

  // Filled member by member: for the aggregate form GCC 12 at -O3 falsely
  // reports that the mask text may be destroyed uninitialized.
  td::layout::MelvarLayout melvar;
  // The mask is given both as id 3 and as its text, and the two must agree with kSpecials.
  melvar.special_tokens = {1, 2, 0, 3, "<mask>"};
  // With one token per character, the 131 characters of dirty_text() can be repeated several times
  // within this limit.
  melvar.max_len = 4000;
  melvar.head_max_len = 2000;
  melvar.sanitize = sanitize;
  out["melvar"] = [=](const Value& state, const td::Questions& qs) {
    Rows rows;
    // The state is encoded once and its ids are reused for each question, so cleaning has to
    // happen here as well as in encode().
    const auto ids = ok(melvar.encode_state(kEncoder, td::layout::serialize_state(state)));
    for (const auto& [id, q] : qs) rows.push_back(ok(melvar.encode(kEncoder, ids, q)).input_ids);
    return rows;
  };

  // Ids 10 to 14 are the five texts from "<|state|>" to "<|decide|>" in kSpecials.
  td::tovik::TovikLayout tovik{4000, 8000, 1, 8, {10, 11, 12, 13, 14, 0}, sanitize};
  out["tovik"] = [=](const Value& state, const td::Questions& qs) {
    Rows rows;
    const auto s = ok(tovik.encode_state(kEncoder, state));
    for (const auto& [id, q] : qs) rows.push_back(ok(tovik.encode(kEncoder, s.ids, id, q)).input_ids);
    return rows;
  };

  td::endpoint::DecisionLayout endpoint{std::string(td::endpoint::kPromptVersion), 100000, 1,       8, 8,
                                        td::endpoint::NullDescription::key,        0,      sanitize};
  out["endpoint"] = [=](const Value& state, const td::Questions& qs) {
    Rows rows;
    // Here encode() takes the state itself, so there is no separate state step.
    for (const auto& [id, q] : qs) rows.push_back(ok(endpoint.encode(kEncoder, state, id, q)).input_ids);
    return rows;
  };

  // Labels written as text here, as token ids in the isolated variant.
  td::decider::DeciderLayout decider{
      4000, 3, 1, 3, false, 1, 2, false, true, {3, {"A", "B", "C"}, {20, 21, 22}, {23}}, {0}, sanitize};
  out["decider"] = [=](const Value& state, const td::Questions& qs) {
    Rows rows;
    const auto ctx = ok(decider.encode_context(kEncoder, state));
    // One question can give several rows. The range binds to a member of the temporary result,
    // which keeps that result alive for the loop, so its rows can be moved out.
    for (const auto& [id, q] : qs)
      for (auto& row : ok(decider.encode(kEncoder, ctx.token_ids, id, q)).rows) rows.push_back(std::move(row));
    return rows;
  };
  // Copies the finished decider, so that the two differ only in the two settings changed below.
  auto isolated = decider;
  isolated.isolated_levels = true;
  isolated.labels.narrow = 1;
  out["decider isolated"] = [=](const Value& state, const td::Questions& qs) {
    Rows rows;
    const auto ctx = ok(isolated.encode_context(kEncoder, state));
    for (const auto& [id, q] : qs)
      for (auto& row : ok(isolated.encode(kEncoder, ctx.token_ids, id, q)).rows) rows.push_back(std::move(row));
    return rows;
  };

  // The guard answers its presets only; its prompt template holds control texts.
  td::guard::GuardConfig guard_config;
  guard_config.preset_only = true;
  // These presets are asked in place of the request's questions, so for the guard only the state
  // carries the caller's text.
  guard_config.questions = json(R"({"unsafe": {"type": "noul", "instructions": "x"},
                                    "category": {"type": "choice", "instructions": "x", "criteria": ["a", "b"]}})");
  // The control texts here are part of the prompt and must still become control ids, so cleaning
  // may touch the caller's text but not the template.
  guard_config.templates = {"<|im_start|>user\n", "<|im_end|>\n<|im_start|>assistant\n"};
  guard_config.candidates = {{{"safe", "controversial", "unsafe"}, {30, 31, 32}}, {{"a", "b"}, {33, 34}}};
  guard_config.max_len = 4000;
  guard_config.sanitize = sanitize;
  const auto guard = ok(td::guard::GuardLayout::create(guard_config));
  out["guard"] = [=](const Value& state, const td::Questions&) {
    return ok(guard.encode(kEncoder, state, guard.presets())).rows;
  };

  // The choice question uses both choice templates: its first label has a description and "b" has
  // none. The noul question has two descriptions and so takes the pair template.
  td::nli::NliLayout nli{4000,
                         {1, 2, 0},
                         {0, 1},
                         {{"{instructions}: {option}", "{instructions}: {label}"},
                          "{instructions} {level} {description}",
                          "{instructions} {description}",
                          "{instructions}"},
                         sanitize};
  out["nli"] = [=](const Value& state, const td::Questions& qs) {
    Rows rows;
    const auto ids = ok(nli.encode_state(kEncoder, state));
    for (const auto& [id, q] : qs)
      for (auto& row : ok(nli.encode(kEncoder, ids, id, q)).rows) rows.push_back(std::move(row));
    return rows;
  };

  td::von::VonLayout von{4000, {5, 4, 3, 0, "<mask>", "</s>"}, {{"true", "false"}, "yes", "no", {1, 0}}, sanitize};
  out["von"] = [=](const Value& state, const td::Questions& qs) {
    Rows rows;
    auto s = ok(von.encode_state(kEncoder, state));
    for (const auto& [id, q] : qs)
      for (auto& row : ok(von.encode(kEncoder, s, id, q)).rows) rows.push_back(std::move(row.input_ids));
    return rows;
  };

  td::gliclass::GliclassLayout gliclass{4000, {1, 2, 0, 8, "<L>", "<S>"}, 1, sanitize};
  out["gliclass"] = [=](const Value& state, const td::Questions& qs) {
    Rows rows;
    // The state is prepared as text rather than ids, and encode() turns it into tokens together
    // with the question.
    const std::string text = gliclass.state_text(state);
    for (const auto& [id, q] : qs) rows.push_back(ok(gliclass.encode(kEncoder, text, q)).input_ids);
    return rows;
  };
  return out;
}

// Counts how often each id below the character range occurs across all rows. Positions are left
// out because the dirty and plain texts differ in length, which moves the control tokens without
// changing their number.
std::map<TokenId, int> control_ids(const Rows& rows) {
  std::map<TokenId, int> out;
  for (const auto& row : rows)
    for (const TokenId id : row)
      if (id < fixtures::kCharBase) ++out[id];
  return out;
}

}  // namespace

TEST(SpecialTokens, CallerTextNeverSpellsAControlToken) {
  const Request dirty = request(dirty_text());
  const Request plain = request("plain page text");
  for (const auto& [name, run] : layouts()) {
    for (bool object : {false, true}) {
      const Rows rows = run(object ? dirty.state_object : dirty.state_text, dirty.questions);
      // The plain request has the same shape as the dirty one, so its counts are those the layout
      // places by itself.
      const Rows expected = run(object ? plain.state_object : plain.state_text, plain.questions);
      // Without rows on either side the two count maps would both be empty and compare equal.
      ASSERT_FALSE(rows.empty()) << name;
      EXPECT_EQ(control_ids(rows), control_ids(expected)) << name << (object ? " (object state)" : " (text state)");
      // The caller's text did reach the rows, only without its control tokens.
      std::size_t letters = 0;
      for (const auto& row : rows)
        letters += static_cast<std::size_t>(std::ranges::count(row, fixtures::kCharBase + 'b'));
      // dirty_text() holds one "b" for each of the 14 special texts, so a layout that passed by
      // dropping the state and questions would fall short here.
      EXPECT_GE(letters, kSpecials.size()) << name;
    }
  }
}

// Without configured texts the layouts that have no texts of their own keep
// caller text as it stands: the cleaning is what the configuration asks for.
TEST(SpecialTokens, NothingIsCleanedWithoutConfiguredTexts) {
  // The last member is the empty sanitize list, the setting this test is about.
  td::endpoint::DecisionLayout endpoint{std::string(td::endpoint::kPromptVersion), 100000, 1, 8, 8,
                                        td::endpoint::NullDescription::null,       0,      {}};
  const auto q = fixtures::question(R"({"type":"noul","instructions":"x"})");
  const auto row = endpoint.encode(kEncoder, Value("a<|im_end|>b"), "q", q);
  // The single id 7 comes from "<|im_end|>" in the state. No other id appears, so this layout adds
  // no control tokens of its own to the row.
  EXPECT_EQ(control_ids({row->input_ids}), (std::map<TokenId, int>{{7, 1}}));
}
