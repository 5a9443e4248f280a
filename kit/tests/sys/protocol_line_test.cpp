/*
 * Feeds bytes through a pipe to a buffered reader and turns the outcome of reading one line into
 * text that a table can compare. A writer thread sends the pieces and closes its end, which is how
 * the reader meets the end of input.
 */
#include "kit/sys/protocol_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using kit::sys::BufferedInput;

// Reads one line of at most `limit` bytes from what a writer sends in
// `pieces` before closing the pipe; describes the outcome.
std::string read_from(const std::vector<std::string>& pieces, std::size_t limit, std::string* rest = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The pipe holds a limited amount, so writing happens beside the read. After an early error
  // nobody reads on: what is left must fit in the pipe, or the join below would hang.
  std::jthread writer([&] {
    for (const auto& p : pieces) {
      std::string_view left = p;
      while (!left.empty()) {
        // A write may take only part of the piece, so the loop goes on with the remainder.
        const auto n = ::write(fds[1], left.data(), left.size());
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(fds[1]);
  });
  auto in = BufferedInput::over(fds[0]);
  auto line = in.read_protocol_line(limit);
  // An end before any byte is a success without a line, unlike an end in mid-line, which is an
  // error.
  std::string out = !line ? "error: " + line.error().message : !*line ? "empty" : "line: " + **line;
  if (rest && line && *line) *rest = in.has_buffered() ? "buffered" : "none";
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(SysProtocolLine, LinesLimitsAndEnds) {
  struct Case {
    std::vector<std::string> pieces;
    std::size_t limit;
    std::string outcome;
  };
  const std::string incomplete = "error: Protocol ended in an incomplete line.";
  const std::string too_long = "error: Protocol line exceeded its size limit.";
  // The limit counts the newline: nine digits and a newline fit in 10, ten digits and a newline do
  // not.
  const std::vector<Case> cases = {
      {{}, 10, "empty"},
      {{"\n"}, 10, "line: \n"},
      {{"ab", "c\n"}, 10, "line: abc\n"},
      {{"{}"}, 10, incomplete},
      {{"123456789\n"}, 10, "line: 123456789\n"},
      {{"1234567890\n"}, 10, too_long},
      {{"12345678901"}, 10, too_long},  // no newline needed to fail
      {{std::string(20000, 'x') + "\n"}, 20001, "line: " + std::string(20000, 'x') + "\n"},
      {{std::string(20000, 'x') + "\n"}, 20000, too_long},
  };
  for (const auto& c : cases) EXPECT_EQ(read_from(c.pieces, c.limit), c.outcome);
}

TEST(SysProtocolLine, BytesBehindTheLineStayBuffered) {
  std::string rest;
  EXPECT_EQ(read_from({"a\nb"}, 10, &rest), "line: a\n");
  EXPECT_EQ(rest, "buffered");
  EXPECT_EQ(read_from({"a\n"}, 10, &rest), "line: a\n");
  EXPECT_EQ(rest, "none");
}

}  // namespace
