// The one error of provider exchanges: HTTP answers, stream framing and the
// send rules. Messages are fixed; a cause (a transport or decoding error)
// joins the message as kit::text::with_cause says. Nothing here ever holds an API key.
#pragma once

#include <cstdint>
#include <string>

namespace brask::provider {

class Error {
 public:
  enum class Kind : std::uint8_t {
    // a non-2xx answer; the detail is the status suffix "(HTTP 404 Not Found)"
    rejected_request,
    rejected_access,
    not_found,
    rate_limited,
    not_completed,
    // stream framing
    stream_line_too_large,
    stream_not_utf8,  // the cause names the byte position
    // sending
    connect,  // the transport error as cause
    // "Could not connect to the provider." for a key the HTTP client refused
    // to send (a control byte); unlike `connect`, `message()` keeps the cause,
    // the one thing the user has to mend.
    unsendable_key,
    rate_limit_body_too_large,
    rate_limit_wait_too_long,
    transport,           // a transport error after the head, its own text
    response_too_large,  // a whole-body reply past its byte cap
    // model catalogs
    invalid_catalog,     // neither `data` nor `models` is an array
    catalog_page_limit,  // a 51st page would be needed
  };

  static Error of(Kind kind, std::string detail = {}) { return Error(kind, std::move(detail)); }

  Kind kind() const { return kind_; }
  // The message, then the status suffix or the cause (kit::text::with_cause).
  std::string to_string() const;
  // The message without its cause (a status suffix stays: it is part of
  // what a status answer says; so does the cause of `unsendable_key`).
  std::string message() const;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace brask::provider
