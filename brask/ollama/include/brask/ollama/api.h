// The vocabulary of the loopback model API: the checked chat or generate
// request, the response and tag records, the single-generation permit and
// where the runtime finds its models.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brask/config/local_models.h"
#include "brask/config/provider_storage.h"
#include "brask/ollama/error.h"
#include "kit/json/value.h"

namespace brask::local::ollama {

struct Message {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

inline constexpr std::uint64_t default_num_ctx = 8192;
inline constexpr std::uint64_t default_num_predict = 2048;
inline constexpr std::size_t max_prompt_bytes = 131072;

struct LocalApiRequest {
  std::string model;
  std::vector<Message> messages;
  std::uint64_t num_ctx = default_num_ctx;
  std::uint64_t num_predict = default_num_predict;
  bool chat = true;
  bool stream = true;
  bool json = false;
};

// Token counts and stop cause of one finished generation.
struct GenerationStats {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  bool hit_length_limit = false;
};

// Checks a POST body: chat for exactly "/api/chat", generate otherwise. The
// error is the one-line message the front answers with status 400.
std::expected<LocalApiRequest, std::string> parse_request(std::string_view path, std::string_view body);

// One response record: a text piece (no stats) or the final record.
kit::json::Value event(const LocalApiRequest& request, std::string_view text, bool done,
                       const std::optional<GenerationStats>& stats, std::uint64_t total_duration_ns);

// The current UTC time in RFC 3339 form with "+00:00" and the shortest of
// no, 3, 6 or 9 fraction digits that shows it exactly.
std::string timestamp();
std::string timestamp_at(std::int64_t seconds, std::uint32_t nanoseconds);

// The /api/tags record of one inventory entry; nothing when its "id" is not
// a catalog model.
std::optional<kit::json::Value> tag_record(const kit::json::Value& entry);

// One generation at a time in the runtime. The flag belongs to the runtime
// (one per process in the program); a held permit keeps it true until it is
// released or dropped.
class Permit {
 public:
  static std::optional<Permit> acquire(std::atomic<bool>& flag);
  Permit(Permit&& other) noexcept : flag_(other.flag_.exchange(nullptr)) {}
  Permit& operator=(Permit&&) = delete;
  Permit(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the flag back and wakes whoever waits on it; once only, from any
  // thread.
  void release() noexcept;

 private:
  explicit Permit(std::atomic<bool>* flag) : flag_(flag) {}
  std::atomic<std::atomic<bool>*> flag_;
};

// The models folder and where remembered per-model folders are read; each
// `models` call reads them afresh, so a folder the models agent remembers
// while the runtime runs is seen by the next request.
struct RuntimeStorage {
  std::filesystem::path directory;
  std::shared_ptr<const config::ProviderStorage> storage;

  std::expected<models::ModelStore, Error> models() const;
};

}  // namespace brask::local::ollama
