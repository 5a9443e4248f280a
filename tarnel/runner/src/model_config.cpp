#include "tarnel/runner/model_config.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tarnel::runner::config {

std::expected<std::string, Error> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    if (!in.bad()) return std::move(s).str();
  }
  const int e = errno;
  return std::unexpected(Error::files(path.string() + ": " + std::strerror(e ? e : EIO)));
}

std::expected<void, Error> check_engine_layout(std::string_view engine, std::string_view layout,
                                               std::string_view own_layout) {
  if (engine == "onnx" && layout == own_layout) return {};
  return std::unexpected(Error::files(
      fmt::format("unsupported engine/layout {}/{}; this engine serves onnx/{}", engine, layout, own_layout)));
}

std::expected<void, Error> check_seq_multiple(const std::filesystem::path& config, std::uint64_t seq_multiple) {
  if (seq_multiple >= 1) return {};
  return std::unexpected(Error::files(config.string() + ": contract.seq_multiple must be positive"));
}

std::expected<tarnel::decision::Calibration, Error> load_calibration(const std::optional<std::filesystem::path>& path) {
  if (!path) return tarnel::decision::Calibration();
  auto text = read_file(*path);
  if (!text) return std::unexpected(text.error());
  auto file = parse<tarnel::decision::CalibrationFile>(*path, *text);
  if (!file) return std::unexpected(file.error());
  return tarnel::decision::Calibration::from_file(*file);
}

}  // namespace tarnel::runner::config
