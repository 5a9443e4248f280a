/*
 * Decides requests on local models: a request is validated, matched to its catalog row and handed
 * to one of two routes, which both do the model work on a detached thread started for that call.
 * The worker answers through a one-shot channel, so a cancelled caller can leave while the
 * computation carries on unobserved. On the Tarnel route the worker loads the model for that one
 * request and runs it once per question. A successful response is checked against the request
 * before the caller gets it. An exception in the worker's body shows up as a channel closed
 * without a value.
 */
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "brask/decision/local.h"
#include "brask/decision/skerrow.h"
#include "kit/json/json.h"
#include "kit/sys/read_file.h"
#include "tarnel/decision/answer.h"

namespace brask::decision::local {

namespace {

namespace engine = tarnel::runner::engine;

// A one-shot reply channel. The receiver may leave before the reply; the
// sender dropping without a value closes the channel.
struct Channel {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::optional<DecisionResult<DecisionResponse>> value;
  // Set together with the value, or alone when the sender goes away. The waiter tests this flag
  // and not the value, so a worker that ends without answering still wakes it.
  bool closed = false;
};

// Sending end of the channel, which closes it either in send or in the destructor. It shares
// ownership, so a late send still has a channel to write to after the receiver has returned.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  // Moving leaves channel_ null in the source, so the destructor of a moved-from sender does not
  // close a channel still in use. The sender is moved along with the thread's closure.
  Sender(Sender&&) = default;
  // Assignment would let go of the held channel without closing it and leave its receiver waiting.
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!channel_) return;
    {
      std::lock_guard lock(channel_->mutex);
      channel_->closed = true;
    }
    channel_->ready.notify_all();
  }
  void send(DecisionResult<DecisionResponse> result) {
    {
      std::lock_guard lock(channel_->mutex);
      channel_->value = std::move(result);
      channel_->closed = true;
    }
    channel_->ready.notify_all();
    // Makes the destructor a no-op after a reply. A second send would dereference null, so a
    // sender is good for one call.
    channel_.reset();
  }

 private:
  std::shared_ptr<Channel> channel_;
};

// An empty span passes, so callers must check the length as well.
bool finite_all(std::span<const float> values) {
  return std::ranges::all_of(values, [](float v) { return std::isfinite(v); });
}

DecisionResult<std::string> read_whole(const std::filesystem::path& path) {
  auto bytes = kit::sys::read_file(path);
  if (!bytes) return fail(bytes.error().message());
  return std::move(*bytes);
}

}  // namespace

// Runs body on a new thread and blocks until it replies, ends without a reply, or stop is
// requested. A stop ends the wait and not the body, so body must own what it uses or refer to
// things that outlive it. The same holds for name, which is kept as a bare pointer; the callers in
// this file pass string literals.
DecisionResult<DecisionResponse> run_detached(const char* name, std::function<DecisionResult<DecisionResponse>()> body,
                                              std::stop_token stop, const char* stopped_message) {
  auto channel = std::make_shared<Channel>();
  try {
    std::thread thread([reply = Sender(channel), body = std::move(body), name]() mutable {
      // Naming is cosmetic: Linux keeps 15 bytes, and a failure is ignored.
      char short_name[16] = {};
      // Copying at most 15 bytes into a zeroed array keeps the terminator: "tarnel-decision" just
      // fits, and "skerrow-decision" becomes "skerrow-decisio".
      std::strncpy(short_name, name, sizeof short_name - 1);
      (void)::pthread_setname_np(::pthread_self(), short_name);
      try {
        reply.send(body());
      } catch (...) {
        // Leaving without a value closes the channel: the caller reports a
        // stopped worker.
      }
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
  std::unique_lock lock(channel->mutex);
  // The wait returns the predicate's final result, so a reply already in the channel wins over a
  // stop requested at the same time.
  if (!channel->ready.wait(lock, stop, [&] { return channel->closed; })) return fail("The decision was cancelled.");
  if (!channel->value) return fail(stopped_message);
  return std::move(*channel->value);
}

// The calibration is read and parsed before the engine loads, so a bad one is reported without the
// cost of loading the model.
DecisionResult<LoadedModel> LoadedModel::load(const Manifest& row, const std::filesystem::path& directory) {
  const tarnel::runner::ModelFiles files{directory / (row.id + ".onnx"), directory / (row.id + ".tokenizer.json"),
                                         directory / (row.id + ".json"), directory / (row.id + ".calibration.json")};
  auto bytes = read_whole(*files.calibration);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto parsed = kit::json::from_text<tarnel::decision::CalibrationFile>(*bytes);
  if (!parsed) return fail("Invalid local decision calibration.", parsed.error().to_string());
  auto calibration = tarnel::decision::Calibration::from_file(*parsed);
  auto loaded = engine::load(files, tarnel::runner::Device::cpu, 4);
  if (!loaded) return fail("Could not load the local decision model.", loaded.error().to_string());
  return LoadedModel(std::move(calibration), row, std::move(*loaded));
}

// Runs the engine on one question at a time and merges the answers. The first failure discards
// what was collected, so a returned response covers all the questions. Runs of 7, 11 and 13 tokens
// are reported as 31 input tokens.
DecisionResult<DecisionResponse> LoadedModel::infer(const Value& state,
                                                    const tarnel::decision::Questions& questions) const {
  DecisionResponse response{row_->id + "@" + row_->revision, {}, Usage{0, 0}};
  std::uint64_t tokens = 0;
  for (const auto& [id, question] : questions) {
    tarnel::decision::Questions one;
    one[id] = question;
    auto run = engine_->run(state, one);
    if (!run) return fail(run.error().to_string());
    // Tested ahead of the scores, because a cut state can still yield well-formed ones.
    if (run->truncated) return fail("The state exceeds this decision model's context. Supply a shorter state.");
    if (run->answers.size() != 1) return fail("The local model returned an invalid answer count.");
    const auto& scores = run->answers.front();
    // The pair may be absent, but when present it must hold two finite numbers.
    const bool pair_ok = !scores.act_logits || (scores.act_logits->size() == 2 && finite_all(*scores.act_logits));
    if (scores.option_logits.size() != question.option_count() || !finite_all(scores.option_logits) || !pair_ok)
      return fail("The local model returned invalid option scores.");
    auto answer =
        tarnel::decision::Answer::from_logits(question, calibration_, scores.option_logits, run->state_tokens);
    if (!answer) return fail("The local model returned invalid option scores.", answer.error().to_string());
    // The engine's answer becomes this module's Answer by way of a JSON value, so a mismatch
    // between the two shapes surfaces as an error here.
    auto written = answer->to_mardle(question);
    if (!written) return fail(written.error().to_string());
    auto read = kit::json::from_value<Answer>(*written);
    if (!read) return fail(read.error().to_string());
    response.answers[id] = std::move(*read);
    tokens += run->tokens;
  }
  response.usage = Usage{tokens, 0};
  return response;
}

DecisionResult<DecisionResponse> Tarnel::evaluate(const DecisionRequest& request, std::stop_token stop) const {
  if (auto valid = request.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto row = manifest(request.model);
  if (!row) return fail(row.error().message);
  if ((*row)->engine == ModelEngine::skerrow) return evaluate_skerrow(request, **row, stop);

  // Parsed before the files are looked up, so a bad question is reported even when the model is
  // not installed.
  auto questions = tarnel::decision::parse_questions(kit::json::to_value(request.questions));
  if (!questions) return fail(questions.error().to_string());
  auto directory = resolve_model_files(store_, request.model);
  if (!directory) return fail(directory.error().message);

  // The closure owns the directory, the questions and a copy of the state, because after a cancel
  // the worker may still be reading them. Only the row is held by pointer, so the catalog entry
  // has to outlive the worker.
  auto response = run_detached(
      "tarnel-decision",
      [directory = std::move(*directory), questions = std::move(*questions), state = request.state,
       row = *row]() -> DecisionResult<DecisionResponse> {
        auto model = LoadedModel::load(*row, directory);
        if (!model) return std::unexpected(std::move(model.error()));
        return model->infer(state, questions);  // the model is released before the reply
      },
      stop, "The local decision worker stopped unexpectedly.");
  if (!response) return response;
  if (auto checked = response->validate_for(request); !checked) return std::unexpected(std::move(checked.error()));
  return response;
}

DecisionResult<DecisionResponse> Tarnel::evaluate_skerrow(const DecisionRequest& request, const Manifest& row,
                                                          std::stop_token stop) const {
  // The installation is checked before the questions, unlike the Tarnel route.
  auto directory = resolve_model_files(store_, request.model);
  if (!directory) return fail(directory.error().message);
  auto compiled = skerrow::compile(request);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  // The job takes over the directory and the compiled request but keeps just the address of row,
  // which must therefore stay valid for a worker left behind by a cancel.
  auto response = run_detached(
      "skerrow-decision",
      [job = skerrow::Job{std::move(*directory), std::move(*compiled), &row}] { return skerrow::run(job); }, stop,
      "The Skerrow decision worker stopped unexpectedly.");
  if (!response) return response;
  if (auto checked = response->validate_for(request); !checked) return std::unexpected(std::move(checked.error()));
  return response;
}

harness::LocalFactory tarnel_factory() {
  return [](ModelStore store) -> DecisionResult<std::unique_ptr<DecisionModel>> {
    return std::make_unique<Tarnel>(std::move(store));
  };
}

}  // namespace brask::decision::local
