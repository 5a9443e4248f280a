// The one error of JSON reading. Messages read from text carry the line and
// column where reading stopped; messages read from a Value carry none.
#pragma once

#include <cstddef>
#include <string>

namespace kit::json {

struct Error {
  std::string message;
  std::size_t line = 0;  // from 1; 0 when the error has no position
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // "message at line L column C", or the bare message without a position.
  std::string to_string() const;
};

}  // namespace kit::json
