// Conversation text enters a chat template as literal text: it must never
// spell one of the template's special tokens, all of which begin "<|". Each
// "<|" becomes the fullwidth less-than sign U+FF1C followed by "|".
#pragma once

#include <string>
#include <string_view>

#include "brask/local/engine.h"

namespace brask::local {

std::string literal_text(std::string_view text);

// Appends {role, literal_text(text)} to the request's messages.
ChatRequest& literal_message(ChatRequest& request, std::string_view role, std::string_view text);

}  // namespace brask::local
