#include "brask/provider/payload.h"

namespace brask::provider {

std::optional<OpenAIModelTerms> reviewed_openai_terms(std::string_view) { return std::nullopt; }

}  // namespace brask::provider
