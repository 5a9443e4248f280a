#include <cstdio>
#include <cstdlib>

#include "brask/config/catalog_texts.h"

namespace brask::catalogs {

void fail_builtin_catalog(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // Other threads may be waiting on the same once-only initialiser; leave
  // without running destructors under them.
  std::_Exit(1);
}

}  // namespace brask::catalogs
