// The two install flows over the test catalogs, against the loopback hub:
// the exact progress lines (values and key order) of each shape of install.
#include <gtest/gtest.h>

#include <fstream>

#include "brask/config/decision_models.h"
#include "brask/config/local_models.h"
#include "brask/models_service/install.h"
#include "install_fixture.h"

namespace fs = std::filesystem;
using namespace brask;
using namespace brask::models_service;
using install_tests::sha256sum;

namespace {

// Runs an install flow against the hub and keeps the lines it queued as text, so that tests
// compare values and key order exactly. The folder and the hub's request list last for the whole
// test, which lets a second run show what the first one left behind.
class InstallFlow : public install_tests::HubFixture {
 protected:
  // Runs a flow with its events sent as request "r1"; returns the outcome
  // and fills lines_ with the queued lines.
  template <class Flow>
  ServiceResult<void> run(Flow flow, std::string_view model_id) {
    OutputQueue out;
    const EventSink sink = [&](kit::json::Object e) { send_request_event(std::move(e), "r1", out); };
    // Each run gets a new store over the same folder, so what carries over between runs is on
    // disk. The empty stop token can never ask for a stop.
    auto result = flow(config::ModelStore(dir_), model_id, sink, settings_, std::stop_token{});
    // Drops the previous run's lines, so lines_ describes the latest run alone.
    lines_.clear();
    while (auto line = out.try_receive()) lines_.push_back(*line);
    return result;
  }

  // The local flow puts the byte counts before the status, and the decision flow's lines below put
  // the status first. The request id comes last in both.
  static std::string local(std::uint64_t d, std::uint64_t t, const char* status) {
    return R"({"type":"progress","downloaded":)" + std::to_string(d) + R"(,"total":)" + std::to_string(t) +
           R"(,"status":")" + status + R"(","id":"r1"})";
  }
  static std::string decision(const char* status, std::uint64_t d, std::uint64_t t) {
    return R"({"type":"progress","status":")" + std::string(status) + R"(","downloaded":)" + std::to_string(d) +
           R"(,"total":)" + std::to_string(t) + R"(,"id":"r1"})";
  }

  std::vector<std::string> lines_;
};

// The first run downloads the file and the second finds it in place, so the second skips the
// downloading line and goes from 0 to the full size.
TEST_F(InstallFlow, LocalModelDownloadedThenPresent) {
  const auto& m = local::models::catalog()[0];
  const auto s = m.size;
  ASSERT_TRUE(run(install_local_model, m.id));
  EXPECT_EQ(lines_, (std::vector<std::string>{local(0, s, "checking"), local(0, s, "downloading"),
                                              local(s, s, "checking"), local(s, s, "ready")}));
  // The digest comes from the sha256sum program, not from the code under test.
  EXPECT_EQ(sha256sum(dir_ / m.file), m.sha256);
  const auto seen = hub_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].as_object().find("path")->as_string(),
            "/" + m.repository + "/resolve/" + m.revision + "/" + m.file);

  ASSERT_TRUE(run(install_local_model, m.id));
  EXPECT_EQ(lines_, (std::vector<std::string>{local(0, s, "checking"), local(s, s, "ready")}));
  // The count is still 1, which shows that the second run asked the hub for nothing.
  EXPECT_EQ(hub_->requests().size(), 1u);
  EXPECT_EQ(kit::json::to_text(install_result(m.id)), R"({"modelId":")" + m.id + R"(","installed":true})");
}

// File A is copied in beforehand, so its bytes are counted after a check and only B and C are
// fetched. The counts run over the whole model: with sizes a and b, C starts at a + b and ends at
// S.
TEST_F(InstallFlow, DecisionModelWithTheFirstFilePresent) {
  const auto& m = *decision::local::manifest("trio-test").value();
  const auto a = m.files[0].size, b = m.files[1].size, S = m.size;
  // The fixture removes the test's folder and doesn't create it again, so it has to exist before
  // the copy.
  fs::create_directories(dir_);
  fs::copy_file(fs::path(TEST_CATALOG_FILES) / m.files[0].file, dir_ / m.files[0].file);
  ASSERT_TRUE(run(install_decision_model, m.id));
  // A fetched file gives four lines: checking and downloading at its starting count, then two
  // checking lines at the count with its bytes added. The word ready appears once, after the last
  // file.
  EXPECT_EQ(lines_, (std::vector<std::string>{decision("checking", 0, S), decision("checking", a, S),     // A present
                                              decision("checking", a, S), decision("downloading", a, S),  // B
                                              decision("checking", a + b, S), decision("checking", a + b, S),     //
                                              decision("checking", a + b, S), decision("downloading", a + b, S),  // C
                                              decision("checking", S, S), decision("checking", S, S),             //
                                              decision("ready", S, S)}));
  for (const auto& f : m.files) EXPECT_EQ(sha256sum(dir_ / f.file), f.sha256) << f.file;
  EXPECT_EQ(hub_->requests().size(), 2u);
}

TEST_F(InstallFlow, DecisionModelWithoutFilesIsReadyAtOnce) {
  ASSERT_TRUE(run(install_decision_model, "empty-test"));
  EXPECT_EQ(lines_, (std::vector<std::string>{decision("ready", 0, 0)}));
  // With nothing to fetch, the flow doesn't even create the model folder.
  EXPECT_FALSE(fs::exists(dir_));
}

// A failed install keeps the files that were finished, so a retry fetches only the missing one.
TEST_F(InstallFlow, ThirdFileFailureKeepsTheFirstTwoAndARetryCountsThem) {
  const auto& m = *decision::local::manifest("trio-test").value();
  const auto a = m.files[0].size, b = m.files[1].size, S = m.size;
  // Replaces the route of the third file alone; the first two are still served and must arrive
  // before the failure.
  serve_catalogs({{"/blobs/" + m.files[2].file, R"({"status": 404})"}});
  auto failed = run(install_decision_model, m.id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Model download returned HTTP 404. Retry later.");
  EXPECT_TRUE(fs::exists(dir_ / m.files[0].file));
  EXPECT_TRUE(fs::exists(dir_ / m.files[1].file));
  EXPECT_FALSE(fs::exists(dir_ / m.files[2].file));
  // The unfinished download's partial file must be gone as well, not just the final name missing.
  EXPECT_FALSE(fs::exists(dir_ / ("." + m.files[2].file + ".partial")));
  EXPECT_NE(lines_.back(), decision("ready", S, S));  // no model-level ready of its own

  serve_catalogs();
  // Forgets the failed run's requests so that the count below covers the retry alone.
  hub_->clear_requests();
  ASSERT_TRUE(run(install_decision_model, m.id));
  // A and B each add their size after a check without a downloading line, taking the count from 0
  // to a and then to a + b. The only download starts there, for C.
  EXPECT_EQ(lines_, (std::vector<std::string>{decision("checking", 0, S), decision("checking", a, S),             //
                                              decision("checking", a, S), decision("checking", a + b, S),         //
                                              decision("checking", a + b, S), decision("downloading", a + b, S),  //
                                              decision("checking", S, S), decision("checking", S, S),             //
                                              decision("ready", S, S)}));
  ASSERT_EQ(hub_->requests().size(), 1u);
  EXPECT_EQ(hub_->requests()[0].as_object().find("path")->as_string(), "/blobs/" + m.files[2].file);
}

// Each flow refuses an unknown id with its own wording.
TEST_F(InstallFlow, UnknownModels) {
  auto l = run(install_local_model, "nope");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "Unknown Brask local model: nope");
  auto d = run(install_decision_model, "nope");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "Unknown local decision model: nope");
  // An unknown id is refused before any progress event is sent.
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
