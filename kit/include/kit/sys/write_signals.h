// The signals a failed write would raise, set aside once at program start so
// the write fails with its error instead: SIGPIPE (a reader that closed its
// end) and SIGXFSZ (a file past the process's file-size limit). Each caller
// then reports what failed ("File too large") and the program goes on.
#pragma once

namespace kit::sys {

// Ignores SIGPIPE and SIGXFSZ for the whole process. Children started with
// kit::sys::Child get the default actions back.
void ignore_write_signals();

}  // namespace kit::sys
