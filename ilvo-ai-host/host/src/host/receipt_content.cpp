/*
 * Turns a tool's output blocks into one receipt value. Text and compact JSON pieces are joined by
 * newlines; other block kinds are skipped. The joined text becomes parsed JSON if it parses, else
 * a string: pieces a and b give the string "a\nb".
 */
#include "ilvo/host/receipt_content.h"

#include <variant>
#include <vector>

#include "kit/json/json.h"

namespace ilvo::host {

namespace tk = brask::harness::toolkit;

namespace {

std::vector<std::string> text_pieces(const tk::ToolOutput& output) {
  std::vector<std::string> pieces;
  for (const auto& block : output.blocks) {
    if (const auto* t = std::get_if<tk::TextBlock>(&block))
      pieces.push_back(t->text);
    else if (const auto* j = std::get_if<tk::JsonBlock>(&block))
      pieces.push_back(kit::json::to_compact(j->value));
  }
  return pieces;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += pieces[i];
  }
  return joined;
}

}  // namespace

std::string joined_output_text(const tk::ToolOutput& output) { return join(text_pieces(output)); }

kit::json::Value receipt_content(const tk::ToolOutput& output, ObservationScope& scope) {
  const std::vector<std::string> pieces = text_pieces(output);
  std::string joined = join(pieces);
  // Ties each piece's fingerprint to the joined text the receipt is built from. This must come
  // before joined is moved from below.
  for (const auto& piece : pieces) scope.rebind_reading_result_fingerprint(piece, joined);
  kit::json::Value value;
  kit::json::Error error;
  if (kit::json::parse(joined, value, error)) return value;
  return kit::json::Value(std::move(joined));
}

}  // namespace ilvo::host
