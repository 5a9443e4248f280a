// Reads every case of the reference corpus (data/rpc_corpus.jsonl, answered
// by the Rust records in oracle/ into data/rpc_oracle.jsonl) into the RPC
// records and compares outcomes: the decoded record written back, or the
// exact error message with its position, from text and from a parsed Value.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "ilvo/client/records.h"
#include "kit/json/number_text.h"

namespace ilvo::client {
namespace {

using kit::json::Value;

struct Outcome {
  std::optional<std::string> ok, error;
};

template <class T>
Outcome from_text_outcome(const std::string& input) {
  auto r = kit::json::from_text<T>(input);
  if (r) return {kit::json::to_text(*r), std::nullopt};
  return {std::nullopt, r.error().to_string()};
}

template <class T>
Outcome from_value_outcome(const Value& v) {
  auto r = kit::json::from_value<T>(v);
  if (r) return {kit::json::to_compact(kit::json::to_value(*r)), std::nullopt};
  return {std::nullopt, r.error().to_string()};
}

struct Target {
  std::function<Outcome(const std::string&)> text;
  std::function<Outcome(const Value&)> value;
};

template <class T>
Target target() {
  return {from_text_outcome<T>, from_value_outcome<T>};
}

const std::map<std::string, Target>& targets() {
  static const std::map<std::string, Target> all = {
      {"RpcResponse<Value>", target<RpcResponse<Value>>()},
      {"RpcResponse<DeletedData>", target<RpcResponse<DeletedData>>()},
      {"RpcResponse<ObservationOperationData>", target<RpcResponse<ObservationOperationData>>()},
      {"RpcResponse<ObservationFindData>", target<RpcResponse<ObservationFindData>>()},
      {"RpcResponse<StatusReport>", target<RpcResponse<StatusReport>>()},
      {"RpcResponse<Health>", target<RpcResponse<Health>>()},
      {"RpcResponse<SessionListData>", target<RpcResponse<SessionListData>>()},
      {"RpcResponse<ProxyListData>", target<RpcResponse<ProxyListData>>()},
      {"RpcFailure", target<RpcFailure>()},
      {"RpcError", target<RpcError>()},
      {"Page", target<Page>()},
      {"Session", target<Session>()},
      {"SessionData", target<SessionData>()},
      {"SessionLifetime", target<SessionLifetime>()},
      {"ProxyTls", target<ProxyTls>()},
      {"Proxy", target<Proxy>()},
      {"OxylabsProxy", target<OxylabsProxy>()},
      {"ProxyListData", target<ProxyListData>()},
      {"ObservationMode", target<ObservationMode>()},
      {"ObservationOperationData", target<ObservationOperationData>()},
      {"PageObservation", target<PageObservation>()},
      {"ObservationViewport", target<ObservationViewport>()},
      {"ObservationContent", target<ObservationContent>()},
      {"ObservationElement", target<ObservationElement>()},
      {"ObservationBounds", target<ObservationBounds>()},
      {"Action", target<Action>()},
      {"Vec<Action>", target<std::vector<Action>>()},
      {"FuzzyLinkMatch", target<FuzzyLinkMatch>()},
      {"ObservationAction", target<ObservationAction>()},
      {"ObservationActionKind", target<ObservationActionKind>()},
      {"ObservationNavigation", target<ObservationNavigation>()},
      {"PageCapture", target<PageCapture>()},
      {"PageOperationData", target<PageOperationData>()},
      {"ScreenshotFormat", target<ScreenshotFormat>()},
      {"ScreenshotCapture", target<ScreenshotCapture>()},
      {"ScreenshotOperationData", target<ScreenshotOperationData>()},
      {"ObservationScreenshot", target<ObservationScreenshot>()},
      {"CaptureEvent", target<CaptureEvent>()},
      {"BrowserNotification", target<BrowserNotification>()},
      {"BrowserNotificationListData", target<BrowserNotificationListData>()},
      {"StatusReport", target<StatusReport>()},
      {"StatusCheck", target<StatusCheck>()},
      {"BuildIdentity", target<BuildIdentity>()},
      {"Health", target<Health>()},
      {"Worker", target<Worker>()},
      {"DatabaseRecoverySummary", target<DatabaseRecoverySummary>()},
      {"ObservationFindData", target<ObservationFindData>()},
      {"ObservationFindMatch", target<ObservationFindMatch>()},
      {"ModelProvidersData", target<ModelProvidersData>()},
      {"ModelProviderConnection", target<ModelProviderConnection>()},
      {"RpcResponse<ModelProvidersData>", target<RpcResponse<ModelProvidersData>>()},
  };
  return all;
}

// The reference writes maps sorted by key (Session's other keys); compare
// written values with every object sorted. Key order is the unit tests' job.
Value sorted(const Value& v) {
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

std::string canonical(const std::string& text) {
  Value v;
  kit::json::Error e;
  if (!kit::json::parse(text, v, e)) return "unparsable: " + text;
  return kit::json::to_compact(sorted(v));
}

// The reference prints floats inside messages in Rust's plain form ("10000");
// ours are the shortest round-trip form ("10000.0").
std::string normalize_message(const std::string& m) {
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

void expect_outcome(const Outcome& got, const Value& want, std::string_view ok_key, std::string_view error_key,
                    const std::string& where) {
  if (const Value* ok = want.find(ok_key)) {
    ASSERT_TRUE(got.ok) << where << " failed: " << got.error.value_or("");
    EXPECT_EQ(canonical(*got.ok), canonical(kit::json::to_compact(*ok))) << where;
  } else if (const Value* error = want.find(error_key)) {
    ASSERT_TRUE(got.error) << where << " read " << got.ok.value_or("");
    EXPECT_EQ(*got.error, normalize_message(error->as_string())) << where;
  }
}

TEST(RecordsOracle, MatchesReferenceMessagesAndValues) {
  std::ifstream in(std::string(ILVO_CLIENT_TEST_DATA_DIR) + "/rpc_oracle.jsonl");
  std::string line;
  std::size_t cases = 0;
  while (std::getline(in, line)) {
    Value c;
    kit::json::Error e;
    ASSERT_TRUE(kit::json::parse(line, c, e)) << e.to_string();
    const std::string& name = c.find("target")->as_string();
    const std::string& input = c.find("input")->as_string();
    const auto t = targets().find(name);
    ASSERT_NE(t, targets().end()) << "unknown target " << name;
    const std::string where = name + " <- " + input.substr(0, 160);
    expect_outcome(t->second.text(input), c, "ok", "text_error", "text: " + where);
    Value v;
    if (kit::json::parse(input, v, e))
      expect_outcome(t->second.value(v), c, "value_ok", "value_error", "value: " + where);
    ++cases;
  }
  EXPECT_GT(cases, 400u);
}

}  // namespace
}  // namespace ilvo::client
