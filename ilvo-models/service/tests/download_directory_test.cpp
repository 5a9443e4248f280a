/*
 * Runs download_directory over a table of params, using a real folder, file and symlink made under
 * the temporary directory, and compares the folder, its absence or the error text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brask/models_service/agent.h"
#include "kit/json/json.h"

namespace {

using brask::models_service::download_directory;

TEST(DownloadDirectory, FolderOrTheFirstBrokenRule) {
  // The process id keeps test processes running at the same time out of each other's folders.
  const auto root = std::filesystem::temp_directory_path() / ("ilvo-download-dir-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "folder");
  std::ofstream(root / "file") << "x";
  std::filesystem::create_symlink(root / "folder", root / "link");
  const std::string r = root.string();
  const std::string folder_rule = "Choose an absolute folder path for the model download.";
  // The rows fix which rule answers: a null or non-string directory, then a relative path or an
  // existing file, then a missing or non-string modelId. A folder that does not exist yet passes,
  // as does an empty modelId, and a link comes back as written, not resolved.
  struct Case {
    std::string params;
    std::string outcome;  // the folder, "-" for none, or the error text
  } cases[] = {
      {"null", "-"},
      {"[1]", "-"},
      {R"({"modelId":"m"})", "-"},
      {R"({"directory":null,"modelId":"m"})", "Choose a model download folder."},
      {R"({"directory":5,"modelId":"m"})", "Choose a model download folder."},
      {R"({"directory":"rel/x","modelId":"m"})", folder_rule},
      {R"({"directory":")" + r + R"(/file","modelId":"m"})", folder_rule},
      {R"({"directory":")" + r + R"(/folder"})", "Choose a model for the download folder."},
      {R"({"directory":")" + r + R"(/folder","modelId":7})", "Choose a model for the download folder."},
      {R"({"directory":")" + r + R"(/folder","modelId":"m"})", r + "/folder"},
      {R"({"directory":")" + r + R"(/link","modelId":"m"})", r + "/link"},
      {R"({"directory":")" + r + R"(/absent/new","modelId":""})", r + "/absent/new"},
  };
  for (const auto& c : cases) {
    const auto params = kit::json::from_text<kit::json::Value>(c.params);
    ASSERT_TRUE(params) << c.params;
    const auto got = download_directory(*params);
    // Folds the three outcomes into one string; "-" stands for a call that succeeded without
    // naming a folder.
    const std::string text = !got ? got.error().message : *got ? (*got)->string() : "-";
    EXPECT_EQ(text, c.outcome) << c.params;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
