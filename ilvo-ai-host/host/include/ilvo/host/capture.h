// Capture and current page: the browser writes the rendered HTML into a
// private temporary file that the tool names; the tool reads it back and
// shapes it, either cut raw or compact (non-content elements removed) with
// a window around a query's first match.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ilvo/client/client.h"
#include "ilvo/host/browser_tool_args.h"
#include "ilvo/host/tool_calls.h"

namespace ilvo::host {

inline constexpr std::size_t captured_html_max_bytes = 131072;

// An owner-only file in the temporary directory, removed with this value.
class PrivateTempFile {
 public:
  static std::expected<PrivateTempFile, std::error_code> create();
  PrivateTempFile(PrivateTempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateTempFile& operator=(PrivateTempFile&&) = delete;
  ~PrivateTempFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateTempFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The HTML with head, script, style, noscript and template elements removed
// with their content, the html tags dropped (their content kept) and
// comments removed; all else copied byte for byte.
std::string compact_html(std::string_view html);

struct RenderedHtml {
  std::string html;
  bool truncated = false;
  bool query_matched = false;
  friend bool operator==(const RenderedHtml&, const RenderedHtml&) = default;
};

std::expected<RenderedHtml, std::error_code> render_captured_html(const std::filesystem::path& path,
                                                                  std::optional<std::uint64_t> max_chars, bool raw,
                                                                  const std::optional<std::string>& query);

ToolOperationResult<IlvoCaptureOutput> capture_page(const client::IlvoClient& client, const IlvoCaptureArgs& args,
                                                    const std::optional<std::string>& project_id);

ToolOperationResult<IlvoCurrentPageOutput> capture_current_page(const client::IlvoClient& client,
                                                                const IlvoCurrentPageArgs& args,
                                                                const std::optional<std::string>& project_id);

}  // namespace ilvo::host
