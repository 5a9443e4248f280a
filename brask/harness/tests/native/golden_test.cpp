/*
 * Rebuilds each golden conversation and compares its request text with the stored file in compact
 * form, so the file itself may be indented.
 */
#include <gtest/gtest.h>

#include "golden.h"

namespace brask::harness::native {
namespace {

using namespace testing;

TEST(NativeGolden, BodiesMatchTheGoldenFiles) {
  for (const auto& g : goldens) {
    const auto s = golden_session(g);
    const auto text = s.request_text();
    EXPECT_EQ(compact(parse(read_file(golden_path(g)))), text) << g.file << "\n" << json::to_indented(parse(text));
  }
}

}  // namespace
}  // namespace brask::harness::native
