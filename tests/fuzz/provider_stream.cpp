// Provider stream framing and rounds, every dialect. The input's first line
// is "KIND PIECE" (KIND picks the provider kind: Responses, Chat Completions
// as OpenAI-compatible and OpenRouter, Messages, Gemini, Ollama; PIECE the
// size the body is handed over in), the rest is the streamed reply body.
// Properties: the outcome (error or not, text, finished round) never depends
// on how the body was cut into pieces; no round holds more text than it
// received, nor a tool call with arguments over the byte limit; a finished
// round handed to a session as the turn hands it either adds exactly one
// assistant message (with its items and calls) or leaves the session as it
// was.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brask/harness/native/session.h"
#include "brask/harness/session.h"
#include "brask/harness/stream/reply_reader.h"
#include "brask/harness/stream/round.h"
#include "check.h"
#include "kit/json/writer.h"
#include "params.h"

namespace {

using brask::config::ProviderKind;
namespace native = brask::harness::native;

constexpr ProviderKind kinds[] = {ProviderKind::openai,     ProviderKind::openai_compatible,
                                  ProviderKind::openrouter, ProviderKind::anthropic,
                                  ProviderKind::gemini,     ProviderKind::ollama};

struct Outcome {
  bool ok = false;
  bool finished = false;
  std::string text;
  std::string error;
  std::string items;  // the finished round's items and calls, written out
  bool complete = false;
  std::optional<native::FinishedRound> round;
};

std::optional<brask::provider::OpenAIModelTerms> no_catalog(std::string_view) { return std::nullopt; }

// Everything a session holds, written out.
std::string snapshot(const brask::harness::Session& session) {
  std::string out = kit::json::to_compact(session.native()->body());
  out += "\n" + std::to_string(session.conversation().size()) + "\n";
  for (auto b : session.boundaries()) out += std::to_string(b) + " ";
  out += "\n" + std::to_string(session.native()->call_slots().size());
  return out;
}

// The finished round handed to a session of its dialect, as the turn does.
void append_to_session(ProviderKind kind, const Outcome& outcome) {
  auto made = native::Session::create(
      kind, brask::provider::ChatRequest{.model = "m", .conversation = {{"user", "hi"}}}, "Be brief.", no_catalog);
  FUZZ_CHECK(made.has_value(), "the session");
  brask::harness::SessionOrigin origin;
  origin.connection.provider = kind;
  origin.model_id = "m";
  auto session = brask::harness::Session::with_native(std::move(*made), std::move(origin));
  FUZZ_CHECK(session.has_value(), session.error().to_string());
  const auto before = snapshot(*session);
  const auto messages = session->conversation().size();
  const auto items = session->native()->conversation().size();
  auto round = *outcome.round;
  const auto added = round.items.size();
  if (auto appended = session->append_assistant_turn(outcome.text, round.calls, std::move(round.items)); !appended) {
    FUZZ_CHECK(snapshot(*session) == before, appended.error().to_string());
    return;
  }
  FUZZ_CHECK(session->conversation().size() == messages + 1, outcome.text);
  FUZZ_CHECK(session->native()->conversation().size() == items + added, outcome.text);
}

Outcome read(ProviderKind kind, std::string_view body, std::size_t piece) {
  const brask::harness::ReplySink sink{nullptr, [](void*, std::string_view) {}, [](void*, const kit::json::Value&) {},
                                       [](void*, ProviderKind, const kit::json::Value&) {}};
  brask::harness::ReplyReader reader(kind, sink);
  Outcome out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (auto pushed = reader.push(body.substr(at, piece)); !pushed) {
      out.error = pushed.error().to_string();
      return out;
    }
  }
  if (auto ended = reader.end(); !ended) {
    out.error = ended.error().to_string();
    return out;
  }
  out.finished = reader.finished();
  out.text = reader.text();
  FUZZ_CHECK(out.text.size() <= body.size(), out.text);
  FUZZ_CHECK(reader.round().text().size() <= body.size(), reader.round().text());
  out.complete = reader.round().complete();
  auto finished = std::move(reader.round()).finish(kind);
  if (!finished) {
    out.error = finished.error().to_string();
    return out;
  }
  for (const auto& item : finished->items) out.items += kit::json::to_compact(item) + "\n";
  for (const auto& call : finished->calls) {
    FUZZ_CHECK(call.arguments.size() <= native::max_tool_arguments_bytes, call.name);
    // Ollama sends no call ids: the round makes fresh ones, so ids are left out.
    out.items += call.name + " " + call.arguments + "\n";
  }
  out.round = std::move(*finished);
  out.ok = true;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_first_line({reinterpret_cast<const char*>(data), size});
  std::uint64_t numbers[2] = {0, 1};
  fuzz::read_numbers(input.first_line, numbers, 2);
  const ProviderKind kind = kinds[numbers[0] % std::size(kinds)];
  const std::size_t piece = static_cast<std::size_t>(fuzz::clamp(numbers[1], 1, 1 << 20));

  const Outcome whole = read(kind, input.body, input.body.size() + 1);
  const Outcome cut = read(kind, input.body, piece);
  FUZZ_CHECK(whole.ok == cut.ok, whole.error + " | " + cut.error);
  FUZZ_CHECK(whole.error == cut.error, whole.error + " | " + cut.error);
  FUZZ_CHECK(whole.text == cut.text, whole.text);
  FUZZ_CHECK(whole.finished == cut.finished, input.body);
  FUZZ_CHECK(whole.items == cut.items, whole.items);
  if (whole.ok && whole.finished && whole.complete) append_to_session(kind, whole);
  return 0;
}
