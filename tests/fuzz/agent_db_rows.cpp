// The agent database's column readers: the input is a column's name on the
// first line and its stored text after it. Workspace columns (pages,
// projects, chats and their parts), proxy provider options and fingerprint
// profiles. Property: a text that reads is written back to a text that reads
// to the same record, and that text is a fixed point (a row saved again is
// unchanged).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "ilvo/models/fingerprint/profile.h"
#include "ilvo/models/proxy/provider_options.h"
#include "ilvo/models/workspace/chats.h"
#include "ilvo/models/workspace/records.h"
#include "kit/json/json.h"
#include "params.h"

namespace {

namespace ws = ilvo::models::workspace;

// Reads a column text, writes it as the store would and reads that again.
template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  const auto first = read(text);
  if (!first) return;
  const std::string written = write(*first);
  const auto again = read(written);
  FUZZ_CHECK(again.has_value(), written);
  FUZZ_CHECK(write(*again) == written, written);
}

template <class T>
std::string json_text(const T& record) {
  return kit::json::to_text(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_first_line({reinterpret_cast<const char*>(data), size});
  const std::string_view column = input.first_line, text = input.body;
  if (column == "pages") round_trip(text, ws::parse_workspace_pages, json_text<ws::WorkspacePages>);
  if (column == "projects") round_trip(text, ws::parse_workspace_projects, json_text<ws::WorkspaceProjects>);
  if (column == "global_chat") round_trip(text, ws::parse_workspace_global_chat, json_text<ws::WorkspaceGlobalChat>);
  if (column == "chat_configuration")
    round_trip(text, ws::parse_workspace_chat_configuration, json_text<ws::WorkspaceChatConfiguration>);
  if (column == "completed_work")
    round_trip(text, ws::parse_workspace_completed_work, json_text<ws::WorkspaceCompletedWork>);
  if (column == "decision") round_trip(text, ws::parse_workspace_decision, json_text<ws::WorkspaceDecision>);
  if (column == "usage") round_trip(text, ws::parse_workspace_usage, json_text<ws::WorkspaceTokenUsageMap>);
  if (column == "provider_options")
    round_trip(text, ilvo::models::proxy::parse_provider_options, ilvo::models::proxy::write_provider_options);
  if (column == "fingerprint")
    round_trip(text, ilvo::models::fingerprint::parse_stored_fingerprint,
               ilvo::models::fingerprint::builtin_fingerprint_json);
  return 0;
}
