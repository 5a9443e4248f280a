/*
 * Joins a cause to a message, moving the full stop to the end: "Failed." with "no file" gives
 * "Failed: no file.", and an empty cause changes nothing.
 */
#include "kit/text/cause.h"

namespace kit::text {

std::string with_cause(std::string_view message, std::string_view cause) {
  std::string out(message);
  if (cause.empty()) return out;
  const bool sentence = out.ends_with('.');
  if (sentence) out.pop_back();
  out += ": ";
  out += cause;
  if (sentence && !(cause.ends_with('.') || cause.ends_with('!') || cause.ends_with('?'))) out += '.';
  return out;
}

}  // namespace kit::text
