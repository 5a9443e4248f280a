// Checks records declared through kit::json against a serde oracle file: one
// line per case with `target`, `input`, then `ok` (the decoded value written
// back) or `text_error` (the message with its position), and, for inputs
// that are valid JSON, `value_ok` or `value_error` (read from a parsed
// Value). The files are written by the Rust crates under */tests/oracle.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/json.h"
#include "kit/json/number_text.h"

namespace test_support::oracle {

using kit::json::Value;

struct Outcome {
  std::optional<std::string> ok, error;
};

struct Target {
  std::function<Outcome(const std::string&)> text;
  std::function<Outcome(const Value&)> value;
};

template <class T>
Target target() {
  return {[](const std::string& input) -> Outcome {
            auto r = kit::json::from_text<T>(input);
            if (r) return {kit::json::to_text(*r), std::nullopt};
            return {std::nullopt, r.error().to_string()};
          },
          [](const Value& v) -> Outcome {
            auto r = kit::json::from_value<T>(v);
            if (r) return {kit::json::to_compact(kit::json::to_value(*r)), std::nullopt};
            return {std::nullopt, r.error().to_string()};
          }};
}

// The reference writes maps sorted by key; compare written values with every
// object sorted. Key order is the unit tests' job.
inline Value sorted(const Value& v) {
  if (auto* a = v.if_array()) {
    kit::json::Array out;
    for (const auto& e : *a) out.push_back(sorted(e));
    return out;
  }
  if (auto* o = v.if_object()) {
    std::vector<kit::json::Member> m(o->begin(), o->end());
    std::sort(m.begin(), m.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    kit::json::Object out;
    for (auto& [k, x] : m) out.insert_or_assign(k, sorted(x));
    return out;
  }
  return v;
}

inline std::string canonical(const std::string& text) {
  Value v;
  kit::json::Error e;
  if (!kit::json::parse(text, v, e)) return "unparsable: " + text;
  return kit::json::to_compact(sorted(v));
}

// The reference prints floats inside messages in Rust's plain form ("10000");
// ours are the shortest round-trip form ("10000.0").
inline std::string normalize_message(const std::string& m) {
  static constexpr std::string_view lead = "floating point `";
  std::string out;
  std::size_t last = 0;
  for (std::size_t at = m.find(lead); at != std::string::npos; at = m.find(lead, last)) {
    const std::size_t begin = at + lead.size();
    const std::size_t close = m.find('`', begin);
    if (close == std::string::npos) break;
    out.append(m, last, begin - last);
    out += kit::json::format_double(std::strtod(m.substr(begin, close - begin).c_str(), nullptr));
    last = close;
  }
  return out.append(m, last);
}

inline void expect_outcome(const Outcome& got, const Value& want, std::string_view ok_key, std::string_view error_key,
                           const std::string& where) {
  if (const Value* ok = want.find(ok_key)) {
    ASSERT_TRUE(got.ok) << where << " failed: " << got.error.value_or("");
    EXPECT_EQ(canonical(*got.ok), canonical(kit::json::to_compact(*ok))) << where;
  } else if (const Value* error = want.find(error_key)) {
    ASSERT_TRUE(got.error) << where << " read " << got.ok.value_or("");
    EXPECT_EQ(*got.error, normalize_message(error->as_string())) << where;
  }
}

// Runs every case of the oracle file through its target, from text and from
// a parsed Value; returns the number of cases.
inline std::size_t check_oracle_file(const std::string& path, const std::map<std::string, Target>& targets) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::string line;
  std::size_t cases = 0;
  while (std::getline(in, line)) {
    Value c;
    kit::json::Error e;
    if (!kit::json::parse(line, c, e)) {
      ADD_FAILURE() << e.to_string();
      continue;
    }
    const std::string& name = c.find("target")->as_string();
    const std::string& input = c.find("input")->as_string();
    const auto t = targets.find(name);
    if (t == targets.end()) {
      ADD_FAILURE() << "unknown target " << name;
      continue;
    }
    const std::string where = name + " <- " + input.substr(0, 160);
    expect_outcome(t->second.text(input), c, "ok", "text_error", "text: " + where);
    Value v;
    if (kit::json::parse(input, v, e))
      expect_outcome(t->second.value(v), c, "value_ok", "value_error", "value: " + where);
    ++cases;
  }
  return cases;
}

}  // namespace test_support::oracle
