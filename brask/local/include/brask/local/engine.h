// The one adapter in front of the GGUF inference engine (llama.cpp). Every
// user of a local GGUF model goes through this header: the agent harness's
// local turns, the models program's local runtime and the Skerrow decision
// engine. It is deliberately small and plain: value types in, value types out,
// no llama.cpp type crosses it.
//
// Threading: a loaded `Model` owns one engine thread, because llama.cpp
// contexts are not thread-safe. Chat requests and logit readouts run on it one
// after another; tokenizing needs only the vocabulary and runs on the caller.
// A chat streams its responses through a channel; stopping the stream ends the
// work through llama.cpp's abort callback and the token loop, and the model
// stays usable for the next request.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/json/value.h"
#include "kit/sync/sync.h"

namespace brask::local {

// The engine's name, as load failures spell it.
inline constexpr std::string_view engine_name = "llama.cpp";

struct Error {
  enum class Kind : std::uint8_t {
    load,             // the GGUF or its context could not be set up
    invalid_request,  // the request does not render, or breaks a rule
    prompt_too_long,  // the prompt does not fit the context
    tokenize,         // the text could not be tokenized
    decode,           // the engine failed while running tokens
    stopped,          // the caller stopped the request
  };
  Kind kind = Kind::invalid_request;
  std::optional<std::string> cause;

  // The fixed message of the kind.
  std::string_view message() const;
  // The message with its cause when there is one: a sentence as one sentence,
  // the cause in brackets before its full stop ("… context (9 tokens, 8
  // fit)."); a heading as "message: cause".
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

// ---- chat requests ---------------------------------------------------------

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
};

// One chat message. `tool_calls` only on assistant messages, `tool_call_id`
// only on tool messages. Callers pass conversation text through
// `literal_text` (literal.h) first; the engine then rewrites every text the
// vocabulary's own tokens could be read from (`VocabularyLiteral`), so no
// outside text renders as one of them.
struct ChatMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
};

struct FunctionTool {
  std::string name;
  std::string description;
  kit::json::Object parameters;  // the JSON Schema object's members
};

enum class ToolChoice : std::uint8_t { automatic, none };

// One chat generation. Decoding is always greedy (the most likely token at
// each step, no penalties), with one choice.
struct ChatRequest {
  std::vector<ChatMessage> messages;
  std::vector<FunctionTool> tools;
  ToolChoice tool_choice = ToolChoice::automatic;
  std::uint32_t max_tokens = 2048;
  // Asks the chat template to answer without thinking first.
  bool thinking_off = false;
  // Constrains the output to JSON matching this schema (`{}`: any JSON).
  std::optional<kit::json::Value> json_schema;
  // Constrains the output to a GBNF grammar, in place of the one the template
  // builds for tool calls; tool markup it produces is still parsed as calls.
  std::optional<std::string> grammar;
};

// ---- chat responses --------------------------------------------------------

struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
};

struct Choice {
  std::uint32_t index = 0;
  std::string delta;                         // answer text only: never tool-call markup or reasoning
  std::vector<ToolCall> tool_calls;          // whole calls, each with a unique non-empty id
  std::optional<std::string> finish_reason;  // "stop", "length" or "tool_calls"
};

struct Chunk {
  std::vector<Choice> choices;
  std::optional<Usage> usage;  // on the last chunk
};

// The engine failed inside its own machinery, or refused the request.
struct EngineError {
  std::string text;
};

// The model's own output could not be turned into an answer.
struct ModelError {
  std::string message;
};

using Response = std::variant<Chunk, EngineError, ModelError>;

// The receiving end of one chat generation. The producer (the engine thread,
// or a scripted engine in tests) sends into `Shared::responses` and closes it
// at the end; `Shared::stop` asks it to end early. Dropping the stream stops it.
class ChatStream {
 public:
  struct Shared {
    kit::sync::Channel<Response> responses;
    std::atomic<bool> stop{false};
  };

  explicit ChatStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ChatStream(ChatStream&&) noexcept = default;
  ChatStream& operator=(ChatStream&& other) noexcept;
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;
  ~ChatStream();

  // The next response; nullopt at the end of the stream or when `stop` fires.
  std::optional<Response> next(std::stop_token stop = {});
  // Asks the producer to end; responses already queued can still be read.
  void stop();

 private:
  std::shared_ptr<Shared> shared_;
};

// What a chat user needs of an engine; `Model` is the real one.
class ChatEngine {
 public:
  virtual ~ChatEngine() = default;
  // Renders and checks the request; refusals come back here, before any
  // token is run. Later failures arrive on the stream.
  virtual Result<ChatStream> chat(ChatRequest request) = 0;
  // Tokens the loaded context holds, prompt and answer together; 0 when
  // the engine does not say.
  virtual std::uint32_t context_tokens() const { return 0; }
};

// A token that llama.cpp matches as one id wherever its text stands in a
// rendered prompt: an added token (special or not), a control token or the
// unknown token.
struct VocabularyToken {
  std::string text;
  std::int32_t id = 0;
};

// ---- loading ---------------------------------------------------------------

struct LoadOptions {
  std::filesystem::path file;           // the GGUF file
  std::uint32_t context_tokens = 8192;  // prompt and answer together
  std::uint32_t threads = 0;            // 0: the machine's math cores
  // Template text used in place of the one the GGUF carries.
  std::optional<std::string> chat_template;
  // Text of one vocabulary token that also ends generation.
  std::optional<std::string> stop_token;
};

// Which rows of a readout the engine computes and copies out.
enum class LogitRows : std::uint8_t {
  every,  // one row per prompt position
  last,   // only the prediction after the last id: the other rows are never computed
};

// The logits of a prompt, row-major: row i holds the `columns` logits after
// ids[first_row + i].
struct Logits {
  std::vector<std::int32_t> ids;  // the ids that were processed
  std::uint32_t columns = 0;      // the vocabulary size
  std::size_t first_row = 0;      // ids.size() - 1 when only the last row was kept
  std::vector<float> values;      // (ids.size() - first_row) * columns
};

class Model final : public ChatEngine {
 public:
  // Loads the GGUF and starts the engine thread. A failure carries
  // llama.cpp's last error line as its cause.
  static Result<std::unique_ptr<Model>> load(const LoadOptions& options);

  ~Model() override;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  Result<ChatStream> chat(ChatRequest request) override;

  // The ids `chat` would run for the request: its outside text made literal
  // for this vocabulary, rendered by the template, tokenized. Nothing runs.
  Result<std::vector<std::int32_t>> prompt(ChatRequest request) const;

  // Every token of the vocabulary that its text alone makes, in id order.
  const std::vector<VocabularyToken>& added_tokens() const;

  // Token ids of a plain text: no special tokens added, special token texts
  // (such as "<|im_start|>") parsed as their single ids.
  Result<std::vector<std::int32_t>> tokenize(std::string_view text) const;

  // Runs the ids through the model once, without generating, and returns
  // every position's logits (or only the last position's). A prompt that
  // does not fit the context is refused, never cut.
  Result<Logits> logits(std::vector<std::int32_t> ids, std::stop_token stop = {}, LogitRows rows = LogitRows::every);

  std::uint32_t context_tokens() const override;
  std::uint32_t vocabulary_size() const;

  struct Impl;

 private:
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brask::local
