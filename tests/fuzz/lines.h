// Lines in and out of the line-protocol targets.
#pragma once

#include <string>
#include <string_view>

#include "check.h"
#include "kit/json/reader.h"
#include "kit/json/value.h"

namespace fuzz {

// Every line of an input; the last may lack its line feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(at, end - at));
    at = end + 1;
  }
}

// Every line a loop wrote, each checked to be whole and one JSON object.
template <class F>
void for_each_reply(std::string_view written, F&& f) {
  for (std::size_t at = 0; at < written.size();) {
    const auto end = written.find('\n', at);
    FUZZ_CHECK(end != std::string_view::npos, written.substr(at));
    const std::string_view line = written.substr(at, end - at);
    kit::json::Value value;
    kit::json::Error error;
    // A number past the double range is JSON too: a refused id goes back as
    // it was sent.
    FUZZ_CHECK(kit::json::parse(line, value, error, kit::json::kMaxDepth, kit::json::OutOfRange::infinity), line);
    const auto* object = value.if_object();
    FUZZ_CHECK(object != nullptr, line);
    f(line, *object);
    at = end + 1;
  }
}

}  // namespace fuzz
