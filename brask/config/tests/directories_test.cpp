/*
 * Runs data_dir and models_dir over a table of environment settings to fix their order of
 * preference. The Brask variable comes first, then XDG_DATA_HOME for data only, then HOME, and
 * last a relative path.
 */
#include "brask/config/directories.h"

#include <gtest/gtest.h>

#include "test_support/scoped_env.h"

namespace brask::config {
namespace {

TEST(Directories, FollowTheEnvironment) {
  struct Case {
    const char* brask_data;
    const char* brask_models;
    const char* xdg_data_home;
    const char* home;
    const char* data;
    const char* models;
  };
  // Relative Brask values are kept as given, but a relative or empty XDG_DATA_HOME is passed over,
  // as are Brask values that are not UTF-8. An empty HOME counts as none.
  const Case cases[] = {
      {"/tmp/x", "/tmp/m", "/xdg", "/home/u", "/tmp/x", "/tmp/m"},
      {"relative/data", "relative/models", nullptr, "/home/u", "relative/data", "relative/models"},
      {nullptr, nullptr, "/xdg", "/home/u", "/xdg/Brask/Data", "/home/u/Models"},
      {nullptr, nullptr, "xdg/relative", "/home/u", "/home/u/.local/share/Brask/Data", "/home/u/Models"},
      {nullptr, nullptr, "", "/home/u", "/home/u/.local/share/Brask/Data", "/home/u/Models"},
      {nullptr, nullptr, nullptr, "/home/u", "/home/u/.local/share/Brask/Data", "/home/u/Models"},
      {nullptr, nullptr, "/xdg", nullptr, "/xdg/Brask/Data", "Models"},
      {nullptr, nullptr, nullptr, nullptr, ".local/share/Brask/Data", "Models"},
      {nullptr, nullptr, nullptr, "", ".local/share/Brask/Data", "Models"},
      {nullptr, nullptr, "xdg/relative", nullptr, ".local/share/Brask/Data", "Models"},
      {"\xff/data", "\xfe/models", nullptr, "/home/u", "/home/u/.local/share/Brask/Data", "/home/u/Models"},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env;
    // All four variables are set for every row, so nothing from the surrounding environment
    // decides a result.
    env.set("BRASK_DATA_DIR", c.brask_data);
    env.set("BRASK_MODELS_DIR", c.brask_models);
    env.set("XDG_DATA_HOME", c.xdg_data_home);
    env.set("HOME", c.home);
    // A null pointer must not be appended to a string, hence the dash.
    const std::string label = std::string("data ") + (c.brask_data ? c.brask_data : "-") + ", xdg " +
                              (c.xdg_data_home ? c.xdg_data_home : "-") + ", home " + (c.home ? c.home : "-");
    EXPECT_EQ(data_dir(), c.data) << label;
    EXPECT_EQ(models_dir(), c.models) << label;
  }
}

}  // namespace
}  // namespace brask::config
