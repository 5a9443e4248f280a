// The host's page results: what an observation, a find reply and a page
// reading become for the model. The input's first line is "KIND CAPABILITY"
// (KIND 0: observation, 1: find, 2: reading), the rest is the browser's reply
// of that kind. Properties: every bound holds (characters counted as the
// shapers count them), valid UTF-8 in gives valid UTF-8 out, the same reply
// on a fresh scope gives the same bytes, the only line boundaries of a text
// are the host's line feeds (no browser field starts a line under any
// Unicode line boundary), a reference handed out belongs to an element
// whose reference and role are plain tokens, and no line of a reading's page
// text starts like one of the host's lines (but the reader's own header
// lines that share a start with them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "ilvo/host/host_lines.h"
#include "ilvo/host/observation_render.h"
#include "ilvo/host/scoped_output.h"
#include "kit/json/json.h"
#include "kit/text/one_line.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"
#include "params.h"

namespace {

namespace client = ilvo::client;
namespace host = ilvo::host;
namespace tk = brask::harness::toolkit;

// Whether the only line boundaries of a text are line feeds.
bool only_line_feeds(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (kit::text::line_boundary_length(text, i) != 0 && text[i] != '\n') return false;
  return true;
}

// `own_lines`: the caller's own text (the capability) holds no line
// boundary, so any in the output came from the browser.
void check_text(const tk::ToolOutput& output, bool valid_in, bool own_lines = true) {
  for (const auto& block : output.blocks) {
    const auto* text = std::get_if<tk::TextBlock>(&block);
    if (!text) continue;
    if (valid_in) FUZZ_CHECK(kit::text::is_valid_utf8(text->text), text->text);
    if (own_lines) FUZZ_CHECK(only_line_feeds(text->text), text->text);
  }
}

// Every reference the scope hands out is a plain-token reference of an
// element with a plain-token role.
void check_refs(host::ObservationScope& scope, std::span<const client::ObservationElement> elements) {
  scope.action_refs().with([&](const auto& map) {
    for (const auto& [id, refs] : map)
      for (const auto& ref : refs)
        FUZZ_CHECK(std::ranges::any_of(elements,
                                       [&](const auto& e) { return e.ref == ref && host::element_has_reference(e); }),
                   ref);
  });
}

void observation(std::string_view body, std::string_view capability) {
  const auto reply = kit::json::from_text<client::ObservationOperationData>(body);
  if (!reply) return;
  const bool valid_in = kit::text::is_valid_utf8(body) && kit::text::is_valid_utf8(capability);
  const bool own_lines = only_line_feeds(capability) && capability.find('\n') == std::string_view::npos;
  const auto plain = host::observation_tool_output(*reply, {}, capability, std::nullopt, std::nullopt);
  if (plain) {
    const auto& text = std::get<tk::TextBlock>(plain->blocks.front()).text;
    FUZZ_CHECK(kit::text::char_count(text) <= host::observation_text_bound, text);
    check_text(*plain, valid_in, own_lines);
  }
  host::ObservationScope scope_a, scope_b;
  const auto a = host::scoped_observation_tool_output(scope_a, *reply, {}, capability);
  const auto b = host::scoped_observation_tool_output(scope_b, *reply, {}, capability);
  FUZZ_CHECK(a.has_value() == b.has_value(), body);
  if (!a) return;
  FUZZ_CHECK(*a == *b, a->render());
  check_text(*a, valid_in, own_lines);
  check_refs(scope_a, reply->observation.elements);
}

void find(std::string_view body) {
  const auto reply = kit::json::from_text<client::ObservationFindData>(body);
  if (!reply) return;
  host::ObservationScope scope_a, scope_b;
  const auto a = host::find_tool_output(scope_a, *reply);
  FUZZ_CHECK(a == host::find_tool_output(scope_b, *reply), a.render());
  const auto& text = std::get<tk::TextBlock>(a.blocks.front()).text;
  // The bound covers the header and the listed matches up to the last one's
  // line feed; the closing FIND line comes after.
  const auto footer = text.rfind("\nFIND shown=");
  FUZZ_CHECK(footer != std::string::npos, text);
  FUZZ_CHECK(kit::text::char_count(std::string_view(text).substr(0, footer)) <= host::find_output_bound, text);
  check_text(a, kit::text::is_valid_utf8(body));
  std::vector<client::ObservationElement> elements;
  for (const auto& match : reply->matches)
    if (const auto* e = std::get_if<client::ElementMatch>(&match)) elements.push_back(e->element);
  check_refs(scope_a, elements);
}

void reading(std::string_view body) {
  const auto reply = kit::json::from_text<client::PageReadData>(body);
  if (!reply) return;
  const auto a = host::page_read_tool_output(*reply);
  FUZZ_CHECK(a == host::page_read_tool_output(*reply), a.render());
  check_text(a, kit::text::is_valid_utf8(body));
  // Between the marker line and the closing READ line: page text only.
  const auto& text = std::get<tk::TextBlock>(a.blocks.front()).text;
  const auto first = text.find('\n');
  const auto last = text.rfind('\n');
  FUZZ_CHECK(first != std::string::npos && last > first, text);
  std::string_view page = std::string_view(text).substr(first + 1, last - first - 1);
  std::size_t nonempty = 0;
  for (std::size_t start = 0; start <= page.size();) {
    const auto end = std::min(page.find('\n', start), page.size());
    const auto line = page.substr(start, end - start);
    // The reader's own header lines, among its first blocks, keep their
    // "Source: <address>" and "Query: " starts.
    const bool header = nonempty < 3 && (line.starts_with("Source: <") || line.starts_with("Query: "));
    FUZZ_CHECK(header || !ilvo::host::host_line::starts_like_host_line(line), text);
    if (!line.empty()) ++nonempty;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_first_line({reinterpret_cast<const char*>(data), size});
  std::uint64_t kind = 0;
  const std::string_view capability = fuzz::read_numbers(input.first_line, &kind, 1);
  switch (kind) {
    case 0:
      observation(input.body, capability);
      break;
    case 1:
      find(input.body);
      break;
    case 2:
      reading(input.body);
      break;
    default:
      break;
  }
  return 0;
}
