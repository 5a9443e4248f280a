/*
 * Sends a provider request and turns connection failures and refused statuses into `Error` values.
 * One entry point sends once; the other also answers a first 429 by waiting and sending a second
 * time. The wait comes from the header, then the body, then the settings, and it can be ended
 * through the stop token.
 */
#include "brask/provider/send.h"

#include <condition_variable>
#include <mutex>

#include "brask/provider/http.h"
#include "brask/provider/limits.h"
#include "kit/text/utf8.h"

namespace brask::provider {

namespace {

std::expected<kit::http::Stream, Error> send_once(const kit::http::Request& request, std::stop_token stop) {
  auto stream = kit::http::Client::open(request, stop);
  if (!stream) return std::unexpected(connect_failure(stream.error()));
  return std::move(*stream);
}

std::expected<kit::http::Stream, Error> checked(kit::http::Stream stream) {
  if (auto ok = check_response(stream.head()); !ok) return std::unexpected(ok.error());
  return stream;
}

// Only visible ASCII and tabs: anything else is not a header we can read.
bool plain_header_value(std::string_view value) {
  for (const char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

}  // namespace

bool sleep_for(Delay delay, std::stop_token stop) {
  using namespace std::chrono;
  // The steady clock keeps the wait independent of changes to the system time.
  const auto until = steady_clock::now() + seconds(delay.seconds) + nanoseconds(delay.nanoseconds);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies: the wait ends at the time or at the stop.
  cv.wait_until(lock, stop, until, [] { return false; });
  // False means that a stop was requested, even if the time had run out as well.
  return !stop.stop_requested();
}

std::expected<kit::http::Stream, Error> send_provider_request(const kit::http::Request& request, std::stop_token stop) {
  auto stream = send_once(request, stop);
  if (!stream) return stream;
  return checked(std::move(*stream));
}

std::expected<kit::http::Stream, Error> send_with_rate_limit_retry(const kit::http::Request& request,
                                                                   const RetrySettings& settings,
                                                                   std::stop_token stop) {
  auto first = send_once(request, stop);
  if (!first) return first;
  // Only 429 leads to a retry; other statuses are judged at once.
  if (first->head().status != 429) return checked(std::move(*first));

  std::optional<Delay> wait;
  // A date in this header has no leading number, so it leaves `wait` empty for the body to fill.
  if (const auto header = first->head().header("retry-after"); header && plain_header_value(*header))
    wait = duration_at_start(*header);
  // The body is read (capped) even when the header already answered.
  first->limit_body(rate_limit_body_byte_limit);
  // The limit must be set before this read. A failed read ends the request even if the header gave
  // a wait.
  auto body = first->read_all();
  if (!body) {
    if (body.error().kind == kit::http::ErrorKind::too_large)
      return std::unexpected(Error::of(Error::Kind::rate_limit_body_too_large));
    return std::unexpected(Error::of(Error::Kind::transport, body.error().message));
  }
  if (!wait && kit::text::is_valid_utf8(*body)) wait = retry_delay_from_provider_body(*body);
  if (!wait) wait = settings.default_wait;
  // A wait that is too long is refused, not shortened; one equal to the limit is still slept.
  if (*wait > settings.longest_wait) return std::unexpected(Error::of(Error::Kind::rate_limit_wait_too_long));
  if (!settings.sleep(*wait, stop))
    return std::unexpected(Error::of(Error::Kind::connect, "the request was cancelled"));

  // The second answer is final: another 429 goes through `checked` like any status, with no
  // further wait.
  auto second = send_once(request, stop);
  if (!second) return second;
  return checked(std::move(*second));
}

}  // namespace brask::provider
