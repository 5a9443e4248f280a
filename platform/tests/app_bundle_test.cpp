/*
 * Checks how an installed app bundle is found and started, using real files in throwaway
 * directories under /tmp. The search test turns each table row into a small directory tree plus an
 * AppLocations value, so the result does not depend on the environment or on what the machine has
 * installed. A second test covers how those locations are filled from the running process, and the
 * last one starts a shell script as the bundle's AppRun and reads back what it wrote.
 */
#include "platform/app_bundle.h"
#include "test_support/eventually.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns a fresh directory for one test or table row and deletes it with its contents on scope exit,
// also when an ASSERT returns early. mkdtemp overwrites the X's in place, so the template has to
// be a writable array.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/platform-app-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// False while the file is missing, since file_size then sets ec, and also while it is empty: the
// shell creates the redirect target before echo writes to it, so mere existence would end the wait
// too soon.
bool has_content(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return !ec && n > 0;
}

// Paths in a case are relative to a temporary directory; "dirs" are created
// as directories, "files" as empty files, "links" as "link -> target".
struct SearchCase {
  const char* what;
  std::vector<const char*> dirs;
  std::vector<const char*> files;
  std::vector<std::pair<const char*, const char*>> links;
  const char* program;  // nullptr: the program's path is not known
  const char* home;     // nullptr: HOME unset or empty
  const char* want;     // nullptr: nothing found
};

TEST(AppBundle, SearchOrder) {
  const SearchCase cases[] = {
      {"the program's own bundle comes first, whatever its name",
       {"Other.app/Contents/MacOS", "opt/Ilvo.app", "home/Applications/Ilvo.app"},
       {"Other.app/Contents/MacOS/prog"},
       {},
       "Other.app/Contents/MacOS/prog",
       "home",
       "Other.app"},
      {"the nearest bundle on the way up wins",
       {"Outer.app/Inner.app/bin"},
       {},
       {},
       "Outer.app/Inner.app/bin/prog",
       nullptr,
       "Outer.app/Inner.app"},
      {"the program's bundle is taken without looking at it", {}, {}, {}, "Gone.app/bin/prog", nullptr, "Gone.app"},
      {"the extension is compared case-sensitively",
       {"Other.APP/bin", "opt/Ilvo.app"},
       {},
       {},
       "Other.APP/bin/prog",
       nullptr,
       "opt/Ilvo.app"},
      {"a directory named only .app has no extension", {"x/.app/bin"}, {}, {}, "x/.app/bin/prog", nullptr, nullptr},
      {"the system bundle before the user's",
       {"opt/Ilvo.app", "home/Applications/Ilvo.app"},
       {},
       {},
       nullptr,
       "home",
       "opt/Ilvo.app"},
      {"the system bundle through a symbolic link",
       {"real/Ilvo.app"},
       {},
       {{"opt/Ilvo.app", "real/Ilvo.app"}},
       nullptr,
       nullptr,
       "opt/Ilvo.app"},
      {"the user's bundle", {"home/Applications/Ilvo.app"}, {}, {}, "bin/prog", "home", "home/Applications/Ilvo.app"},
      {"a file is not a bundle",
       {"opt", "home/Applications"},
       {"opt/Ilvo.app", "home/Applications/Ilvo.app"},
       {},
       nullptr,
       "home",
       nullptr},
      {"no HOME, no user's bundle", {"home/Applications/Ilvo.app"}, {}, {}, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    TempDir t;
    // Directories come before files because ofstream does not create missing parents.
    for (const char* d : c.dirs) fs::create_directories(t.path / d);
    for (const char* f : c.files) std::ofstream(t.path / f) << "";
    for (const auto& [link, target] : c.links) {
      // The link row lists no "opt" directory, so the link's parent is made here.
      fs::create_directories((t.path / link).parent_path());
      fs::create_directory_symlink(t.path / target, t.path / link);
    }
    AppLocations where{.system_bundle = t.path / "opt/Ilvo.app"};
    // A null column leaves the optional member unset, which is different from setting it to an
    // empty path.
    if (c.program) where.program = t.path / c.program;
    if (c.home) where.home = t.path / c.home;
    const auto got = find_installed_app(where);
    if (c.want)
      EXPECT_EQ(got, t.path / c.want) << c.what;
    else
      EXPECT_EQ(got, std::nullopt) << c.what;
  }
}

TEST(AppBundle, LocationsOfThisProcess) {
  const char* saved = std::getenv("HOME");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  const std::optional<std::string> home = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", "/somewhere", 1);
  EXPECT_EQ(AppLocations::of_this_process().home, fs::path("/somewhere"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(AppLocations::of_this_process().home, std::nullopt);  // empty counts as unset
  // HOME is shared by the whole process, so later tests would see the fake value. The EXPECTs
  // above do not leave the test when they fail, so this is still reached.
  if (home)
    ::setenv("HOME", home->c_str(), 1);
  else
    ::unsetenv("HOME");

  const auto where = AppLocations::of_this_process();
  ASSERT_TRUE(where.program);
  EXPECT_TRUE(where.program->is_absolute());
  // Holds only while the test binary is called platform_tests.
  EXPECT_EQ(where.program->filename(), "platform_tests");
  EXPECT_EQ(where.system_bundle, fs::path("/opt/Ilvo.app"));
}

TEST(AppStart, RunsAppRunOrReportsWhyNot) {
  TempDir t;
  const auto marker = t.path / "ran";
  const auto bundle = t.path / "Ilvo.app";
  fs::create_directory(bundle);

  auto missing = start_app(bundle);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);

  // The stream is a temporary, closed at the end of the statement, so the whole script is on disk
  // before the start. A newly created file has no execute permission, hence EACCES below.
  std::ofstream(bundle / "AppRun") << "#!/bin/sh\necho \"$0\" > '" << marker.string() << "'\n";
  auto not_executable = start_app(bundle);
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().code, EACCES);

  fs::permissions(bundle / "AppRun", fs::perms::owner_all);
  ASSERT_TRUE(start_app(bundle));
  // The program runs on its own; wait for what it writes.
  ASSERT_TRUE(test_support::eventually([&] { return has_content(marker); }));
  std::ifstream in(marker);
  std::string ran;
  std::getline(in, ran);
  // $0 is the path the script was started by, so this shows that AppRun was run by its full path
  // inside the bundle.
  EXPECT_EQ(ran, (bundle / "AppRun").string());
}

}  // namespace
}  // namespace platform
