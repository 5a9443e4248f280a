#include "components.h"
#include "json_fields.h"

namespace tarnel::runner::tokenizer {

std::expected<NormalizerPtr, std::string> make_precompiled(const Fields&) {
  return std::unexpected(std::string("unknown normalizer type `Precompiled`"));
}

}  // namespace tarnel::runner::tokenizer
