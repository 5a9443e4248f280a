// Reads every case of the reference corpus (tests/data/serde_oracle.jsonl,
// produced by tests/oracle) through our reader and compares outcomes: the
// decoded value written back, or the exact error message with its position,
// from text and from an already parsed Value.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixtures.h"
#include "kit/json/number_text.h"

using namespace kit::json;

namespace {

struct Case {
  std::string target, input;
  std::optional<std::string> ok, text_error, value_ok, value_error;
};

std::vector<Case> load_cases() {
  std::ifstream in(std::string(KIT_TEST_DATA_DIR) + "/serde_oracle.jsonl");
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    Value v;
    Error e;
    // Expected values may nest deeper than the limit under test.
    if (!parse(line, v, e, 1000)) {
      ADD_FAILURE() << e.to_string();
      continue;
    }
    Case c;
    c.target = v.find("target")->as_string();
    c.input = v.find("input")->as_string();
    // `ok` and `value_ok` hold the written value as JSON, not as a string.
    if (auto* x = v.find("ok")) c.ok = to_compact(*x);
    if (auto* x = v.find("value_ok")) c.value_ok = to_compact(*x);
    if (auto* x = v.find("text_error")) c.text_error = x->as_string();
    if (auto* x = v.find("value_error")) c.value_error = x->as_string();
    cases.push_back(std::move(c));
  }
  return cases;
}

// The reference sorts object keys; we keep them in order. Compare sorted.
Value sorted(const Value& v) {
  if (auto* a = v.if_array()) {
    Array out;
    for (const auto& e : *a) out.push_back(sorted(e));
    return out;
  }
  if (auto* o = v.if_object()) {
    std::vector<Member> m(o->begin(), o->end());
    std::sort(m.begin(), m.end(), [](const Member& x, const Member& y) { return x.first < y.first; });
    Object out;
    for (auto& [k, x] : m) out.insert_or_assign(k, sorted(x));
    return out;
  }
  return v;
}

std::string canonical(const std::string& text) {
  Value v;
  Error e;
  if (!parse(text, v, e, 1000)) return "unparsable: " + text;
  return to_compact(sorted(v));
}

// The reference prints floats inside messages with Rust's plain Display
// ("1", "100000000000000000000"); ours are the shortest round-trip form
// ("1.0", "1e20"). Rewrite its floats into our form before comparing.
std::string normalize_message(const std::string& m) {
  static const std::string lead = "floating point `";
  std::string out;
  std::size_t at = 0;
  for (std::size_t p; (p = m.find(lead, at)) != std::string::npos;) {
    const std::size_t start = p + lead.size();
    const std::size_t stop = m.find('`', start);
    out.append(m, at, start - at);
    out += format_double(std::strtod(m.substr(start, stop - start).c_str(), nullptr));
    at = stop;
  }
  out.append(m, at);
  return out;
}

struct Outcome {
  std::optional<std::string> ok, error;
};

template <class T>
Outcome run_text(const std::string& input) {
  auto r = from_text<T>(input);
  if (r) return {to_text(*r), std::nullopt};
  return {std::nullopt, r.error().to_string()};
}

template <class T>
Outcome run_value(const Value& v) {
  auto r = from_value<T>(v);
  if (r) return {to_text(*r), std::nullopt};
  return {std::nullopt, r.error().to_string()};
}

template <class F>
Outcome dispatch(const std::string& target, F&& f) {
  if (target == "Value") return f(std::type_identity<Value>{});
  if (target == "Outer") return f(std::type_identity<fixtures::Outer>{});
  if (target == "Inner") return f(std::type_identity<fixtures::Inner>{});
  if (target == "Shape") return f(std::type_identity<fixtures::Shape>{});
  if (target == "Mode") return f(std::type_identity<fixtures::Mode>{});
  if (target == "Scores") return f(std::type_identity<fixtures::Scores>{});
  if (target == "Pick") return f(std::type_identity<fixtures::Pick>{});
  if (target == "Picks") return f(std::type_identity<fixtures::Picks>{});
  if (target == "Vec<u8>") return f(std::type_identity<std::vector<std::uint8_t>>{});
  if (target == "Option<u64>") return f(std::type_identity<std::optional<std::uint64_t>>{});
  ADD_FAILURE() << "unknown target " << target;
  return {};
}

// Inputs whose decimal text the reference rounds wrongly; ours is the
// correctly rounded double.
bool reference_misrounds(const std::string& input) {
  return input.find("9007199254740993") != std::string::npos ||
         input.find("2.2250738585072011e-308") != std::string::npos;
}

void expect_outcome(const Outcome& got, const std::optional<std::string>& ok, const std::optional<std::string>& err,
                    const std::string& where) {
  if (ok) {
    ASSERT_TRUE(got.ok) << where << " failed: " << got.error.value_or("");
    EXPECT_EQ(canonical(*got.ok), canonical(*ok)) << where;
  } else if (err) {
    ASSERT_TRUE(got.error) << where << " read " << got.ok.value_or("") << ", expected error " << *err;
    EXPECT_EQ(*got.error, normalize_message(*err)) << where;
  }
}

}  // namespace

TEST(JsonOracle, MatchesReferenceMessagesAndValues) {
  const auto cases = load_cases();
  ASSERT_GT(cases.size(), 200u);
  for (const auto& c : cases) {
    if (reference_misrounds(c.input)) continue;
    const std::string where = c.target + " <- " + c.input.substr(0, 200);
    const auto text = dispatch(c.target, [&](auto t) { return run_text<typename decltype(t)::type>(c.input); });
    expect_outcome(text, c.ok, c.text_error, "text: " + where);
    if (c.value_ok || c.value_error) {
      Value v;
      Error e;
      ASSERT_TRUE(parse(c.input, v, e)) << where << ": " << e.to_string();
      const auto val = dispatch(c.target, [&](auto t) { return run_value<typename decltype(t)::type>(v); });
      expect_outcome(val, c.value_ok, c.value_error, "value: " + where);
    }
  }
}

TEST(JsonOracle, CorrectlyRoundsWhereTheReferenceDoesNot) {
  for (auto [text, want] : std::vector<std::pair<std::string, double>>{
           {"9007199254740993.0", 9007199254740992.0}, {"2.2250738585072011e-308", 2.2250738585072009e-308}}) {
    auto r = from_text<double>(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want) << text;
  }
}
