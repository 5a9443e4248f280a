/*
 * Turns the screenshot metadata in a browser answer into an MCP image item holding the file's
 * bytes as base64. screenshot_image checks the metadata, opens the file, compares its size with
 * the announced one and reads it. observation_screenshot_image reshapes an observation's optional
 * screenshot and hands it to the same checks. Failures come back as error payloads, which the
 * caller uses in place of the whole answer.
 */
#include "ilvo/mcp/screenshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "ilvo/mcp/results.h"
#include "kit/text/base64.h"
#include "kit/text/quoted.h"

namespace ilvo::mcp {

using kit::json::Object;
using kit::json::Value;

namespace {

// Compared exactly, case included: image/jpg or IMAGE/PNG is refused.
constexpr std::array<std::string_view, 3> inline_mime_types = {"image/png", "image/jpeg", "image/webp"};

// For metadata that is missing, malformed or at odds with the file; read_error is for a file that
// cannot be opened, examined or read.
Value invalid(std::string_view message) { return error_payload("INVALID_SCREENSHOT_RESULT", message); }

Value read_error(const std::string& path, std::string_view cause) {
  return error_payload("SCREENSHOT_READ_ERROR",
                       "Could not read Ilvo screenshot " + kit::text::quoted(path) + ": " + std::string(cause));
}

// Owns the descriptor, so each early return in screenshot_image closes it. Copying is deleted
// because two owners would close the same number twice. A negative value from a failed open is
// held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `size` bytes; fewer only at the end of the file.
std::expected<std::string, int> read_up_to(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  // One read may return less than was asked, so the loop goes on from `done` until the buffer is
  // full or the file ends.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, bytes.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Cuts the unused zero bytes, so the caller can compare the length with the size it expected.
  bytes.resize(done);
  return bytes;
}

}  // namespace

// The metadata is checked before the file is touched. The answer must still hold output_path, so
// this has to run before link_output_files, which removes it.
std::expected<Value, Value> screenshot_image(const Value& answer) {
  const Value* data = answer.find("data");
  const Value* screenshot = data ? data->find("screenshot") : nullptr;
  if (!screenshot || !screenshot->is_object())
    return std::unexpected(invalid("Ilvo screenshot response is missing screenshot metadata"));
  const Value* path_value = screenshot->find("output_path");
  if (!path_value || !path_value->is_string())
    return std::unexpected(invalid("Ilvo screenshot response is missing output_path"));
  const std::string& path = path_value->as_string();
  if (!path.starts_with('/')) return std::unexpected(invalid("Ilvo screenshot output_path must be absolute"));
  // The system would open a path with a NUL as cut there.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(invalid("Ilvo screenshot output_path must not hold a NUL byte"));
  const Value* mime = screenshot->find("mime_type");
  bool supported = false;
  if (mime && mime->is_string())
    for (const auto m : inline_mime_types) supported = supported || mime->as_string() == m;
  if (!supported) return std::unexpected(invalid("Ilvo screenshot response has an unsupported MIME type"));

  // Opened without blocking (a FIFO would otherwise wait for a writer) and
  // examined before reading: only a regular file of the announced size is
  // read, and never more than that size.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(read_error(path, std::strerror(errno)));
  struct stat st {};
  // Examines the open descriptor, not the path, so the file measured is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_error(path, std::strerror(errno)));
  // Opening a directory for reading succeeds, so it is refused here with the system's own wording.
  if (S_ISDIR(st.st_mode)) return std::unexpected(read_error(path, std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(read_error(path, "Not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return std::unexpected(invalid("Ilvo screenshot file is empty"));
  const Value* bytesize = screenshot->find("bytesize");
  const auto* n = bytesize ? bytesize->if_number() : nullptr;
  // A bytesize that is missing, a string, negative or fractional is refused just like a wrong one.
  if (!n || !n->is_u64() || n->u64() != size)
    return std::unexpected(invalid("Ilvo screenshot file size does not match its metadata"));

  // One byte more than announced tells a file that grew since fstat.
  auto bytes = read_up_to(fd.get(), static_cast<std::size_t>(size) + 1);
  if (!bytes) return std::unexpected(read_error(path, std::strerror(bytes.error())));
  // For an announced size of 100, up to 101 bytes are read: 101 means the file grew, 99 that it
  // shrank, and both are refused.
  if (bytes->size() != size) return std::unexpected(invalid("Ilvo screenshot file size does not match its metadata"));

  Object image;
  image.insert_or_assign("type", Value("image"));
  image.insert_or_assign("data", Value(kit::text::base64_encode(*bytes)));
  image.insert_or_assign("mimeType", *mime);
  return Value(std::move(image));
}

// An observation without a screenshot is a success with no image. One that is present but
// malformed is an error.
std::expected<std::optional<Value>, Value> observation_screenshot_image(const Value& answer) {
  const Value* data = answer.find("data");
  const Value* observation = data ? data->find("observation") : nullptr;
  const Value* screenshot = observation ? observation->find("screenshot") : nullptr;
  if (!screenshot) return std::optional<Value>();
  // Rebuilds the data.screenshot nesting that screenshot_image looks for, so both kinds of answer
  // pass the same checks.
  Object inner;
  inner.insert_or_assign("screenshot", *screenshot);
  Object outer;
  outer.insert_or_assign("data", Value(std::move(inner)));
  auto image = screenshot_image(Value(std::move(outer)));
  if (!image) return std::unexpected(std::move(image.error()));
  return std::optional<Value>(std::move(*image));
}

}  // namespace ilvo::mcp
