// The one buffered reader over the command's standard input: the API key
// line first, then (handed to the chat flow) the chat request lines, so that
// bytes read past the key line are not lost.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace ilvo::host {

class InputLines {
 public:
  explicit InputLines(int fd) : fd_(fd) {}

  // The next line with its line feed, or what is left at the end of input
  // without one; nullopt at the end of input. The error is the system's text.
  std::expected<std::optional<std::string>, std::string> read_line();

  int fd() const { return fd_; }
  // Bytes read but not yet handed out.
  std::string& pending() { return pending_; }

 private:
  int fd_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace ilvo::host
