// Readings of an observation the host already holds: the argument checks,
// then the page-read renderer on a copy, so the held value can be read again
// and again.
#include "ilvo/client/client_error.h"
#include "ilvo/client/observation.h"
#include "ilvo/client/page_read.h"
#include "kit/text/unicode.h"
#include "page_read_budgets.h"

namespace ilvo::client {

namespace {
constexpr std::size_t max_field_chars = 128;
}  // namespace

// The budget errors below are copied out, not moved: moving draws a false
// free-nonheap-object report from GCC 12 at -O3.

std::expected<PageReadData, ClientError> ObservationOperationData::read(std::optional<std::string_view> query,
                                                                        std::uint64_t max_chars,
                                                                        std::uint64_t max_sections) const {
  if (auto ok = page_read::check_budgets(max_chars, max_sections); !ok) return std::unexpected(ok.error());
  return render_page_read_markdown(*this, query, max_chars, max_sections, false);
}

std::expected<PageReadData, ClientError> ObservationOperationData::read_field(std::string_view field,
                                                                              std::uint64_t max_chars,
                                                                              std::uint64_t max_sections) const {
  const std::string_view label = kit::text::trim(field);
  if (label.empty() || kit::text::char_count(label) > max_field_chars)
    return std::unexpected(ClientError::protocol("field must contain 1\u2013128 characters"));
  if (auto ok = page_read::check_budgets(max_chars, max_sections); !ok) return std::unexpected(ok.error());
  return render_page_read_markdown(*this, label, max_chars, max_sections, true);
}

}  // namespace ilvo::client
