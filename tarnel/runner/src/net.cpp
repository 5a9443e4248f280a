/*
 * Pads token rows into one rectangle and runs the graph on it, returning each requested output as
 * a float matrix of its own. Input tensors are prepared before the session is locked, and the lock
 * is then held until the results are copied, so one Net runs one graph call at a time. Outputs are
 * checked for presence, element type and rank on the way out, which lets callers look only at the
 * matrix sizes.
 */
#include "tarnel/runner/net.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "tarnel/runner/model_config.h"

namespace tarnel::runner::net {

namespace {

std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

}  // namespace

// Pads on the right up to the longest row or min_width, whichever is larger. Rows {5, 6, 7} and
// {8} with pad 0 and min_width 0 give width 3, ids 5 6 7 8 0 0 and mask 1 1 1 1 0 0. The mask
// comes from row lengths, so a real token equal to pad is still attended to.
std::expected<NetInputs, Error> token_inputs(std::span<const std::span<const std::uint32_t>> rows, std::uint32_t pad,
                                             std::uint64_t min_width) {
  std::uint64_t width = min_width;
  for (const auto& r : rows) width = std::max<std::uint64_t>(width, r.size());
  // Also bounds j * width below, so the row offsets cannot overflow.
  auto tokens = config::tensor_elements(rows.size(), width);
  if (!tokens) return std::unexpected(tokens.error());
  NetInputs in;
  in.rows = static_cast<std::int64_t>(rows.size());
  in.width = static_cast<std::int64_t>(width);
  in.input_ids.assign(*tokens, static_cast<std::int64_t>(pad));
  in.attention_mask.assign(*tokens, 0);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const auto at = static_cast<std::ptrdiff_t>(j * width);
    std::ranges::copy(rows[j], in.input_ids.begin() + at);
    std::fill_n(in.attention_mask.begin() + at, rows[j].size(), 1);
  }
  return in;
}

std::expected<std::unique_ptr<Net>, Error> load(const ModelFiles& files, Device device, Threads threads) {
  if (device == Device::metal) return std::unexpected(Error::files("this build of tarnel has no MLX support"));
  auto session = onnx::session(files.graph, device, threads, onnx::SessionExtras::none());
  if (!session) return std::unexpected(session.error());
  return std::make_unique<Net>(std::move(*session));
}

std::expected<std::vector<Matrix>, Error> Net::run(const NetInputs& in, std::span<const std::string> outputs,
                                                   std::stop_token stop) const {
  // These tensors view the vectors inside the inputs without copying them, so the inputs must stay
  // alive and unchanged until the graph has run.
  std::vector<ort::Input> values;
  const std::int64_t token_shape[] = {in.rows, in.width};
  auto add_int64s = [&](const char* name, std::span<const std::int64_t> data,
                        std::span<const std::int64_t> shape) -> std::expected<void, Error> {
    auto t = ort::Tensor::int64s(data, shape);
    if (!t) return std::unexpected(t.error());
    values.push_back({name, std::move(*t)});
    return {};
  };
  if (auto ok = add_int64s("input_ids", in.input_ids, token_shape); !ok) return std::unexpected(ok.error());
  if (auto ok = add_int64s("attention_mask", in.attention_mask, token_shape); !ok) return std::unexpected(ok.error());
  // Marker and type inputs are sent only when the batch carries them; a plain token batch feeds
  // just the two inputs above.
  if (in.markers) {
    const std::int64_t marker_shape[] = {in.rows, in.markers->width};
    if (auto ok = add_int64s("marker_pos", in.markers->positions, marker_shape); !ok)
      return std::unexpected(ok.error());
    auto mask = ort::Tensor::booleans(in.markers->mask, marker_shape);
    if (!mask) return std::unexpected(mask.error());
    values.push_back({"marker_mask", std::move(*mask)});
  }
  if (in.qtype) {
    const std::int64_t qtype_shape[] = {in.rows};
    if (auto ok = add_int64s("qtype", *in.qtype, qtype_shape); !ok) return std::unexpected(ok.error());
  }

  // Waits until no other call uses the session, or gives up when a stop is requested while it is
  // busy.
  auto guard = session_.lock(stop);
  if (!guard) return std::unexpected(guard.error());
  const auto& graph_outputs = (*guard)->output_names();
  // Only outputs the graph has can be asked of the runtime; a missing one
  // is reported once the graph has run. With none present the graph still
  // runs, for all of its outputs.
  std::vector<std::string> asked;
  // A name requested twice is asked for once and looked up twice: requests a, b, a ask for a, b
  // and still return three matrices.
  for (const std::string& name : outputs)
    if (std::ranges::find(graph_outputs, name) != graph_outputs.end() && std::ranges::find(asked, name) == asked.end())
      asked.push_back(name);
  if (asked.empty()) asked = graph_outputs;
  auto ran = (*guard)->run(values, asked, stop);
  if (!ran) return std::unexpected(ran.error());

  std::vector<Matrix> result;
  result.reserve(outputs.size());
  for (const std::string& name : outputs) {
    if (std::ranges::find(graph_outputs, name) == graph_outputs.end())
      return std::unexpected(Error::files("the graph has no output " + name));
    const auto at = static_cast<std::size_t>(std::ranges::find(asked, name) - asked.begin());
    const ort::Tensor& t = (*ran)[at];
    // floats() gives an empty span for any other type, which would leave a matrix with a shape but
    // no data.
    if (t.element_type() != ort::ElementType::float32)
      return std::unexpected(Error::onnx(onnx_invalid_argument, "output " + name + " is not a float32 tensor"));
    const std::vector<std::int64_t> shape = t.shape();
    if (shape.size() != 2)
      return std::unexpected(
          Error::files(fmt::format("{}: shape {} is incompatible with two dimensions", name, shape_text(shape))));
    const std::span<const float> data = t.floats();
    // Copied because the runtime's tensors are released when this call returns.
    result.push_back({shape[0], shape[1], std::vector<float>(data.begin(), data.end())});
  }
  return result;
}

}  // namespace tarnel::runner::net
