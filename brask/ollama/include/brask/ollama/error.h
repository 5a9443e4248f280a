// The one error of the local model runtime: a fixed message and the chain of
// its causes, outermost first. Answers to clients and the program's last
// line carry the message only; a failed-model event carries the whole chain.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "kit/text/cause.h"

namespace brask::local::ollama {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  // The message and its causes as one sentence, each joined to the next
  // as kit::text::with_cause says.
  std::string full_text() const {
    std::string out;
    for (auto c = causes.rbegin(); c != causes.rend(); ++c) out = kit::text::with_cause(*c, out);
    return kit::text::with_cause(message, out);
  }
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace brask::local::ollama
