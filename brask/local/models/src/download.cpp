/*
 * Fetches one model file into a folder and lets it take its final name only after its size and
 * SHA-256 digest match the request. The download function looks for the finished file, creates the
 * folder, takes a lock, looks again, and then sends each piece of the HTTP body through a count,
 * the partial file and the hash. Failures leave by early return, and the destructors of the
 * partial file and the lock do the cleaning up, so their order of declaration matters. The
 * settings can be read from the environment, and a throttle decides which pieces are worth a
 * progress report.
 */
#include "brask/local/models/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "kit/hash/sha256.h"
#include "kit/http/client.h"
#include "kit/sys/environment.h"
#include "kit/sys/file_lock.h"

namespace brask::local::models {

namespace {

using Kind = DownloadError::Kind;
using Outcome = std::expected<void, DownloadError>;

// The unexpected value converts to Outcome at the caller's return, so a failing step needs one
// expression; the destructors then clean up.
std::unexpected<DownloadError> fail(Kind kind, std::string message, std::optional<std::string> cause = {}) {
  return std::unexpected(DownloadError{kind, std::move(message), std::move(cause)});
}

// Here the system's text is itself the message and there is no separate cause.
std::unexpected<DownloadError> fail_with_text(std::string text) { return fail(Kind::file_system, std::move(text)); }

constexpr std::string_view busy_message =
    "This model is being installed in another window. Retry when that download finishes.";
constexpr std::string_view connect_message = "Model download could not connect. Check your connection and retry.";
constexpr std::string_view interrupted_message = "Model download was interrupted. Check your connection and retry.";
constexpr std::string_view verification_message =
    "Model download failed size or SHA-256 verification. Retry to download a fresh copy.";

// Follows links, and reads any error, a missing path included, as "no file".
bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::string system_text(int code) { return std::strerror(code); }

// A declared length that is a plain decimal number; anything else counts as
// no declaration.
std::optional<std::uint64_t> declared_length(const kit::http::Head& head) {
  // from_chars accepts no sign or leading space for an unsigned type. "300000 " stops before the
  // end and a number beyond 64 bits gives an error, so both count as undeclared and the size is
  // then checked by counting the body.
  const auto v = head.header("Content-Length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

}  // namespace

std::string_view to_string(ProgressStatus status) {
  switch (status) {
    case ProgressStatus::checking:
      return "checking";
    case ProgressStatus::downloading:
      return "downloading";
    case ProgressStatus::ready:
      return "ready";
  }
  return "checking";
}

DownloadSettings DownloadSettings::from_environment() {
  DownloadSettings s;
  s.hub_endpoint = BRASK_MODEL_HUB_ENDPOINT;
  // A variable that is set but empty counts as unset.
  if (const char* ca = std::getenv("ILVO_MODELS_DOWNLOAD_CA_FILE"); ca && *ca) s.ca_bundle = ca;
  if (const char* to = std::getenv("ILVO_MODELS_DOWNLOAD_CONNECT_TO"); to && *to) {
    std::string_view rest(to);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // Without a comma, find gives npos and substr takes all that is left. "a,,b" yields "a",
      // then an empty entry that is skipped, then "b".
      const auto entry = rest.substr(0, comma);
      if (!entry.empty()) s.connect_to.emplace_back(entry);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  // The two limits only shorten; the others stay within fixed bounds.
  constexpr std::uint64_t most_redirects = 50;
  constexpr std::chrono::milliseconds longest_progress_interval = std::chrono::hours(24);
  using kit::sys::env_millis;
  // The value still in place is passed as the upper bound, so the defaults must be set before
  // these reads.
  if (auto v = env_millis("ILVO_MODELS_DOWNLOAD_CONNECT_TIMEOUT_MS", s.connect_timeout)) s.connect_timeout = *v;
  if (auto v = env_millis("ILVO_MODELS_DOWNLOAD_IDLE_TIMEOUT_MS", s.idle_timeout)) s.idle_timeout = *v;
  if (auto n = kit::sys::env_number("ILVO_MODELS_DOWNLOAD_MAX_REDIRECTS", 0, most_redirects))
    s.max_redirects = static_cast<int>(*n);
  if (auto v = env_millis("ILVO_MODELS_DOWNLOAD_PROGRESS_MS", longest_progress_interval)) s.progress_interval = *v;
  return s;
}

const DownloadSettings& DownloadSettings::process() {
  static const DownloadSettings settings = from_environment();
  return settings;
}

// last_ is initialised by calling clock_, so clock_ must stay declared before it. This also makes
// construction the start of the first interval.
ProgressThrottle::ProgressThrottle(std::chrono::milliseconds interval, DownloadSettings::Clock clock)
    : interval_(interval),
      clock_(clock ? std::move(clock) : DownloadSettings::Clock(std::chrono::steady_clock::now)),
      last_(clock_()) {}

bool ProgressThrottle::due() {
  const auto now = clock_();
  if (now - last_ < interval_) return false;
  // The next interval runs from this call, not from the moment the report fell due: with 150 ms, a
  // report made late at 1000 makes 1100 too early.
  last_ = now;
  return true;
}

Partial::~Partial() {
  // commit() sets fd_ to -1 before it closes, so a descriptor is not closed twice even when
  // commit() fails later on.
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(path_.c_str());  // errors ignored: nothing more can be done
}

std::expected<void, std::string> Partial::create() {
  // Whatever is there (a stale attempt, or a link planted in a shared
  // folder) goes; the new file never follows a link.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
    return std::unexpected(system_text(errno));
  // A folder at the path makes unlink fail with EISDIR or EPERM, which is let through: O_EXCL then
  // refuses with EEXIST, and that is the text the caller sees.
  do {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) return std::unexpected(system_text(errno));
  return {};
}

std::expected<void, std::string> Partial::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    // A write that takes nothing would repeat forever, so it is turned into an I/O error.
    if (n == 0) return std::unexpected(system_text(EIO));
    // The system may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> Partial::commit(const std::filesystem::path& target) {
  // Syncing comes before the rename so that the final name is not given to data the disk has not
  // yet received.
  if (::fdatasync(fd_) != 0) return std::unexpected(system_text(errno));
  const int fd = std::exchange(fd_, -1);
  // After EINTR the descriptor must not be closed again, and the data is already synced, so the
  // commit goes on.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(system_text(errno));
  if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(system_text(errno));
  // Set only after the rename: an earlier return leaves it false and the destructor removes the
  // partial file.
  committed_ = true;
  return {};
}

Outcome download_model_file(const DownloadRequest& request, const ProgressFn& progress,
                            const DownloadSettings& settings, std::stop_token stop) {
  // All reports pass through here, so one test silences them after a stop. `progress` is called
  // without a check and must hold a function.
  const auto report = [&](std::uint64_t downloaded, ProgressStatus status) {
    if (!stop.stop_requested()) progress(downloaded, request.size, status);
  };
  const auto& dir = request.directory;
  const auto target = dir / request.file;

  report(0, ProgressStatus::checking);
  // A file already in place is trusted as it is.
  if (is_file(target)) {
    report(request.size, ProgressStatus::ready);
    return {};
  }

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // create_directories may report no error although something other than a folder is there, so the
  // result is checked too, and ENOTDIR then supplies the cause.
  if (ec || !std::filesystem::is_directory(dir))
    return fail(Kind::create_storage,
                "Could not create model storage at " + dir.string() +
                    ". Create this directory and grant your account write access.",
                ec ? ec.message() : system_text(ENOTDIR));

  // A lock file another user owns (or a link in its place) is refused like
  // one that cannot be opened: it could be held or swapped at will.
  auto lock = kit::sys::FileLock::open((dir / ("." + request.file + ".download.lock")).string(),
                                       {.require_own_file = true, .mode = 0666});
  if (!lock)
    return fail(Kind::write_storage,
                "Could not write model storage at " + dir.string() + ". Grant your account write access.",
                lock.error().message);
  auto locked = lock->try_lock();
  // try_lock does not wait; an error while locking is reported as busy as well.
  if (!locked || !*locked) return fail(Kind::busy, std::string(busy_message));

  // Another install may have finished the file while we waited for nothing.
  if (is_file(target)) {
    report(request.size, ProgressStatus::ready);
    return {};
  }

  // Declared after the lock, so the partial file is gone before the lock is
  // released: a second installer never loses its fresh partial file to us.
  Partial partial(dir / ("." + request.file + ".partial"));
  // Made before the request is sent, so a folder that cannot take the file fails without network
  // traffic.
  if (auto made = partial.create(); !made) return fail_with_text(made.error());

  if (!kit::http::Client::available()) return fail(Kind::client, "Cannot initialize model download.");

  report(0, ProgressStatus::downloading);
  // The overall timeout and the body limit are left open on purpose: a silent transfer ends by
  // idle_timeout, and an overlong body by the count in the loop below.
  kit::http::Request get{
      .url = request.url,
      .headers = {{"User-Agent", settings.user_agent}},
      .timeout = std::chrono::milliseconds{0},
      .idle_timeout = settings.idle_timeout,
      .connect_timeout = settings.connect_timeout,
      .body_limit = std::numeric_limits<std::size_t>::max(),
      .ca_bundle = settings.ca_bundle,
      .max_redirects = settings.max_redirects,
      .https_only = true,
      .connect_to = settings.connect_to,
      .buffer_size = settings.buffer_size,
  };
  auto stream = kit::http::Client::open(get, stop);
  if (!stream) {
    const auto& e = stream.error();
    // Tested first, so that the caller's own stop is not shown as a connection problem.
    if (e.kind == kit::http::ErrorKind::cancelled) return fail(Kind::cancelled, "Model download was cancelled.");
    // A complete head is always a stream (its status decides below), so a
    // failed open never reached a reply.
    return fail(Kind::connect, std::string(connect_message), e.message);
  }
  const int status = stream->head().status;
  // The status goes before the length, since an error page has a length of its own that says
  // nothing about the model.
  if (status < 200 || status > 299)
    return fail(Kind::status, "Model download returned HTTP " + std::to_string(status) + ". Retry later.");
  // Refuses a wrong size before any of the body is read; with no usable declaration the loop's
  // count has to decide.
  if (const auto length = declared_length(stream->head()); length && *length != request.size)
    return fail(Kind::unexpected_size, "Model download has an unexpected size. No model was installed.");

  kit::hash::Sha256 digest;
  std::uint64_t downloaded = 0;
  ProgressThrottle throttle(settings.progress_interval, settings.clock);
  for (;;) {
    auto piece = stream->next_chunk();
    if (!piece) {
      if (piece.error().kind == kit::http::ErrorKind::cancelled)
        return fail(Kind::cancelled, "Model download was cancelled.");
      return fail(Kind::interrupted, std::string(interrupted_message), piece.error().message);
    }
    // An empty optional is the regular end of the body, unlike the error handled above.
    if (!*piece) break;
    const std::string& bytes = **piece;
    // Saturating addition: a sum that would wrap stays at the maximum instead of becoming a small
    // number that passes the next check.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - downloaded;
    downloaded = bytes.size() > room ? std::numeric_limits<std::uint64_t>::max() : downloaded + bytes.size();
    // Checked before the write, so the partial file never grows past the expected size.
    if (downloaded > request.size) return fail(Kind::exceeded, "Model download exceeded its expected size.");
    if (auto written = partial.write(bytes); !written) return fail_with_text(written.error());
    digest.update(bytes);
    if (throttle.due()) report(downloaded, ProgressStatus::downloading);
  }
  // Sent before the size is compared, so a body one byte short of 300000 still reports 299999 as
  // checking. It also gives the full count when the throttle held back the last piece.
  report(downloaded, ProgressStatus::checking);
  // A longer body has already returned from the loop, so only a short one fails here.
  if (downloaded != request.size) return fail(Kind::verification, std::string(verification_message));
  if (kit::hash::hex(digest.finish()) != request.sha256)
    return fail(Kind::verification, std::string(verification_message));
  if (auto done = partial.commit(target); !done) return fail_with_text(done.error());
  report(request.size, ProgressStatus::ready);
  return {};
}

}  // namespace brask::local::models
