// A private place to launch fake applications from: a temporary root with
// run/ (for launch lock files) and home/, named by XDG_RUNTIME_DIR and HOME,
// with ILVO_APP_PATH unset. Bundles get an AppRun that notes its run in
// runs.log and can then become the fake browser, serving health.json on
// $ILVO_AGENT_PORT (inherited from whoever launched it). The fake browsers
// started are stopped, and the root removed, when this is dropped.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/scoped_env.h"

namespace peers {

class FakeAppHome {
 public:
  explicit FakeAppHome(std::string prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("could not make a temporary directory");
    root_ = tmpl;
    std::filesystem::create_directory(root_ / "run");
    std::filesystem::create_directory(root_ / "home");
    env_.set("XDG_RUNTIME_DIR", (root_ / "run").string());
    env_.set("HOME", (root_ / "home").string());
    env_.set("ILVO_APP_PATH", std::nullopt);
  }
  FakeAppHome(const FakeAppHome&) = delete;
  FakeAppHome& operator=(const FakeAppHome&) = delete;
  ~FakeAppHome() {
    stop_apps();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }

  // The fake browser script that bundles serve (fake_browser.py's format).
  void write_health(std::string_view script) { std::ofstream(root_ / "health.json") << script; }

  // A bundle at `rel` under the root whose AppRun appends `note` to
  // runs.log and then, when `serves`, becomes the fake browser.
  std::filesystem::path make_bundle(const std::filesystem::path& rel, bool serves, std::string_view note) {
    return make_bundle_then(rel, note,
                            serves ? "exec python3 '" + std::string(FAKE_BROWSER_SCRIPT) +
                                         "' --port \"$ILVO_AGENT_PORT\" --script '" + (root_ / "health.json").string() +
                                         "'\n"
                                   : "");
  }

  // A bundle at `rel` whose AppRun appends `note` to runs.log, notes its
  // process id among those stop_apps() ends, and then runs the shell text
  // `then`.
  std::filesystem::path make_bundle_then(const std::filesystem::path& rel, std::string_view note,
                                         std::string_view then) {
    const auto dir = root_ / rel;
    std::filesystem::create_directories(dir);
    std::ofstream run(dir / "AppRun");
    run << "#!/bin/sh\necho '" << note << "' >> '" << (root_ / "runs.log").string() << "'\n";
    if (!then.empty()) run << "echo $$ >> '" << (root_ / "pids").string() << "'\n" << then;
    run.close();
    std::filesystem::permissions(dir / "AppRun", std::filesystem::perms::owner_all);
    return dir;
  }

  // The notes of the AppRuns that ran, in order.
  std::vector<std::string> runs() const {
    std::vector<std::string> notes;
    std::ifstream in(root_ / "runs.log");
    for (std::string line; std::getline(in, line);) notes.push_back(line);
    return notes;
  }
  void forget_runs() { std::filesystem::remove(root_ / "runs.log"); }

  void stop_apps() {
    std::ifstream in(root_ / "pids");
    for (pid_t pid; in >> pid;) ::kill(pid, SIGTERM);
    in.close();
    std::error_code ec;
    std::filesystem::remove(root_ / "pids", ec);
  }

 private:
  std::filesystem::path root_;
  test_support::ScopedEnv env_;
};

}  // namespace peers
