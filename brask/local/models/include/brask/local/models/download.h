// One verified model file download: after a call the file is either in its
// folder under its final name, complete and matching its published digest,
// or absent. The body is streamed once: each piece is counted, checked,
// written and hashed as it arrives, and the file is never read back.
//
// Files in the folder, for a model file F:
//   F                    only ever made by renaming the finished partial file
//   .F.download.lock     flock'd for the whole download, never removed, so two
//                        installs (two processes or two requests of one) never
//                        write F into one folder at once
//   .F.partial           the running attempt; removed on every way out but
//                        the rename, and created afresh (never resumed)
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/text/cause.h"

namespace brask::local::models {

enum class ProgressStatus { checking, downloading, ready };
std::string_view to_string(ProgressStatus status);

// The network and timing settings of downloads. Production values are the
// defaults; from_environment() lets tests trust their own CA, point the hub's
// names at loopback and shorten the waits. None of it can make unverified
// bytes count: size and digest always come from the built-in catalogs.
struct DownloadSettings {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  std::string hub_endpoint;  // HTTPS origin of the model hub (build setting)
  std::string user_agent = "Brask/0.1.1";
  std::chrono::milliseconds connect_timeout{30'000};
  // No overall limit: a download of tens of gigabytes may take hours on a
  // slow link. A transfer that stays silent this long fails instead.
  std::chrono::milliseconds idle_timeout{60'000};
  int max_redirects = 10;
  std::chrono::milliseconds progress_interval{150};
  Clock clock;  // steady_clock::now when empty
  std::size_t buffer_size = 512 * 1024;
  std::optional<std::string> ca_bundle;  // PEM file trusted instead of the system store
  std::vector<std::string> connect_to;   // "host:port:connect-host:connect-port"

  // The defaults, with these test aids applied when set:
  //   ILVO_MODELS_DOWNLOAD_CA_FILE          CA bundle (PEM)
  //   ILVO_MODELS_DOWNLOAD_CONNECT_TO       connect-to entries, comma-separated
  //   ILVO_MODELS_DOWNLOAD_CONNECT_TIMEOUT_MS, ILVO_MODELS_DOWNLOAD_IDLE_TIMEOUT_MS
  //                                         each from 1 up to its default
  //   ILVO_MODELS_DOWNLOAD_MAX_REDIRECTS    0 to 50
  //   ILVO_MODELS_DOWNLOAD_PROGRESS_MS      1 up to a day
  // Any other value keeps the default.
  static DownloadSettings from_environment();
  // from_environment(), read once for the life of the process.
  static const DownloadSettings& process();
};

struct DownloadError {
  enum class Kind {
    create_storage,   // the folder cannot be created
    write_storage,    // the lock file cannot be opened
    busy,             // another install holds the lock
    file_system,      // the partial file cannot be made, written, synced or renamed
    client,           // the HTTP client cannot be set up
    connect,          // no answer head
    status,           // an answer outside 2xx
    unexpected_size,  // the declared length is not the expected size
    interrupted,      // the body broke off or went silent
    exceeded,         // more bytes than expected
    verification,     // too few bytes, or the digest differs
    cancelled,        // the caller's stop token fired
  };
  Kind kind;
  std::string message;
  std::optional<std::string> cause;

  std::string to_string() const { return kit::text::with_cause(message, cause.value_or("")); }
};

struct DownloadRequest {
  std::filesystem::path directory;  // absolute; created when missing
  std::string file;                 // name inside `directory`
  std::string url;                  // https only
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex, compared byte for byte
};

// Reports (downloaded, total, status) on the calling thread, in step order.
using ProgressFn = std::function<void(std::uint64_t downloaded, std::uint64_t total, ProgressStatus)>;

// Fetches one file. Nothing is reported once `stop` has fired; a stopped call
// cleans up as a failed one does and ends with Kind::cancelled.
std::expected<void, DownloadError> download_model_file(const DownloadRequest& request, const ProgressFn& progress,
                                                       const DownloadSettings& settings, std::stop_token stop = {});

// The guard of a partial file: made just before the file is created, it
// closes the file and removes whatever has its path when dropped, unless the
// file was moved into place by commit().
class Partial {
 public:
  explicit Partial(std::filesystem::path path) : path_(std::move(path)) {}
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;
  ~Partial();

  // Removes whatever is at the path (a planted link included) and creates a
  // new empty file there without following links. The error text is the
  // system's.
  std::expected<void, std::string> create();
  // Writes all of `bytes`, retrying interrupted writes.
  std::expected<void, std::string> write(std::string_view bytes);
  // Syncs the data, closes the file and renames it onto `target`.
  std::expected<void, std::string> commit(const std::filesystem::path& target);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

// Says when a "downloading" report is due: at least `interval` after the
// start or after the last report.
class ProgressThrottle {
 public:
  ProgressThrottle(std::chrono::milliseconds interval, DownloadSettings::Clock clock);
  bool due();  // restarts the interval when true

 private:
  std::chrono::milliseconds interval_;
  DownloadSettings::Clock clock_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace brask::local::models
