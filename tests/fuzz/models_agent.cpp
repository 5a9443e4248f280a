// The models agent's request loop: the input is the whole of standard input
// (request lines), the method table a stand-in (no storage, no network).
// Properties: every line written is one JSON object with a string `id` and a
// `type`; no request id gets more final lines than requests carried it; the
// loop ends without error at the end of valid UTF-8 input whose last line is
// whole.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "brask/models_service/agent.h"
#include "check.h"
#include "kit/json/json.h"
#include "kit/text/utf8.h"
#include "lines.h"
#include "memfd.h"
#include "platform/secret_store.h"

namespace {

using namespace brask::models_service;

// "echo" answers its params; "fail" fails; anything else is unknown.
ServiceResult<std::optional<kit::json::Value>> table(std::string_view method, const ModelsService&,
                                                     const kit::json::Value& params, std::stop_token, std::string_view,
                                                     OutputQueue&) {
  if (method == "echo") return params;
  if (method == "fail") return std::unexpected(ServiceError{"Could not do it."});
  return std::nullopt;
}

const ModelsService& service() {
  static const auto credentials =
      brask::config::CredentialStore::create("ilvo-fuzz", std::make_shared<platform::MemorySecretStore>());
  static const ModelsService s{*credentials, "/nonexistent/models"};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::MemFile in(input), out;
  const auto ended = run_models_agent(service(), in.fd(), out.fd(), table);

  std::map<std::string, int> carried;  // requests per id
  fuzz::for_each_line(input, [&](std::string_view line) {
    if (auto request = parse_request(line)) ++carried[request->id];
  });
  std::map<std::string, int> answered;
  fuzz::for_each_reply(out.contents(), [&](std::string_view line, const kit::json::Object& reply) {
    const auto* id = reply.find("id");
    const auto* type = reply.find("type");
    FUZZ_CHECK(id && id->is_string() && type && type->is_string(), line);
    if (type->as_string() == "result") FUZZ_CHECK(++answered[id->as_string()] <= carried[id->as_string()], line);
  });
  // Invalid UTF-8 and a last line without its line feed end the loop with
  // its failure; anything else ends it cleanly.
  if (kit::text::is_valid_utf8(input) && (input.empty() || input.back() == '\n'))
    FUZZ_CHECK(ended.has_value(), ended.error().message);
  else if (!ended)
    FUZZ_CHECK(!ended.error().message.empty(), input);
  return 0;
}
