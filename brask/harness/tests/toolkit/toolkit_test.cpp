/*
 * Checks three parts of the tool layer: how an output's blocks render to one text, what a tool
 * error keeps once it is redacted, and how the registry stores, finds and replaces entries. The
 * registry test wraps small Echo values in ToolEntry objects, and a shared counter in them reveals
 * when their schema is built.
 */
#include <gtest/gtest.h>

#include "brask/harness/toolkit/tool.h"
#include "kit/json/json.h"

namespace brask::harness::toolkit {
namespace {

// The result is dereferenced without a check, so pass only valid JSON.
kit::json::Value parse(std::string_view text) { return *kit::json::from_text<kit::json::Value>(text); }

TEST(ToolOutput, Renders) {
  struct Case {
    ToolOutput output;
    std::string want;
  };
  // Blocks are joined by a newline. JSON loses its spaces but keeps its member order, b before a,
  // and an image shows its media type in place of its data.
  const Case cases[] = {
      {ToolOutput::text("plain\ntext"), "plain\ntext"},
      {ToolOutput::json(parse(R"({ "b": 1, "a": [true, null] })")), R"({"b":1,"a":[true,null]})"},
      {ToolOutput{{TextBlock{"one"}, JsonBlock{parse("[1]")}, ImageBlock{"image/png", "AAAA"}, TextBlock{"two"}}},
       "one\n[1]\n<image image/png>\ntwo"},
      {ToolOutput{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.output.render(), c.want);
}

TEST(ToolExecutionError, RedactionKeepsEverythingButTheOutput) {
  const std::pair<ErrorKind, std::string_view> texts[] = {
      {ErrorKind::invalid_arguments, "tool arguments were invalid"},
      {ErrorKind::timeout, "tool execution timed out"},
      {ErrorKind::cancelled, "tool execution was cancelled"},
      {ErrorKind::not_found, "the requested tool or resource was not found"},
      {ErrorKind::permission_denied, "the tool denied the request"},
      {ErrorKind::rate_limited, "the tool was rate limited; try again later"},
      {ErrorKind::provider, "the tool provider failed"},
      {ErrorKind::network, "the tool could not reach its upstream service"},
      {ErrorKind::other, "the tool failed"},
  };
  // A minimal error source: a to_string is all that it offers.
  struct Why {
    std::string to_string() const { return "because"; }
  };
  for (const auto& [kind, text] : texts) {
    auto e = ToolExecutionError::visible("secret detail", kind, RetryHint::yes);
    e.code = "CODE";
    e.http_status = 502;
    e.source = make_source(Why{});
    // Redacting consumes the error, so the checks below compare with literals, not with e.
    auto r = std::move(e).redacted();
    EXPECT_EQ(r.output, ToolOutput::text(std::string(text)));
    // The message still holds the detail; only the output is replaced, so the message is not fit
    // to show in its place.
    EXPECT_EQ(r.message, "secret detail");
    EXPECT_EQ(r.kind, kind);
    EXPECT_EQ(r.retry, RetryHint::yes);
    EXPECT_EQ(r.code, "CODE");
    EXPECT_EQ(r.http_status, 502);
    EXPECT_FALSE(r.refusal);
    // Getting the source back by its concrete type shows it survived, and the assertion guards the
    // dereference that follows.
    ASSERT_NE(r.source_as<Why>(), nullptr);
    EXPECT_EQ(r.source->to_string(), "because");
  }
}

// A tool whose description and schema come from its value, counting how
// often they are built.
struct Echo {
  std::string label;
  // Shared, so copies of an Echo all raise the same count, even from the const parameters().
  std::shared_ptr<int> built = std::make_shared<int>(0);
  std::string name() const { return "echo_" + label; }
  std::string description() const { return "Echo for " + label; }
  kit::json::Value parameters() const {
    ++*built;
    return parse(R"({"type":"object","properties":{},"additionalProperties":false})");
  }
  // The label in the result tells which entry was called.
  ToolResult call(std::string_view arguments, std::stop_token) const {
    return ToolOutput::text(label + ":" + std::string(arguments));
  }
};
static_assert(Tool<Echo>);

TEST(ToolRegistry, KeepsInsertionOrderAndSharesTheValue) {
  ToolRegistry registry;
  auto counter = std::make_shared<int>(0);
  for (std::string label : {"c", "a", "b"}) registry.insert(ToolEntry::make(Echo{label, counter}));
  EXPECT_EQ(*counter, 3);  // one definition per entry, made at insertion

  std::vector<std::string> names;
  for (const auto& d : registry.definitions()) names.push_back(d.name);
  // The labels went in as c, a, b, so a sorted listing would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"echo_c", "echo_a", "echo_b"}));

  const ToolEntry* a = registry.find("echo_a");
  ASSERT_NE(a, nullptr);
  // Lookup is case-sensitive.
  EXPECT_EQ(registry.find("echo_A"), nullptr);
  const auto described = a->describe();
  EXPECT_EQ(described.name, a->definition().name);
  EXPECT_EQ(described.description, "Echo for a");
  EXPECT_EQ(described.parameters, a->definition().parameters);
  EXPECT_EQ(a->call("{}")->render(), "a:{}");

  // Replacing a name keeps its place.
  registry.insert(ToolEntry::make(Echo{"c", counter}));
  EXPECT_EQ(registry.definitions().front().name, "echo_c");
  // Still 3, not 4: the second echo_c took over the first one's entry.
  EXPECT_EQ(registry.size(), 3u);
}

}  // namespace
}  // namespace brask::harness::toolkit
