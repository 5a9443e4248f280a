// The reader of a private worker over its own standard input (descriptor 0):
// the evaluate worker's request line, the models program's request and
// control readers. It waits with `poll` beside an eventfd that a stop
// request writes, so a cancelled or timed-out request stops waiting at once
// without a thread stuck in `read`.
//
// Descriptor 0 keeps its blocking mode: the flag lives on the open file,
// which the parent shell may share, and would leak into it. A regular file on
// descriptor 0 (`evaluate < request.json`) is always readable and is read
// directly. The reader owns descriptor 0: when it goes, or when `create`
// fails, descriptor 0 is closed and /dev/null takes its place, so that no
// later `open` becomes standard input by accident.
#pragma once

#include <cstddef>
#include <span>
#include <stop_token>

#include "kit/sys/process.h"

namespace kit::sys {

class PrivateStdin {
 public:
  // Takes over descriptor 0. Fails when it is not open or the wake-up cannot
  // be made; descriptor 0 is closed (and points at /dev/null) afterwards.
  static SysResult<PrivateStdin> create();

  PrivateStdin(PrivateStdin&& other) noexcept;
  PrivateStdin& operator=(PrivateStdin&& other) noexcept;
  PrivateStdin(const PrivateStdin&) = delete;
  PrivateStdin& operator=(const PrivateStdin&) = delete;
  ~PrivateStdin();

  // Waits until input is ready and reads what one `read` delivers into
  // `buffer`: the byte count, 0 at end of input. A stop request ends the
  // wait with ECANCELED; other read errors are returned as they are.
  SysResult<std::size_t> read(std::span<char> buffer, std::stop_token stop = {});

 private:
  PrivateStdin(int wake, bool direct) : wake_(wake), direct_(direct) {}
  void release();
  int wake_ = -1;  // eventfd written by a stop request; -1 once moved from
  bool direct_ = false;
};

// Closes descriptor 0 and puts /dev/null in its place.
void close_standard_input();

}  // namespace kit::sys
