// The one error of the local model runtime: a fixed message and the chain of
// its causes, outermost first. Answers to clients and the program's last
// line carry the message only; a failed-model event carries the whole chain.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace brask::local::ollama {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  // The message and each cause, joined by ": ".
  std::string full_text() const {
    std::string out = message;
    for (const auto& c : causes) out += ": " + c;
    return out;
  }
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace brask::local::ollama
