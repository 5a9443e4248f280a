#include "tarnel/runner/ort.h"

#include <dlfcn.h>
#include <onnxruntime_c_api.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

namespace tarnel::runner::ort {

namespace {

constexpr std::uint32_t api_version = 21;

struct Runtime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu = nullptr;
  std::string version;
  std::optional<Error> error;
};

bool at_least_1_22(std::string_view v) {
  unsigned major = 0, minor = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  if (ec != std::errc{} || p == v.data() + v.size() || *p != '.') return false;
  std::from_chars(p + 1, v.data() + v.size(), minor);
  return major > 1 || (major == 1 && minor >= 22);
}

constexpr char soname[] = "libonnxruntime.so.1";

// ONNX Runtime's own telemetry is on by default: each environment opens a
// database under ~/.cache, starts an upload thread and records the process,
// about half the runtime's start-up, paid by every local decision's process.
// The library reads its switch (1.30's name and later releases') from the
// environment, so it is set here, before main, while the process has one
// thread; a value the user set is kept.
[[maybe_unused]] const bool telemetry_switched_off =
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 0) == 0 && ::setenv("ORT_TELEMETRY_DISABLED", "1", 0) == 0;

struct Library {
  void* handle = nullptr;
  std::string why;      // when no handle
  bool absent = false;  // the file itself was not found
};

Library dlopen_now(const char* file) {
  // Mapped for the life of the process: sessions may outlive any one user.
  if (void* lib = ::dlopen(file, RTLD_NOW | RTLD_LOCAL)) return {lib, {}};
  const char* error = ::dlerror();
  std::string why = error ? error : "not found";
  // The loader words a missing file "FILE: cannot open shared object file:
  // <ENOENT's text>"; a missing dependency names the dependency instead.
  const std::string missing_tail = std::string(": ") + std::strerror(ENOENT);
  const bool absent = !error || (why.starts_with(std::string(file) + ": ") && why.ends_with(missing_tail));
  return {nullptr, std::move(why), absent};
}

// The runtime next to the executable (a shipped program carries its own),
// then on the loader's path, then the copy the build recorded (scripts/setup's
// cache: a development fallback). A file that is there but does not load
// ends the search with its own reason, which a later "not found" would hide.
Library open_library() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = exe.parent_path() / soname;
    if (::access(beside.c_str(), F_OK) == 0) return dlopen_now(beside.c_str());
  }
  Library found = dlopen_now(soname);
#ifdef TARNEL_ONNXRUNTIME_LIBRARY
  if (!found.handle && found.absent && ::access(TARNEL_ONNXRUNTIME_LIBRARY, F_OK) == 0)
    return dlopen_now(TARNEL_ONNXRUNTIME_LIBRARY);
#endif
  return found;
}

Runtime open_runtime() {
  Runtime r;
  const Library opened = open_library();
  void* lib = opened.handle;
  if (!lib) {
    r.error = Error::onnx(onnx_fail, std::string("could not load libonnxruntime.so.1: ") + opened.why);
    return r;
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto base_fn = reinterpret_cast<GetApiBase>(::dlsym(lib, "OrtGetApiBase"));
  const OrtApiBase* base = base_fn ? base_fn() : nullptr;
  if (!base) {
    r.error = Error::onnx(onnx_fail, "libonnxruntime.so.1 has no OrtGetApiBase");
    return r;
  }
  r.version = base->GetVersionString();
  r.api = base->GetApi(api_version);
  if (!r.api || !at_least_1_22(r.version)) {
    r.error = Error::onnx(onnx_fail, "ONNX Runtime " + r.version + " is too old; 1.22 or later is needed");
    r.api = nullptr;
    return r;
  }
  if (OrtStatus* s = r.api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "tarnel", &r.env)) {
    r.error = Error::onnx(r.api->GetErrorCode(s), r.api->GetErrorMessage(s));
    r.api->ReleaseStatus(s);
    return r;
  }
  // No events from this environment either, whatever a release reads.
  if (OrtStatus* s = r.api->DisableTelemetryEvents(r.env)) r.api->ReleaseStatus(s);
  if (OrtStatus* s = r.api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &r.cpu)) {
    r.error = Error::onnx(r.api->GetErrorCode(s), r.api->GetErrorMessage(s));
    r.api->ReleaseStatus(s);
  }
  return r;
}

// The environment lives until the process ends: sessions held by static
// objects must never outlive it.
const Runtime& runtime() {
  static const Runtime r = open_runtime();
  return r;
}

const OrtApi& api() { return *runtime().api; }

// An ONNX Runtime status as our error; releases the status.
std::expected<void, Error> check(OrtStatus* status) {
  if (!status) return {};
  Error e = Error::onnx(api().GetErrorCode(status), api().GetErrorMessage(status));
  api().ReleaseStatus(status);
  return std::unexpected(std::move(e));
}

ElementType element_type_of(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return ElementType::float32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return ElementType::int64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return ElementType::boolean;
    default:
      return ElementType::other;
  }
}

struct ShapeInfo {
  ElementType type = ElementType::other;
  std::vector<std::int64_t> dims;
  std::size_t count = 0;
};

ShapeInfo shape_info(const OrtValue* v) {
  ShapeInfo out;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (!check(api().GetTensorTypeAndShape(v, &info))) return out;
  ONNXTensorElementDataType t{};
  std::size_t n = 0;
  if (check(api().GetTensorElementType(info, &t)) && check(api().GetDimensionsCount(info, &n))) {
    out.type = element_type_of(t);
    out.dims.resize(n);
    if (!check(api().GetDimensions(info, out.dims.data(), n))) out.dims.clear();
    if (!check(api().GetTensorShapeElementCount(info, &out.count))) out.count = 0;
  }
  api().ReleaseTensorTypeAndShapeInfo(info);
  return out;
}

std::expected<std::vector<std::string>, Error> names(const OrtSession* s, bool inputs) {
  std::size_t n = 0;
  auto counted = check(inputs ? api().SessionGetInputCount(s, &n) : api().SessionGetOutputCount(s, &n));
  if (!counted) return std::unexpected(counted.error());
  OrtAllocator* alloc = nullptr;
  if (auto ok = check(api().GetAllocatorWithDefaultOptions(&alloc)); !ok) return std::unexpected(ok.error());
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char* name = nullptr;
    auto got =
        check(inputs ? api().SessionGetInputName(s, i, alloc, &name) : api().SessionGetOutputName(s, i, alloc, &name));
    if (!got) return std::unexpected(got.error());
    out.emplace_back(name);
    (void)check(api().AllocatorFree(alloc, name));
  }
  return out;
}

}  // namespace

std::expected<void, Error> load() {
  const Runtime& r = runtime();
  if (r.error) return std::unexpected(*r.error);
  return {};
}

std::expected<std::string, Error> version() {
  if (auto ok = load(); !ok) return std::unexpected(ok.error());
  return runtime().version;
}

// ------------------------------------------------------------- options

void SessionOptions::Release::operator()(OrtSessionOptions* p) const { api().ReleaseSessionOptions(p); }

std::expected<SessionOptions, Error> SessionOptions::create() {
  if (auto ok = load(); !ok) return std::unexpected(ok.error());
  OrtSessionOptions* p = nullptr;
  if (auto ok = check(api().CreateSessionOptions(&p)); !ok) return std::unexpected(ok.error());
  SessionOptions o;
  o.options_.reset(p);
  return o;
}

std::expected<void, Error> SessionOptions::optimization_level(int level) {
  return check(api().SetSessionGraphOptimizationLevel(options_.get(), static_cast<GraphOptimizationLevel>(level)));
}

std::expected<void, Error> SessionOptions::intra_op_threads(std::uint32_t threads) {
  if (threads > static_cast<std::uint32_t>(INT_MAX))
    return std::unexpected(Error::onnx(onnx_invalid_argument, "intra-op thread count out of range"));
  return check(api().SetIntraOpNumThreads(options_.get(), static_cast<int>(threads)));
}

std::expected<void, Error> SessionOptions::config_entry(const std::string& key, const std::string& value) {
  return check(api().AddSessionConfigEntry(options_.get(), key.c_str(), value.c_str()));
}

std::expected<void, Error> SessionOptions::log_severity(int level) {
  return check(api().SetSessionLogSeverityLevel(options_.get(), level));
}

// ------------------------------------------------------------- tensors

void Tensor::Release::operator()(OrtValue* p) const { api().ReleaseValue(p); }

namespace {

std::expected<OrtValue*, Error> view_tensor(const void* data, std::size_t bytes, std::span<const std::int64_t> shape,
                                            ONNXTensorElementDataType type) {
  if (auto ok = load(); !ok) return std::unexpected(ok.error());
  // An empty tensor still needs a pointer; nothing is read through it.
  static std::int64_t empty = 0;
  void* p = bytes ? const_cast<void*>(data) : &empty;
  OrtValue* v = nullptr;
  // The runtime only reads input tensors, so viewing const memory is safe.
  auto ok = check(api().CreateTensorWithDataAsOrtValue(runtime().cpu, p, bytes, shape.data(), shape.size(), type, &v));
  if (!ok) return std::unexpected(ok.error());
  return v;
}

}  // namespace

std::expected<Tensor, Error> Tensor::int64s(std::span<const std::int64_t> data, std::span<const std::int64_t> shape) {
  auto v = view_tensor(data.data(), data.size_bytes(), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  if (!v) return std::unexpected(v.error());
  return Tensor(*v);
}

std::expected<Tensor, Error> Tensor::booleans(std::span<const std::uint8_t> data, std::span<const std::int64_t> shape) {
  static_assert(sizeof(bool) == 1);
  auto v = view_tensor(data.data(), data.size_bytes(), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
  if (!v) return std::unexpected(v.error());
  return Tensor(*v);
}

ElementType Tensor::element_type() const { return shape_info(value_.get()).type; }

std::vector<std::int64_t> Tensor::shape() const { return shape_info(value_.get()).dims; }

std::span<const std::byte> Tensor::bytes(ElementType want) const {
  ShapeInfo info = shape_info(value_.get());
  if (info.type != want || info.count == 0) return {};
  void* p = nullptr;
  if (!check(api().GetTensorMutableData(value_.get(), &p))) return {};
  std::size_t size = want == ElementType::boolean ? 1 : 8;
  if (want == ElementType::float32) size = 4;
  return {static_cast<const std::byte*>(p), info.count * size};
}

std::span<const float> Tensor::floats() const {
  auto b = bytes(ElementType::float32);
  return {reinterpret_cast<const float*>(b.data()), b.size() / sizeof(float)};
}

std::span<const std::int64_t> Tensor::int64_values() const {
  auto b = bytes(ElementType::int64);
  return {reinterpret_cast<const std::int64_t*>(b.data()), b.size() / sizeof(std::int64_t)};
}

// ------------------------------------------------------------ sessions

void Session::Release::operator()(OrtSession* p) const { api().ReleaseSession(p); }

std::expected<Session, Error> Session::open(const std::filesystem::path& graph, const SessionOptions& options) {
  if (auto ok = load(); !ok) return std::unexpected(ok.error());
  OrtSession* p = nullptr;
  if (auto ok = check(api().CreateSession(runtime().env, graph.c_str(), options.get(), &p)); !ok)
    return std::unexpected(ok.error());
  Session s;
  s.session_.reset(p);
  auto in = names(p, true);
  if (!in) return std::unexpected(in.error());
  auto out = names(p, false);
  if (!out) return std::unexpected(out.error());
  s.inputs_ = std::move(*in);
  s.outputs_ = std::move(*out);
  return s;
}

std::expected<std::vector<Tensor>, Error> Session::run(std::span<const Input> inputs,
                                                       std::span<const std::string> outputs,
                                                       std::stop_token stop) const {
  if (stop.stop_requested()) return std::unexpected(Error::cancelled());
  OrtRunOptions* raw = nullptr;
  if (auto ok = check(api().CreateRunOptions(&raw)); !ok) return std::unexpected(ok.error());
  std::unique_ptr<OrtRunOptions, void (*)(OrtRunOptions*)> run_options(
      raw, [](OrtRunOptions* p) { api().ReleaseRunOptions(p); });

  std::vector<const char*> in_names;
  std::vector<const OrtValue*> in_values;
  for (const Input& i : inputs) {
    in_names.push_back(i.name.c_str());
    in_values.push_back(i.tensor.get());
  }
  std::vector<const char*> out_names;
  for (const std::string& o : outputs) out_names.push_back(o.c_str());
  std::vector<OrtValue*> out_values(outputs.size(), nullptr);

  std::expected<void, Error> ran;
  {
    // The flag belongs to this call's options, so a stop never leaks into
    // the next run.
    std::stop_callback on_stop(stop, [&] { (void)check(api().RunOptionsSetTerminate(run_options.get())); });
    ran = check(api().Run(session_.get(), run_options.get(), in_names.data(), in_values.data(), in_values.size(),
                          out_names.data(), out_names.size(), out_values.data()));
  }
  std::vector<Tensor> result;
  result.reserve(out_values.size());
  for (OrtValue* v : out_values)
    if (v) result.push_back(Tensor(v));
  if (!ran) {
    if (stop.stop_requested()) return std::unexpected(Error::cancelled());
    return std::unexpected(ran.error());
  }
  return result;
}

}  // namespace tarnel::runner::ort
