// Reads every case of the reference corpus (data/rpc_corpus.jsonl, answered
// by the Rust records in oracle/ into data/rpc_oracle.jsonl) into the RPC
// records and compares outcomes: the decoded record written back, or the
// exact error message with its position, from text and from a parsed Value.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ilvo/client/records.h"
#include "test_support/serde_oracle.h"

namespace ilvo::client {
namespace {

using kit::json::Value;
using test_support::oracle::target;
using test_support::oracle::Target;

// Maps a type name, spelled as in Rust, to the C++ record that must behave like it; Vec<Action>
// therefore stands for std::vector<Action>. A name has to match the reference data exactly, since
// it is the link between the two sides.
const std::map<std::string, Target>& targets() {
  // Built on the first call and kept until the program ends. A repeated name would be dropped
  // silently, with the earlier entry kept, so check for an existing one before adding. Several
  // payloads, such as Health and StatusReport, are listed both alone and inside RpcResponse,
  // because an error within an envelope is reported at a different position than in the bare
  // record.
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
  // Handing out a reference is sound because the map is static and outlives the call.
  return all;
}

// Mismatches in single cases are left to check_oracle_file; this test adds a lower bound on the
// number it returns.
TEST(RecordsOracle, MatchesReferenceMessagesAndValues) {
  // The bound keeps an empty or badly shortened data file from passing unnoticed: 400 fails and
  // 401 passes. The directory macro must expand to a string without a trailing slash, since the
  // file name brings its own.
  EXPECT_GT(
      test_support::oracle::check_oracle_file(std::string(ILVO_CLIENT_TEST_DATA_DIR) + "/rpc_oracle.jsonl", targets()),
      400u);
}

}  // namespace
}  // namespace ilvo::client
