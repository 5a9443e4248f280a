/*
 * Helpers that engines share while loading and while sizing their tensors. They read files with
 * the path in the error text, compare a config and a graph with what an engine expects, and open
 * calibration, tokenizer and session in one sequence that stops at the first failure. The
 * arithmetic helpers refuse a size before it can wrap or be allocated. Problems come back as Error
 * values for the caller to pass on.
 */
#include "tarnel/runner/model_config.h"

#include "tarnel/decision/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "kit/sys/read_file.h"

namespace tarnel::runner::config {

std::expected<std::string, Error> read_file(const std::filesystem::path& path) {
  auto text = kit::sys::read_file(path);
  if (!text) return std::unexpected(Error::files(path.string() + ": " + text.error().message()));
  return std::move(*text);
}

std::expected<void, Error> check_engine_layout(std::string_view engine, std::string_view layout,
                                               std::string_view own_layout, std::string_view who) {
  if (engine == "onnx" && layout == own_layout) return {};
  return std::unexpected(Error::files(
      fmt::format("unsupported engine/layout {}/{}; this {} serves onnx/{}", engine, layout, who, own_layout)));
}

// Extends sanitize in place, passing over texts that are empty, repeated, already listed or in
// skip. Existing entries stay in front and are not sorted: {"ab"} with the texts "x", "ab", "xyz",
// "x" becomes {"ab", "xyz", "x"}.
void add_token_texts(std::vector<std::string>& sanitize, std::span<const std::string> token_texts,
                     std::span<const std::string_view> skip) {
  std::vector<std::string> added;
  for (const std::string& t : token_texts) {
    if (t.empty() || std::ranges::find(sanitize, t) != sanitize.end() || std::ranges::find(added, t) != added.end() ||
        std::ranges::find(skip, std::string_view(t)) != skip.end())
      continue;
    added.push_back(t);
  }
  // Longest first: a text holding a shorter one is blanked whole.
  std::ranges::stable_sort(added, std::ranges::greater{}, &std::string::size);
  sanitize.insert(sanitize.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
}

std::string quoted_list(std::span<const std::string> names) {
  std::string out = "[";
  for (const std::string& n : names) {
    // A size above 1 means something follows the opening bracket, so the first name gets no comma
    // and an empty list prints as "[]".
    if (out.size() > 1) out += ", ";
    out += tarnel::decision::quoted_text(n);
  }
  return out + "]";
}

std::expected<void, Error> check_contract(const ort::Session& session, std::string_view contract,
                                          std::span<const std::string> inputs, const std::string& output) {
  const auto& given = session.input_names();
  const auto& outputs = session.output_names();
  // Equal counts plus every wanted name found means the graph has no further input that would go
  // unfed; order does not matter. Outputs are looser: extra ones are allowed as long as the wanted
  // one is there.
  const bool inputs_match = given.size() == inputs.size() && std::ranges::all_of(inputs, [&](const std::string& n) {
                              return std::ranges::find(given, n) != given.end();
                            });
  if (inputs_match && std::ranges::find(outputs, output) != outputs.end()) return {};
  return std::unexpected(
      Error::files(fmt::format("graph inputs {} do not match {} ({} -> {})", quoted_list(given), contract,
                               quoted_list(inputs), tarnel::decision::quoted_text(output))));
}

std::expected<Opened, Error> open_model(const ModelFiles& files, Device device, Threads threads,
                                        onnx::SessionExtras extras, std::string_view contract,
                                        std::span<const std::string> inputs, const std::string& output) {
  auto calibration = load_calibration(files.calibration);
  if (!calibration) return std::unexpected(calibration.error());
  auto tokenizer = onnx::load_tokenizer(files.tokenizer);
  if (!tokenizer) return std::unexpected(tokenizer.error());
  // The graph is opened last, so a bad calibration or tokenizer file is reported without creating
  // a session.
  auto session = onnx::session(files.graph, device, threads, extras);
  if (!session) return std::unexpected(session.error());
  if (auto ok = check_contract(*session, contract, inputs, output); !ok) return std::unexpected(ok.error());
  return Opened{std::move(*calibration), onnx::TokenEncoder(std::move(*tokenizer)), std::move(*session)};
}

// The multiple must not be 0, which check_seq_multiple ensures for config values. Quotient and
// remainder are used because length + multiple - 1 could wrap: 130 by 64 is 2 with a rest, so 3 *
// 64 = 192, while 128 stays 128.
std::expected<std::uint64_t, Error> round_up(std::uint64_t length, std::uint64_t multiple) {
  const std::uint64_t whole = length / multiple + (length % multiple != 0 ? 1 : 0);
  // Tests the product by division, before multiplying, so an overflow becomes an error and not a
  // small wrapped width.
  if (whole <= std::numeric_limits<std::uint64_t>::max() / multiple) return whole * multiple;
  return std::unexpected(
      Error::files(fmt::format("a row of {} tokens cannot be rounded up to a multiple of {}", length, multiple)));
}

std::expected<std::size_t, Error> tensor_elements(std::uint64_t rows, std::uint64_t cols) {
  // 2^29 eight-byte elements (4 GiB) per tensor: far above any real batch,
  // and well below what would make the allocation itself abort.
  constexpr std::uint64_t most = std::uint64_t{1} << 29;
  // Dividing the limit keeps the test itself from overflowing: with 1024 columns up to 524288 rows
  // pass. Zero columns are let through first, as they would divide by zero and need no elements.
  if (cols == 0 || rows <= most / cols) return static_cast<std::size_t>(rows * cols);
  return std::unexpected(Error::files(fmt::format("a tensor of [{}, {}] is too large to allocate", rows, cols)));
}

std::expected<void, Error> check_seq_multiple(const std::filesystem::path& config, std::uint64_t seq_multiple) {
  if (seq_multiple >= 1) return {};
  return std::unexpected(Error::files(config.string() + ": contract.seq_multiple must be positive"));
}

std::expected<tarnel::decision::Calibration, Error> load_calibration(const std::optional<std::filesystem::path>& path) {
  // No path means a default calibration, but a path that was given must be readable and parse; it
  // never falls back to the default.
  if (!path) return tarnel::decision::Calibration();
  auto text = read_file(*path);
  if (!text) return std::unexpected(text.error());
  auto file = parse<tarnel::decision::CalibrationFile>(*path, *text);
  if (!file) return std::unexpected(file.error());
  return tarnel::decision::Calibration::from_file(*file);
}

}  // namespace tarnel::runner::config
