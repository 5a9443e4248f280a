/*
 * Checks which directory runtime_directory() picks from XDG_RUNTIME_DIR and TMPDIR, with /tmp as
 * the last resort. Each row sets both variables through its own ScopedEnv and compares only the
 * returned path.
 */
#include "platform/runtime_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include "test_support/scoped_env.h"

namespace platform {
namespace {

using test_support::ScopedEnv;

TEST(RuntimeDir, PrefersThePerUserDirectory) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* tmp;
    const char* want;
  };
  // An unusable value falls through to the next source: an empty XDG_RUNTIME_DIR with
  // TMPDIR=/var/tmp gives /var/tmp.
  const Case cases[] = {
      {"/run/user/1000", "/var/tmp", "/run/user/1000"},
      {"", "/var/tmp", "/var/tmp"},
      {"run/user/1000", "/var/tmp", "/var/tmp"},  // relative: ignored
      {nullptr, "/var/tmp", "/var/tmp"},
      {nullptr, "", "/tmp"},
      {nullptr, ".", "/tmp"},  // relative: ignored, or two folders hold two locks
      {nullptr, "tmp", "/tmp"},
      {nullptr, nullptr, "/tmp"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", c.xdg);
    env.set("TMPDIR", c.tmp);
    EXPECT_EQ(runtime_directory(), std::filesystem::path(c.want))
        << "XDG_RUNTIME_DIR=" << (c.xdg ? c.xdg : "(unset)") << " TMPDIR=" << (c.tmp ? c.tmp : "(unset)");
  }
}

}  // namespace
}  // namespace platform
