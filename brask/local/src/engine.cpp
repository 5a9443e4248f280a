// llama.cpp behind brask::local. Invariants:
// - one llama_context per Model, touched only by the engine thread (jobs run
//   one after another); the vocabulary and chat templates are read-only once
//   loaded and are used from any thread;
// - each job starts from an empty KV cache, so an aborted job leaves nothing
//   behind for the next one;
// - `abort_flag_` points at the running job's stop flag; llama.cpp's abort
//   callback and the token loop both read it;
// - every thread a Model computes on is started by its load: the engine
//   thread and the workers of its own llama.cpp thread pool. A decode starts
//   none, so a thread shortage can only fail a load.
#include "brask/local/engine.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include "brask/local/literal.h"
#include "chat.h"
#include "common.h"
#include "ggml-cpu.h"
#include "json-schema-to-grammar.h"
#include "kit/json/writer.h"
#include "kit/text/utf8.h"
#include "llama.h"
#include "log.h"
#include "sampling.h"

namespace brask::local {

std::string_view Error::message() const {
  switch (kind) {
    case Kind::load:
      return "Could not load the installed GGUF with llama.cpp";
    case Kind::invalid_request:
      return "The local model request is invalid.";
    case Kind::prompt_too_long:
      return "The prompt is longer than the local model's context.";
    case Kind::tokenize:
      return "Could not tokenize the text for the local model.";
    case Kind::decode:
      return "The local model failed while running the prompt.";
    case Kind::stopped:
      return "The local model request was stopped.";
  }
  return "The local model failed.";
}

std::string Error::to_string() const {
  std::string out(message());
  if (!cause) return out;
  // A sentence stays one sentence for whoever reads it: its figures or reason
  // go in brackets before the full stop. A heading takes its cause after a colon.
  if (out.ends_with('.')) {
    out.pop_back();
    out += " (" + *cause + ").";
  } else {
    out += ": " + *cause;
  }
  return out;
}

// ---- ChatStream ------------------------------------------------------------

ChatStream& ChatStream::operator=(ChatStream&& other) noexcept {
  if (this != &other) {
    if (shared_) stop();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ChatStream::~ChatStream() {
  if (shared_) stop();
}

std::optional<Response> ChatStream::next(std::stop_token stop) {
  if (!shared_) return std::nullopt;
  return shared_->responses.receive(stop);
}

void ChatStream::stop() {
  if (shared_) shared_->stop.store(true);
}

// ---- worker threads --------------------------------------------------------
//
// llama.cpp's CPU thread pool starts its workers with pthread_create and
// aborts the process when one will not start. So the workers are started
// here first, where a failure is only an error: a reserve of parked threads,
// made with the real pthread_create. The link routes the pool's own starts
// here (--wrap=pthread_create, see CMakeLists.txt): while a reserve hands out
// on the calling thread, each start takes one of its threads, already
// running; every other start in the process passes straight through.

}  // namespace brask::local

extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg);

namespace brask::local {

namespace {

class WorkerReserve {
 public:
  // `count` parked threads, or the system's reason why they cannot be had.
  static std::expected<std::unique_ptr<WorkerReserve>, std::string> start(std::size_t count) {
    auto reserve = std::make_unique<WorkerReserve>();
    reserve->parked_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto parked = std::make_unique<Parked>();
      // The default attributes, as the pool's own start would have used.
      if (const int rc = __real_pthread_create(&parked->thread, nullptr, &park, parked.get()); rc != 0)
        return std::unexpected(std::string(std::strerror(rc)));
      reserve->parked_.push_back(std::move(parked));
    }
    return reserve;
  }

  WorkerReserve() = default;
  WorkerReserve(const WorkerReserve&) = delete;
  WorkerReserve& operator=(const WorkerReserve&) = delete;
  // Those never handed out end here; the others belong to whoever took
  // them, who joins them before the reserve goes.
  ~WorkerReserve() {
    for (std::size_t i = handed_; i < parked_.size(); ++i) {
      {
        std::lock_guard l(parked_[i]->m);
        parked_[i]->released = true;
      }
      parked_[i]->wake.notify_one();
      ::pthread_join(parked_[i]->thread, nullptr);
    }
  }

  // Gives a parked thread `routine(arg)` to run; false when none is left.
  bool hand_out(pthread_t* thread, void* (*routine)(void*), void* arg) {
    if (handed_ == parked_.size()) return false;
    Parked& parked = *parked_[handed_++];
    {
      std::lock_guard l(parked.m);
      parked.routine = routine;
      parked.arg = arg;
    }
    parked.wake.notify_one();
    *thread = parked.thread;
    return true;
  }

  // While one lives, this thread's thread starts take the reserve's threads.
  class HandingOut {
   public:
    explicit HandingOut(WorkerReserve& reserve) { current = &reserve; }
    ~HandingOut() { current = nullptr; }
    HandingOut(const HandingOut&) = delete;
    HandingOut& operator=(const HandingOut&) = delete;
  };
  static thread_local WorkerReserve* current;

 private:
  // Lives as long as the reserve, so a thread never outlives what it waits on.
  struct Parked {
    pthread_t thread{};
    std::mutex m;
    std::condition_variable wake;
    void* (*routine)(void*) = nullptr;
    void* arg = nullptr;
    bool released = false;
  };

  static void* park(void* data) {
    auto& parked = *static_cast<Parked*>(data);
    void* (*routine)(void*) = nullptr;
    void* arg = nullptr;
    {
      std::unique_lock l(parked.m);
      parked.wake.wait(l, [&] { return parked.routine != nullptr || parked.released; });
      routine = parked.routine;
      arg = parked.arg;
    }
    return routine != nullptr ? routine(arg) : nullptr;
  }

  std::vector<std::unique_ptr<Parked>> parked_;
  std::size_t handed_ = 0;
};

thread_local WorkerReserve* WorkerReserve::current = nullptr;

}  // namespace
}  // namespace brask::local

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                                     void* arg) {
  using brask::local::WorkerReserve;
  if (WorkerReserve::current != nullptr && WorkerReserve::current->hand_out(thread, routine, arg)) return 0;
  return __real_pthread_create(thread, attr, routine, arg);
}

namespace brask::local {

// ---- llama.cpp process state -----------------------------------------------

namespace {

// llama.cpp logs through one process-wide callback. Errors are remembered per
// thread (loading runs on the caller's thread) so a failed load can name the
// engine's reason; everything else is dropped.
thread_local std::string last_error_line;

void log_callback(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) last_error_line = std::move(line);
}

Error error(Error::Kind kind, std::optional<std::string> cause = std::nullopt) {
  return Error{.kind = kind, .cause = std::move(cause)};
}

Result<void> init_backend_once() {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      llama_log_set(log_callback, nullptr);
      common_log_pause(common_log_main());
      llama_backend_init();
    });
  } catch (const std::system_error& e) {
    // llama.cpp's log starts a thread of its own; the next load tries again.
    return std::unexpected(error(Error::Kind::load, "could not start llama.cpp's log thread: " + e.code().message()));
  }
  return {};
}

std::string random_call_id() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string id = "call_";
  for (int i = 0; i < 24; ++i) id += alphabet[pick(rng)];
  return id;
}

// What rendering a request gives the token loop.
struct PreparedChat {
  std::vector<llama_token> prompt;
  common_params_sampling sampling;
  common_chat_parser_params parser;
  std::vector<std::string> stops;
  std::uint32_t max_tokens = 0;
};

}  // namespace

struct Model::Impl {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  const llama_vocab* vocab = nullptr;
  common_chat_templates_ptr templates;
  std::vector<VocabularyToken> added;
  VocabularyLiteral literal;  // from `added`
  std::uint32_t n_ctx = 0;
  std::uint32_t n_batch = 0;
  llama_token extra_stop = LLAMA_TOKEN_NULL;
  llama_batch batch{};  // n_batch places, reused by every decode
  // The workers' threads, then the pool that runs on them; the pool joins
  // them when freed, before the reserve goes.
  std::unique_ptr<WorkerReserve> workers;
  ggml_threadpool* pool = nullptr;

  std::atomic<const std::atomic<bool>*> abort_flag{nullptr};
  std::atomic<bool> closing{false};
  kit::sync::Channel<std::function<void()>> jobs;
  std::jthread thread;

  ~Impl() {
    closing.store(true);
    jobs.close();
    if (thread.joinable()) thread.join();
    if (batch.token) llama_batch_free(batch);
    if (ctx) llama_free(ctx);
    if (pool) ggml_threadpool_free(pool);
    if (model) llama_model_free(model);
  }

  static bool abort_callback(void* data) {
    auto* self = static_cast<Impl*>(data);
    if (self->closing.load()) return true;
    const auto* flag = self->abort_flag.load();
    return flag != nullptr && flag->load();
  }

  bool stopping(const std::atomic<bool>& flag) const { return closing.load() || flag.load(); }

  void run_jobs() {
    while (auto job = jobs.receive()) (*job)();
  }

  // Runs `tokens` from position `at`; `all_logits` asks for every position's
  // logits (else only the last one's). Calls `on_batch(first, count)` after
  // each batch so the caller can copy logits out.
  Result<void> decode(std::span<const llama_token> tokens, int at, bool all_logits,
                      const std::function<void(std::size_t, std::size_t)>& on_batch = {}) {
    Result<void> out;
    for (std::size_t first = 0; first < tokens.size(); first += n_batch) {
      const std::size_t count = std::min<std::size_t>(n_batch, tokens.size() - first);
      batch.n_tokens = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const bool last = first + i + 1 == tokens.size();
        common_batch_add(batch, tokens[first + i], at + static_cast<int>(first + i), {0}, all_logits || last);
      }
      const int rc = llama_decode(ctx, batch);
      if (rc == 2) {
        out = std::unexpected(error(Error::Kind::stopped));
        break;
      }
      if (rc != 0) {
        out = std::unexpected(error(Error::Kind::decode, "llama_decode returned " + std::to_string(rc)));
        break;
      }
      if (on_batch) on_batch(first, count);
    }
    return out;
  }

  void reset() { llama_memory_clear(llama_get_memory(ctx), true); }

  void run_chat(PreparedChat& job, ChatStream::Shared& shared);
};

namespace {

// Length of the longest tail of `text` that could begin one of `stops`.
std::size_t partial_stop_length(std::string_view text, const std::vector<std::string>& stops) {
  std::size_t longest = 0;
  for (const auto& stop : stops) {
    const auto at = string_find_partial_stop(text, stop);
    if (at != std::string::npos) longest = std::max(longest, text.size() - at);
  }
  return longest;
}

std::optional<common_chat_msg> parse(const std::string& text, bool partial, const common_chat_parser_params& params,
                                     std::string* failure = nullptr) {
  try {
    return common_chat_parse(text, partial, params);
  } catch (const std::exception& e) {
    if (failure) *failure = e.what();
    return std::nullopt;
  }
}

}  // namespace

void Model::Impl::run_chat(PreparedChat& job, ChatStream::Shared& shared) {
  const auto send = [&](Response r) { shared.responses.send(std::move(r)); };
  reset();
  abort_flag.store(&shared.stop);
  struct Clear {
    Impl* self;
    ~Clear() { self->abort_flag.store(nullptr); }
  } clear{this};

  std::unique_ptr<common_sampler, common_sampler_deleter> sampler;
  try {
    sampler.reset(common_sampler_init(model, job.sampling));
  } catch (const std::exception& e) {
    send(EngineError{std::string("Could not set up the sampler: ") + e.what()});
    return;
  }
  if (!sampler) {
    send(EngineError{"Could not set up the sampler."});
    return;
  }

  if (auto r = decode(job.prompt, 0, false); !r) {
    if (r.error().kind != Error::Kind::stopped) send(EngineError{r.error().to_string()});
    return;
  }

  std::string text;     // everything generated, as the template's parser sees it
  std::string cut;      // the start of a character whose bytes are still coming
  std::string emitted;  // content already sent as deltas
  std::uint32_t generated = 0;
  int position = static_cast<int>(job.prompt.size());
  std::string finish;

  const auto send_content = [&](const std::string& content, Chunk& chunk) {
    // Content only grows at its end; a parser that takes back a held tail
    // (markup that turned out to be text) never makes us resend it.
    if (content.size() > emitted.size() && content.compare(0, emitted.size(), emitted) == 0) {
      chunk.choices.push_back(Choice{.delta = content.substr(emitted.size())});
      emitted = content;
    }
  };

  while (true) {
    if (stopping(shared.stop)) return;
    // Every generated token takes a place in the context; nothing is cut.
    if (generated >= job.max_tokens || job.prompt.size() + generated >= n_ctx) {
      finish = "length";
      break;
    }
    const llama_token token = common_sampler_sample(sampler.get(), ctx, -1);
    common_sampler_accept(sampler.get(), token, true);
    if (llama_vocab_is_eog(vocab, token) || token == extra_stop) {
      finish = "stop";
      break;
    }
    ++generated;
    const bool special = job.sampling.preserved_tokens.contains(token);
    // Tokens may split a character or hold bytes that are no UTF-8: the
    // parser and the client see whole characters only, an invalid byte as
    // U+FFFD. A character the generation never finishes is left out.
    cut += common_token_to_piece(ctx, token, special);
    const auto whole = kit::text::complete_utf8_length(cut);
    text += kit::text::to_utf8_lossy(std::string_view(cut).substr(0, whole));
    cut.erase(0, whole);

    bool stopped_by_word = false;
    for (const auto& stop : job.stops) {
      if (const auto at = text.find(stop); at != std::string::npos) {
        text.resize(at);
        stopped_by_word = true;
      }
    }
    if (stopped_by_word) {
      finish = "stop";
      break;
    }

    // The last token is neither run (nothing reads its logits) nor parsed
    // twice: the final parse below sends its text.
    if (generated >= job.max_tokens || job.prompt.size() + generated >= n_ctx) {
      finish = "length";
      break;
    }
    const std::size_t held = partial_stop_length(text, job.stops);
    if (auto msg = parse(text.substr(0, text.size() - held), true, job.parser)) {
      Chunk chunk;
      send_content(msg->content, chunk);
      if (!chunk.choices.empty()) send(std::move(chunk));
    }

    const llama_token one[] = {token};
    if (auto r = decode(one, position, false); !r) {
      if (r.error().kind != Error::Kind::stopped) send(EngineError{r.error().to_string()});
      return;
    }
    ++position;
  }

  std::string failure;
  auto msg = parse(text, false, job.parser, &failure);
  if (!msg) {
    send(ModelError{"The model's answer could not be read: " + failure});
    return;
  }
  Chunk last;
  send_content(msg->content, last);
  if (last.choices.empty()) last.choices.push_back(Choice{});
  Choice& choice = last.choices.back();
  std::set<std::string> ids;
  for (auto& call : msg->tool_calls) {
    std::string id = call.id;
    while (id.empty() || ids.contains(id)) id = random_call_id();
    ids.insert(id);
    choice.tool_calls.push_back(ToolCall{.id = std::move(id), .name = call.name, .arguments = call.arguments});
  }
  if (finish == "stop" && !choice.tool_calls.empty()) finish = "tool_calls";
  choice.finish_reason = finish;
  const auto prompt_tokens = static_cast<std::uint64_t>(job.prompt.size());
  last.usage =
      Usage{.prompt_tokens = prompt_tokens, .completion_tokens = generated, .total_tokens = prompt_tokens + generated};
  send(std::move(last));
}

// ---- Model -----------------------------------------------------------------

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::~Model() = default;

std::uint32_t Model::context_tokens() const { return impl_->n_ctx; }
std::uint32_t Model::vocabulary_size() const { return static_cast<std::uint32_t>(llama_vocab_n_tokens(impl_->vocab)); }

Result<std::unique_ptr<Model>> Model::load(const LoadOptions& options) {
  if (auto ready = init_backend_once(); !ready) return std::unexpected(ready.error());
  last_error_line.clear();
  const auto fail = [](std::string fallback) {
    return std::unexpected(error(Error::Kind::load, last_error_line.empty() ? std::move(fallback) : last_error_line));
  };
  if (options.context_tokens == 0) return fail("the context must hold at least one token");

  auto impl = std::make_unique<Impl>();
  auto mparams = llama_model_default_params();
  mparams.n_gpu_layers = 0;
  impl->model = llama_model_load_from_file(options.file.c_str(), mparams);
  if (!impl->model) return fail("llama.cpp could not read " + options.file.string());
  impl->vocab = llama_model_get_vocab(impl->model);
  {
    // The tokens llama.cpp's tokenizer matches by text before anything else.
    constexpr auto matched = LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED | LLAMA_TOKEN_ATTR_UNKNOWN;
    std::vector<std::string> texts;
    for (llama_token id = 0; id < llama_vocab_n_tokens(impl->vocab); ++id) {
      if ((llama_vocab_get_attr(impl->vocab, id) & matched) == 0) continue;
      const char* text = llama_vocab_get_text(impl->vocab, id);
      if (text == nullptr || *text == '\0') continue;
      impl->added.push_back(VocabularyToken{.text = text, .id = id});
      texts.emplace_back(text);
    }
    impl->literal = VocabularyLiteral(texts);
  }

  try {
    impl->templates = common_chat_templates_init(impl->model, options.chat_template.value_or(""));
  } catch (const std::exception& e) {
    return std::unexpected(error(Error::Kind::load, std::string("the chat template does not parse: ") + e.what()));
  }
  if (!impl->templates) return fail("the chat template does not parse");

  if (options.stop_token) {
    const auto ids = common_tokenize(impl->vocab, *options.stop_token, false, true);
    if (ids.size() != 1)
      return std::unexpected(
          error(Error::Kind::load, "the stop token \"" + *options.stop_token + "\" is not one token"));
    impl->extra_stop = ids[0];
  }

  const std::uint32_t threads =
      options.threads != 0 ? options.threads : static_cast<std::uint32_t>(std::max(1, common_cpu_get_num_math()));
  auto cparams = llama_context_default_params();
  cparams.n_ctx = options.context_tokens;
  cparams.n_batch = std::min<std::uint32_t>(options.context_tokens, 2048);
  cparams.n_ubatch = std::min<std::uint32_t>(cparams.n_batch, 512);
  cparams.n_seq_max = 1;
  cparams.n_threads = static_cast<std::int32_t>(threads);
  cparams.n_threads_batch = static_cast<std::int32_t>(threads);
  cparams.no_perf = true;
  cparams.abort_callback = &Impl::abort_callback;
  cparams.abort_callback_data = impl.get();
  impl->ctx = llama_init_from_model(impl->model, cparams);
  if (!impl->ctx) return fail("llama.cpp could not create a context");
  impl->n_ctx = llama_n_ctx(impl->ctx);
  impl->n_batch = llama_n_batch(impl->ctx);
  impl->batch = llama_batch_init(static_cast<std::int32_t>(impl->n_batch), 0, 1);

  try {
    impl->thread = std::jthread([self = impl.get()] { self->run_jobs(); });
  } catch (const std::system_error& e) {
    return std::unexpected(error(Error::Kind::load, "could not start the engine thread: " + e.code().message()));
  }
  // The engine thread computes too; the pool's other threads are started
  // here, so no decode ever needs a thread that cannot be had.
  auto workers = WorkerReserve::start(threads - 1);
  if (!workers)
    return std::unexpected(error(Error::Kind::load, "could not start the engine's worker threads: " + workers.error()));
  impl->workers = std::move(*workers);
  auto pool_params = ggml_threadpool_params_default(static_cast<int>(threads));
  {
    WorkerReserve::HandingOut handing_out(*impl->workers);
    impl->pool = ggml_threadpool_new(&pool_params);
  }
  llama_attach_threadpool(impl->ctx, impl->pool, nullptr);
  return std::unique_ptr<Model>(new Model(std::move(impl)));
}

Result<std::vector<std::int32_t>> Model::tokenize(std::string_view text) const {
  try {
    return common_tokenize(impl_->vocab, std::string(text), false, true);
  } catch (const std::exception& e) {
    return std::unexpected(error(Error::Kind::tokenize, e.what()));
  }
}

namespace {

common_chat_msg to_common(const ChatMessage& m) {
  common_chat_msg out;
  out.role = m.role;
  out.content = m.content;
  for (const auto& call : m.tool_calls)
    out.tool_calls.push_back(common_chat_tool_call{.name = call.name, .arguments = call.arguments, .id = call.id});
  out.tool_call_id = m.tool_call_id;
  return out;
}

// A request as the template renders it, and its prompt ids.
struct Rendered {
  common_chat_params params;
  std::vector<llama_token> prompt;
  bool with_tools = false;
};

Result<Rendered> render(const Model::Impl& impl, ChatRequest& request) {
  static const std::set<std::string_view> roles = {"system", "user", "assistant", "tool"};
  for (const auto& m : request.messages)
    if (!roles.contains(m.role))
      return std::unexpected(error(Error::Kind::invalid_request, "unknown message role \"" + m.role + "\""));
  impl.literal.request(request);

  common_chat_templates_inputs inputs;
  for (const auto& m : request.messages) inputs.messages.push_back(to_common(m));
  for (const auto& t : request.tools)
    inputs.tools.push_back(common_chat_tool{.name = t.name,
                                            .description = t.description,
                                            .parameters = kit::json::to_compact(kit::json::Value(t.parameters))});
  inputs.tool_choice =
      request.tool_choice == ToolChoice::none ? COMMON_CHAT_TOOL_CHOICE_NONE : COMMON_CHAT_TOOL_CHOICE_AUTO;
  inputs.parallel_tool_calls = true;
  inputs.use_jinja = true;
  inputs.add_generation_prompt = true;
  inputs.enable_thinking = !request.thinking_off;
  // Reasoning is parsed apart from the answer, so deltas never carry it.
  inputs.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
  if (request.json_schema) inputs.json_schema = kit::json::to_compact(*request.json_schema);

  Rendered out;
  out.with_tools = !inputs.tools.empty() && inputs.tool_choice != COMMON_CHAT_TOOL_CHOICE_NONE;
  try {
    out.params = common_chat_templates_apply(impl.templates.get(), inputs);
  } catch (const std::exception& e) {
    return std::unexpected(error(Error::Kind::invalid_request, e.what()));
  }
  // Every added token in the text comes from the template itself now.
  out.prompt = common_tokenize(impl.vocab, out.params.prompt, true, true);
  if (out.prompt.empty()) return std::unexpected(error(Error::Kind::invalid_request, "the prompt is empty"));
  if (out.prompt.size() > impl.n_ctx)
    return std::unexpected(error(Error::Kind::prompt_too_long, std::to_string(out.prompt.size()) + " tokens, " +
                                                                   std::to_string(impl.n_ctx) + " fit"));
  return out;
}

}  // namespace

Result<std::vector<std::int32_t>> Model::prompt(ChatRequest request) const {
  auto r = render(*impl_, request);
  if (!r) return std::unexpected(r.error());
  return std::move(r->prompt);
}

const std::vector<VocabularyToken>& Model::added_tokens() const { return impl_->added; }

Result<ChatStream> Model::chat(ChatRequest request) {
  auto r = render(*impl_, request);
  if (!r) return std::unexpected(r.error());
  common_chat_params& rendered = r->params;
  const bool with_tools = r->with_tools;

  auto job = std::make_shared<PreparedChat>();
  job->max_tokens = request.max_tokens;
  job->prompt = std::move(r->prompt);

  auto& sp = job->sampling;
  sp.samplers = {COMMON_SAMPLER_TYPE_TOP_K};  // greedy: keep the most likely token only
  sp.top_k = 1;
  sp.no_perf = true;
  for (const auto& text : rendered.preserved_tokens) {
    const auto ids = common_tokenize(impl_->vocab, text, false, true);
    if (ids.size() == 1) sp.preserved_tokens.insert(ids[0]);
  }
  if (request.grammar) {
    sp.grammar = common_grammar(COMMON_GRAMMAR_TYPE_USER, *request.grammar);
  } else if (!rendered.grammar.empty()) {
    sp.grammar = common_grammar(COMMON_GRAMMAR_TYPE_TOOL_CALLS, rendered.grammar);
    sp.grammar_lazy = rendered.grammar_lazy;
    for (const auto& trigger : rendered.grammar_triggers) {
      if (trigger.type == COMMON_GRAMMAR_TRIGGER_TYPE_WORD) {
        const auto ids = common_tokenize(impl_->vocab, trigger.value, false, true);
        if (ids.size() == 1 && sp.preserved_tokens.contains(ids[0])) {
          sp.grammar_triggers.push_back({COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN, trigger.value, ids[0]});
          continue;
        }
      }
      sp.grammar_triggers.push_back(trigger);
    }
    if (sp.grammar_lazy && sp.grammar_triggers.empty())
      return std::unexpected(error(Error::Kind::invalid_request, "the tool grammar has no triggers"));
  } else if (request.json_schema) {
    // Several chat handlers drop an empty schema, yet `{}` must still mean
    // "any JSON value": the schema becomes the sampler's grammar here, over
    // the answer only (the generation prompt is not fed to it).
    try {
      sp.grammar =
          common_grammar(COMMON_GRAMMAR_TYPE_USER,
                         json_schema_to_grammar(common_json::parse(kit::json::to_compact(*request.json_schema))));
    } catch (const std::exception& e) {
      return std::unexpected(error(Error::Kind::invalid_request, e.what()));
    }
  }
  sp.generation_prompt = rendered.generation_prompt;
  job->stops = rendered.additional_stops;

  job->parser = common_chat_parser_params(rendered);
  job->parser.reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
  job->parser.parse_tool_calls = with_tools;
  if (!rendered.parser.empty()) {
    try {
      job->parser.parser.load(rendered.parser);
    } catch (const std::exception& e) {
      return std::unexpected(error(Error::Kind::invalid_request, e.what()));
    }
  }

  auto shared = std::make_shared<ChatStream::Shared>();
  Impl* impl = impl_.get();
  impl->jobs.send([impl, job, shared] {
    // llama.cpp's C++ helpers (sampler, grammar, parser) throw; nothing may
    // leave the engine thread.
    try {
      if (!impl->closing.load()) impl->run_chat(*job, *shared);
    } catch (const std::exception& e) {
      shared->responses.send(ModelError{e.what()});
    }
    shared->responses.close();
  });
  return ChatStream(shared);
}

Result<Logits> Model::logits(std::vector<std::int32_t> ids, std::stop_token stop, LogitRows rows) {
  if (ids.empty()) return std::unexpected(error(Error::Kind::invalid_request, "no token ids"));
  if (ids.size() > impl_->n_ctx)
    return std::unexpected(error(Error::Kind::prompt_too_long,
                                 std::to_string(ids.size()) + " tokens, " + std::to_string(impl_->n_ctx) + " fit"));
  const auto n_vocab = llama_vocab_n_tokens(impl_->vocab);
  for (const auto id : ids)
    if (id < 0 || id >= n_vocab)
      return std::unexpected(
          error(Error::Kind::invalid_request, "token id " + std::to_string(id) + " is outside the vocabulary"));

  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<kit::sync::Channel<Result<Logits>>>();
  // Registered before the job is queued, so a stop already requested is seen.
  std::stop_callback on_stop(stop, [&] { flag->store(true); });
  Impl* impl = impl_.get();
  impl->jobs.send([impl, flag, done, ids = std::move(ids), n_vocab, rows] {
    if (impl->closing.load()) {
      done->send(std::unexpected(error(Error::Kind::stopped)));
      return;
    }
    impl->reset();
    impl->abort_flag.store(flag.get());
    const bool every = rows == LogitRows::every;
    const std::size_t width = static_cast<std::size_t>(n_vocab);
    Logits out{.ids = ids, .columns = static_cast<std::uint32_t>(n_vocab), .first_row = every ? 0 : ids.size() - 1};
    out.values.resize((ids.size() - out.first_row) * width);
    auto r = impl->decode(ids, 0, every, [&](std::size_t first, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t position = first + i;
        if (position < out.first_row) continue;
        const float* row = llama_get_logits_ith(impl->ctx, static_cast<std::int32_t>(i));
        std::copy_n(row, width, out.values.data() + (position - out.first_row) * width);
      }
    });
    impl->abort_flag.store(nullptr);
    if (!r) {
      done->send(std::unexpected(r.error()));
      return;
    }
    done->send(std::move(out));
  });
  // The job always answers; a stop only makes it answer sooner.
  auto result = done->receive();
  if (!result) return std::unexpected(error(Error::Kind::stopped));
  return std::move(*result);
}

}  // namespace brask::local
