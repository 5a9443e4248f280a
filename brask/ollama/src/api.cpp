/*
 * Turns the text of a chat or generate request into one checked LocalApiRequest and builds the
 * JSON records that answer it. parse_request reduces both endpoints to the same list of role and
 * content messages, so a generation needs a single input shape; event reads request.chat again to
 * put the answer in the shape that endpoint's client expects. A refused request comes back as the
 * text of the first check it fails. The rest serves the runtime around a generation: tag records
 * built from manifests, the one-holder Permit over a shared flag, and the model store opened over
 * the remembered folders.
 */
#include "brask/ollama/api.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "brask/config/model_locations.h"
#include "kit/json/reader.h"

namespace brask::local::ollama {
namespace {

using kit::json::Value;

// A key whose value is null counts as absent.
const Value* present(const Value& body, std::string_view key) {
  const Value* v = body.find(key);
  return v && !v->is_null() ? v : nullptr;
}

// An option that must be a whole non-negative number in [low, high].
std::expected<std::uint64_t, std::string> bounded(const Value* options, std::string_view name, std::uint64_t low,
                                                  std::uint64_t high, std::uint64_t absent) {
  const Value* v = options ? present(*options, name) : nullptr;
  // The default is returned as it is, without a check against low and high.
  if (!v) return absent;
  const auto fail = [&] {
    return std::unexpected(fmt::format("{} must be an integer from {} to {}", name, low, high));
  };
  const auto* n = v->if_number();
  if (!n || !n->is_u64()) return fail();
  // Both ends are allowed: for num_ctx, 256 and 8192 pass while 255 and 8193 are refused.
  if (n->u64() < low || n->u64() > high) return fail();
  return n->u64();
}

}  // namespace

// The order of the checks decides which message a client sees when several things are wrong. Every
// failure returns at once, so a half-filled request never leaves here.
std::expected<LocalApiRequest, std::string> parse_request(std::string_view path, std::string_view body_text) {
  Value body;
  kit::json::Error parse_error;
  if (!kit::json::parse(body_text, body, parse_error)) return std::unexpected("Invalid JSON request");

  LocalApiRequest request;
  // Any other path is read as a generate request; the caller has already turned away paths that
  // are neither.
  request.chat = path == "/api/chat";

  const Value* model = present(body, "model");
  // The length is in bytes: 128 pass, 129 get the same message as a missing name.
  if (!model || !model->is_string() || model->as_string().empty() || model->as_string().size() > 128)
    return std::unexpected("model is required");
  request.model = model->as_string();

  if (const Value* stream = present(body, "stream")) {
    if (!stream->is_bool()) return std::unexpected("stream must be a boolean");
    request.stream = stream->as_bool();
  }
  // An empty tools list and think: false ask for nothing, so clients that send them as a matter of
  // course are still served.
  if (const Value* tools = present(body, "tools"); tools && !(tools->is_array() && tools->as_array().empty()))
    return std::unexpected("Tool calls are not supported");
  if (const Value* think = present(body, "think"); think && !(think->is_bool() && !think->as_bool()))
    return std::unexpected("Thinking is not supported");
  // Any value but null is refused, even an empty list of images.
  for (const std::string_view key : {"keep_alive", "images", "suffix", "context", "template"})
    if (present(body, key)) return std::unexpected(fmt::format("{} is not supported", key));
  if (const Value* format = present(body, "format")) {
    if (!format->is_string() || format->as_string() != "json") return std::unexpected("Only format: json is supported");
    request.json = true;
  }

  const Value* options = present(body, "options");
  if (options) {
    if (!options->is_object()) return std::unexpected("options must be an object");
    // Names are checked before values, so an unknown option is refused even when it is null, while
    // "num_ctx": null simply takes the default.
    for (const auto& [key, value] : options->as_object())
      if (key != "num_ctx" && key != "num_predict" && key != "temperature")
        return std::unexpected("Only num_ctx, num_predict, and temperature: 0 are supported");
    if (const Value* t = present(*options, "temperature")) {
      const auto* n = t->if_number();
      if (!n || n->as_double() != 0.0) return std::unexpected("Only temperature: 0 is supported");
    }
  }
  // The upper limits also keep both numbers well inside the 32 bits that the generation job
  // narrows them to.
  auto num_ctx = bounded(options, "num_ctx", 256, 8192, default_num_ctx);
  if (!num_ctx) return std::unexpected(num_ctx.error());
  request.num_ctx = *num_ctx;
  auto num_predict = bounded(options, "num_predict", 1, 2048, default_num_predict);
  if (!num_predict) return std::unexpected(num_predict.error());
  request.num_predict = *num_predict;

  const Value* raw = present(body, "raw");
  if (raw && raw->is_bool() && raw->as_bool()) return std::unexpected("raw prompts are not supported");

  if (request.chat) {
    const Value* messages = present(body, "messages");
    const auto* list = messages ? messages->if_array() : nullptr;
    if (!list) return std::unexpected("messages must be an array of text messages");
    // This pass proves the shape of the whole list, so the next one can use find without checking
    // its result. Exactly two keys are allowed, so a message that carries anything beside role and
    // content is refused rather than trimmed.
    for (const auto& m : *list) {
      const auto* o = m.if_object();
      const Value* role = o ? o->find("role") : nullptr;
      const Value* content = o ? o->find("content") : nullptr;
      if (!o || o->size() != 2 || !role || !role->is_string() || !content || !content->is_string())
        return std::unexpected("messages must be an array of text messages");
    }
    // An empty list passes the loop above untouched and has to be caught here.
    if (list->empty()) return std::unexpected("Only system, user, and assistant text messages are supported");
    for (const auto& m : *list) {
      const auto& role = m.find("role")->as_string();
      if (role != "system" && role != "user" && role != "assistant")
        return std::unexpected("Only system, user, and assistant text messages are supported");
      request.messages.push_back({role, m.find("content")->as_string()});
    }
  } else {
    const Value* prompt = present(body, "prompt");
    if (!prompt || !prompt->is_string()) return std::unexpected("prompt is required");
    if (raw && !raw->is_bool()) return std::unexpected("raw must be a boolean");
    const Value* system = present(body, "system");
    if (system && !system->is_string()) return std::unexpected("system must be text");
    // A generate request becomes a two-message chat, system first. An absent or null system gets
    // the default text.
    request.messages.push_back({"system", system ? system->as_string() : "You are a helpful assistant."});
    request.messages.push_back({"user", prompt->as_string()});
  }

  // Only contents count, not roles. The default system text counts too, taking 28 bytes from what
  // a prompt may use; a total of exactly max_prompt_bytes passes.
  std::size_t total = 0;
  for (const auto& m : request.messages) total += m.content.size();
  if (total > max_prompt_bytes) return std::unexpected("Prompt exceeds 128 KiB");
  return request;
}

// A streamed answer is a run of these with done false and one piece of text each, then a last one
// with empty text and stats. An unstreamed answer is a single record holding the whole output and
// stats.
Value event(const LocalApiRequest& request, std::string_view text, bool done,
            const std::optional<GenerationStats>& stats, std::uint64_t total_duration_ns) {
  kit::json::Object o;
  o.insert_or_assign("model", request.model);
  o.insert_or_assign("created_at", timestamp());
  o.insert_or_assign("done", done);
  if (request.chat) {
    kit::json::Object message;
    message.insert_or_assign("role", "assistant");
    message.insert_or_assign("content", std::string(text));
    o.insert_or_assign("message", std::move(message));
  } else {
    o.insert_or_assign("response", std::string(text));
  }
  // Without stats the duration is ignored, which is why the relay can pass 0 for each piece.
  if (stats) {
    o.insert_or_assign("done_reason", stats->hit_length_limit ? "length" : "stop");
    o.insert_or_assign("total_duration", total_duration_ns);
    o.insert_or_assign("prompt_eval_count", stats->prompt_tokens);
    o.insert_or_assign("eval_count", stats->completion_tokens);
  }
  return o;
}

// The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives .500,
// 250000 gives .000250, 1500 gives .000001500, and 0 gives no fraction at all.
std::string timestamp_at(std::int64_t seconds, std::uint32_t nanoseconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The coarsest unit is tried first, since a whole number of milliseconds is also a whole number
  // of microseconds.
  if (nanoseconds % 1000000 == 0 && nanoseconds != 0)
    out += fmt::format(".{:03}", nanoseconds / 1000000);
  else if (nanoseconds % 1000 == 0 && nanoseconds != 0)
    out += fmt::format(".{:06}", nanoseconds / 1000);
  else if (nanoseconds != 0)
    out += fmt::format(".{:09}", nanoseconds);
  // gmtime_r yields UTC, so the offset is constant.
  return out + "+00:00";
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  auto seconds = ns / 1000000000;
  auto fraction = ns % 1000000000;
  // Division truncates toward zero, so a clock before 1970 leaves a negative rest: -1 ns splits
  // into 0 and -1, and becomes second -1 with 999999999 ns.
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  return timestamp_at(seconds, static_cast<std::uint32_t>(fraction));
}

// Only the id is read from the entry; the other model facts come from its manifest. An entry
// without a string id or a manifest gives no record, and the tag list leaves it out.
std::optional<Value> tag_record(const Value& entry) {
  const Value* id = entry.find("id");
  if (!id || !id->is_string()) return std::nullopt;
  auto row = models::manifest(id->as_string());
  if (!row) return std::nullopt;
  const auto& m = **row;
  kit::json::Object details;
  details.insert_or_assign("format", "gguf");
  details.insert_or_assign("family", m.architecture);
  details.insert_or_assign("families", kit::json::Array{Value(m.architecture)});
  details.insert_or_assign("parameter_size", m.name);
  details.insert_or_assign("quantization_level", "Q4_K_M");
  kit::json::Object o;
  o.insert_or_assign("name", m.id);
  o.insert_or_assign("model", m.id);
  o.insert_or_assign("modified_at", timestamp());
  o.insert_or_assign("size", m.size);
  o.insert_or_assign("digest", "sha256:" + m.sha256);
  o.insert_or_assign("details", std::move(details));
  return Value(std::move(o));
}

// Never waits: of several callers that find the flag false, one turns it true and gets the permit,
// and the others get nothing.
std::optional<Permit> Permit::acquire(std::atomic<bool>& flag) {
  bool expected = false;
  if (!flag.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return std::nullopt;
  return Permit(&flag);
}

void Permit::release() noexcept {
  // The exchange lets one caller alone clear the flag, however often and from whichever thread
  // release is called. A second store could otherwise free a slot that the next request has taken
  // meanwhile.
  if (auto* flag = flag_.exchange(nullptr)) {
    flag->store(false, std::memory_order_seq_cst);
    // Wakes a newcomer in take_slot that waits for this flag to turn false.
    flag->notify_all();
  }
}

// The folders are loaded anew on every call, so a request that needs the store twice should keep
// the one it has.
std::expected<models::ModelStore, Error> RuntimeStorage::models() const {
  auto directories = config::model_locations::ModelLocationStore(storage).load();
  if (!directories) {
    Error e{directories.error().message, {}};
    if (directories.error().cause) e.causes.push_back(*directories.error().cause);
    return std::unexpected(std::move(e));
  }
  return models::ModelStore(directory, std::move(*directories));
}

}  // namespace brask::local::ollama
