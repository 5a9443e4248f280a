/*
 * Builds the chat preamble from a fixed base text, adding the delegate hint only when delegate
 * profiles exist.
 */
#include "ilvo/host/chat_preamble.h"

namespace ilvo::host {

std::string configured_chat_preamble(const ObservationScope& scope) {
  std::string text(chat_preamble_base);
  if (scope.delegate_configs.with([](const auto& profiles) { return !profiles.empty(); })) {
    text += '\n';
    text += chat_preamble_delegate_hint;
  }
  return text;
}

}  // namespace ilvo::host
