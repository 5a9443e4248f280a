#include "brask/local/literal.h"

namespace brask::local {

std::string literal_text(std::string_view text) {
  static constexpr std::string_view fullwidth_less_than = "\xEF\xBC\x9C";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (auto at = text.find("<|"); at != std::string_view::npos; at = text.find("<|", from)) {
    out.append(text.substr(from, at - from));
    out.append(fullwidth_less_than);
    from = at + 1;  // the bar is kept
  }
  out.append(text.substr(from));
  return out;
}

ChatRequest& literal_message(ChatRequest& request, std::string_view role, std::string_view text) {
  request.messages.push_back(ChatMessage{.role = std::string(role), .content = literal_text(text)});
  return request;
}

}  // namespace brask::local
