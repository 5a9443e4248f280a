/*
 * Turns tool results and errors into text for display, and keeps the registered tools under unique
 * names. A result is a list of blocks that render joins; an error carries such a result beside its
 * own message, so the output can be redacted separately.
 */
#include "brask/harness/toolkit/tool.h"

#include "kit/json/json.h"

namespace brask::harness::toolkit {

namespace {

// An image is shown by its media type alone. The last branch assumes an ImageBlock, so a new block
// type needs its own branch or std::get throws.
void render_block(std::string& out, const ContentBlock& block) {
  if (const auto* t = std::get_if<TextBlock>(&block))
    out += t->text;
  else if (const auto* j = std::get_if<JsonBlock>(&block))
    out += kit::json::to_text(j->value);
  else
    out += "<image " + std::get<ImageBlock>(block).media_type + ">";
}

}  // namespace

std::string ToolOutput::render() const {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Empty blocks still get a separator: "a", "" and "b" give "a", a blank line, then "b".
    if (i != 0) out += '\n';
    render_block(out, blocks[i]);
  }
  return out;
}

std::string_view redaction_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_arguments:
      return "tool arguments were invalid";
    case ErrorKind::timeout:
      return "tool execution timed out";
    case ErrorKind::cancelled:
      return "tool execution was cancelled";
    case ErrorKind::not_found:
      return "the requested tool or resource was not found";
    case ErrorKind::permission_denied:
      return "the tool denied the request";
    case ErrorKind::rate_limited:
      return "the tool was rate limited; try again later";
    case ErrorKind::provider:
      return "the tool provider failed";
    case ErrorKind::network:
      return "the tool could not reach its upstream service";
    case ErrorKind::other:
      break;
  }
  return "the tool failed";
}

ToolExecutionError ToolExecutionError::visible(std::string message, ErrorKind kind, RetryHint retry) {
  ToolExecutionError e;
  // Copies the message before the next line moves it away.
  e.output = ToolOutput::text(message);
  e.message = std::move(message);
  e.kind = kind;
  e.retry = retry;
  return e;
}

ToolExecutionError ToolExecutionError::redacted() && {
  // Only the output changes; message, kind and retry keep the original details.
  output = ToolOutput::text(std::string(redaction_text(kind)));
  return std::move(*this);
}

void ToolRegistry::insert(ToolEntry entry) {
  for (auto& e : entries_)
    if (e.definition().name == entry.definition().name) {
      // Replacing in place keeps the tool's position in definitions.
      e = std::move(entry);
      return;
    }
  entries_.push_back(std::move(entry));
}

// The pointer refers into entries_, so do not hold it across an insert.
const ToolEntry* ToolRegistry::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.definition().name == name) return &e;
  return nullptr;
}

std::vector<ToolDefinition> ToolRegistry::definitions() const {
  std::vector<ToolDefinition> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.definition());
  return out;
}

}  // namespace brask::harness::toolkit
