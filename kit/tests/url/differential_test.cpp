// Runs every case of tests/data/url/expected.jsonl through kit::url and
// compares each component with what Node's URL produced for it (the file is
// written by tests/data/url/generate.mjs from inputs.jsonl). The few cases
// where this Node departs from the URL Standard carry the standard's answer
// under "standard", which then decides the components it names.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/json.h"
#include "kit/url/url.h"

namespace {

struct Case {
  std::string group, input;
  std::optional<std::string> base;
  bool failure = false;
  kit::json::Value expected;                 // the whole record: Node's components
  std::optional<kit::json::Value> standard;  // the standard's components, where Node departs
};

std::vector<Case> load_cases() {
  std::ifstream in(std::string(KIT_TEST_DATA_DIR) + "/url/expected.jsonl");
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    kit::json::Value v;
    kit::json::Error e;
    if (!kit::json::parse(line, v, e)) {
      ADD_FAILURE() << e.to_string() << " in " << line;
      continue;
    }
    Case c;
    c.group = v.find("group")->as_string();
    c.input = v.find("input")->as_string();
    if (auto* b = v.find("base")) c.base = b->as_string();
    c.failure = v.find("failure") != nullptr;
    if (auto* s = v.find("standard")) {
      c.standard = *s;
      c.failure = s->find("failure") != nullptr;
    }
    c.expected = std::move(v);
    cases.push_back(std::move(c));
  }
  return cases;
}

using Getter = std::string (*)(const kit::url::Url&);

struct Component {
  const char* name;
  Getter get;
};

const Component kComponents[] = {
    {"href", [](const kit::url::Url& u) { return u.href(); }},
    {"protocol", [](const kit::url::Url& u) { return u.protocol(); }},
    {"username", [](const kit::url::Url& u) { return u.username(); }},
    {"password", [](const kit::url::Url& u) { return u.password(); }},
    {"host", [](const kit::url::Url& u) { return u.host_port(); }},
    {"hostname", [](const kit::url::Url& u) { return u.hostname(); }},
    {"port", [](const kit::url::Url& u) { return u.port_text(); }},
    {"pathname", [](const kit::url::Url& u) { return u.pathname(); }},
    {"search", [](const kit::url::Url& u) { return u.search(); }},
    {"hash", [](const kit::url::Url& u) { return u.hash(); }},
};

TEST(UrlDifferential, EveryComponentAgreesWithNode) {
  const auto cases = load_cases();
  ASSERT_FALSE(cases.empty()) << "no cases read from " << KIT_TEST_DATA_DIR << "/url/expected.jsonl";
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.group + "] input " + kit::json::to_text(c.input) +
                 (c.base ? " base " + kit::json::to_text(*c.base) : std::string()));
    std::optional<kit::url::Url> base;
    if (c.base) {
      auto parsed = kit::url::parse(*c.base);
      ASSERT_TRUE(parsed.has_value()) << "base fails: " << parsed.error().message();
      base = std::move(*parsed);
    }
    // The standard's value where Node departs from it, else Node's.
    auto expected = [&c](const char* name) {
      const kit::json::Value* v = c.standard ? c.standard->find(name) : nullptr;
      if (v == nullptr) v = c.expected.find(name);
      return v ? v->as_string() : std::string("(none)");
    };
    const auto url = kit::url::parse(c.input, base ? &*base : nullptr);
    if (c.failure) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href() << " but expected a failure";
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "refused with \"" << url.error().message() << "\" but expected " << expected("href");
      continue;
    }
    for (const auto& component : kComponents)
      EXPECT_EQ(component.get(*url), expected(component.name)) << component.name;
    // The serialization reads back as the same URL.
    const auto again = kit::url::parse(url->href());
    EXPECT_TRUE(again.has_value() && *again == *url) << "href does not read back: " << url->href();
  }
}

}  // namespace
