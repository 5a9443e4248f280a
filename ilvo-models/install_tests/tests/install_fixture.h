// A loopback hub serving the test catalogs' files, a fresh folder per test
// and download settings that reach the hub.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "brask/config/decision_models.h"
#include "brask/config/local_models.h"
#include "brask/local/models/download.h"
#include "peers/model_hub.h"
#include "peers/temp_dir.h"
#include "test_support/eventually.h"
#include "test_support/run_process.h"

namespace install_tests {

namespace fs = std::filesystem;

// sha256sum's digest of a file, as the independent oracle.
inline std::string sha256sum(const fs::path& p) {
  return test_support::run_process({"sha256sum", p.string()}).out.substr(0, 64);
}

class HubFixture : public testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new peers::ModelHub(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(hub_->started());
    dir_ = peers::temp_dir("install-test") / testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    hub_->clear_requests();
    serve_catalogs();
    settings_.hub_endpoint = "https://hub.models.example";
    settings_.ca_bundle = hub_->ca();
    settings_.connect_to = hub_->connect_to();
    settings_.idle_timeout = test_support::kEventualDeadline;                  // no route here stalls
    settings_.clock = [] { return std::chrono::steady_clock::time_point{}; };  // no throttled reports
  }

  // Every catalog file at its URL's path, with `overrides` (path → route).
  static void serve_catalogs(const std::map<std::string, std::string>& overrides = {}, const std::string& extra = "") {
    std::map<std::string, std::string> routes;
    const auto file_route = [&](const std::string& name) {
      return R"({"file": ")" + (fs::path(TEST_CATALOG_FILES) / name).string() + "\"" + extra + "}";
    };
    for (const auto& m : brask::local::models::catalog())
      routes["/" + m.repository + "/resolve/" + m.revision + "/" + m.file] = file_route(m.file);
    for (const auto& m : brask::decision::local::catalog())
      for (const auto& f : m.files) routes["/blobs/" + f.file] = file_route(f.file);
    for (const auto& [path, route] : overrides) routes[path] = route;
    std::string json = "{";
    for (const auto& [path, route] : routes) json += (json.size() > 1 ? ", \"" : "\"") + path + "\": " + route;
    hub_->set_routes(json + "}");
  }

  static inline peers::ModelHub* hub_ = nullptr;
  fs::path dir_;
  brask::local::models::DownloadSettings settings_;
};

}  // namespace install_tests
