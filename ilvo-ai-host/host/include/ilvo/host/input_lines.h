// The one buffered reader over the command's standard input: the API key
// line first, then (handed to the chat flow) the chat request lines, so that
// bytes read past the key line are not lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace ilvo::host {

class InputLines {
 public:
  explicit InputLines(int fd) : fd_(fd) {}

  // The next line with its line feed, or what is left at the end of input
  // without one; nullopt at the end of input. Each byte is looked at once. A
  // line of more than `limit` bytes before its feed fails as soon as that is
  // known; other errors are the system's text.
  std::expected<std::optional<std::string>, std::string> read_line(std::size_t limit);

  // The next line of a line protocol with a byte limit: the bytes before its
  // line feed (one "\r" before the feed removed too). A line past `limit`
  // bytes (its line end not counted) is read on to its feed and dropped, so it never costs more than the
  // limit in memory; a last line the input cuts off is reported as such.
  struct Line {
    enum class Kind : std::uint8_t { line, too_long, unterminated, end };
    Kind kind = Kind::end;
    std::string text;  // line and unterminated only
  };
  std::expected<Line, std::error_code> read_bounded_line(std::size_t limit);

  int fd() const { return fd_; }
  // Bytes read but not yet handed out.
  std::string& pending() { return pending_; }

 private:
  int fd_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace ilvo::host
