// One line of a private line protocol, read from a descriptor through a
// buffer: refills ask for at most the buffer's size, and the byte limit of
// the line is checked before a piece is copied, so no more than the limit is
// ever held. Bytes behind the line stay buffered for the caller to look at.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "kit/sys/process.h"

namespace kit::sys {

inline constexpr std::string_view incomplete_line_message = "Protocol ended in an incomplete line.";
inline constexpr std::string_view line_too_long_message = "Protocol line exceeded its size limit.";

class BufferedInput {
 public:
  // Fills the buffer it is given with what one read delivers: the byte
  // count, 0 at end of input.
  using Source = std::function<SysResult<std::size_t>(std::span<char>)>;

  explicit BufferedInput(Source source) : source_(std::move(source)) {}
  // Plain reads of a descriptor, retried when interrupted.
  static BufferedInput over(int fd);

  // Whether bytes that arrived behind the last line are still unread.
  bool has_buffered() const { return pos_ < len_; }

  // The next line with its newline; nullopt when input ends before any byte.
  // Input ending inside a line, a line past `limit` bytes (newline included)
  // and read failures are errors.
  SysResult<std::optional<std::string>> read_protocol_line(std::size_t limit);

 private:
  Source source_;
  std::array<char, 8192> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace kit::sys
