// One text and a line feed written to a descriptor in one buffer, retrying
// interrupted and short writes: how the programs print their result and
// error lines.
#pragma once

#include <string_view>

namespace kit::sys {

// False when the descriptor does not take the whole line (a closed pipe).
bool write_line(int fd, std::string_view text);

}  // namespace kit::sys
