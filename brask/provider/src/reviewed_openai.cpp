// The payload's view of the reviewed OpenAI catalog of the built-in provider
// catalog, which the config library loads once per process.
#include "brask/provider/payload.h"

#include "brask/config/openai_catalog.h"

namespace brask::provider {

std::optional<OpenAIModelTerms> reviewed_openai_terms(std::string_view lower_id) {
  const OpenAIModelMetadata* m = openai_metadata(lower_id);
  if (!m) return std::nullopt;
  return OpenAIModelTerms{.retired = m->status == OpenAIModelStatus::retired,
                          .reasoning_efforts = m->reasoning_efforts,
                          .speeds = m->speeds};
}

}  // namespace brask::provider
