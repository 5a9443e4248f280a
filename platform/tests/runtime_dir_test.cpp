#include "platform/runtime_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace platform {
namespace {

// Sets or unsets environment variables for one test and restores them.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(RuntimeDir, PrefersThePerUserDirectory) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* tmp;
    const char* want;
  };
  const Case cases[] = {
      {"/run/user/1000", "/var/tmp", "/run/user/1000"},
      {"", "/var/tmp", "/var/tmp"},
      {"run/user/1000", "/var/tmp", "/var/tmp"},  // relative: ignored
      {nullptr, "/var/tmp", "/var/tmp"},
      {nullptr, "", "/tmp"},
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
