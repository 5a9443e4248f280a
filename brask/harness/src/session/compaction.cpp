#include "brask/harness/compaction.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "kit/json/writer.h"
#include "kit/text/one_line.h"
#include "kit/text/unicode.h"
#include "kit/util/overloaded.h"

namespace brask::harness::compaction {
namespace {

std::uint64_t json_size(const kit::json::Value& v, std::string& scratch) {
  if (const auto* s = v.if_string()) {
    // A string's compact form is its escaped text; strings are the common
    // case (tool outputs), so write just that.
    scratch.clear();
    kit::json::append_escaped(scratch, *s);
    return scratch.size();
  }
  scratch.clear();
  kit::json::append_compact(scratch, v);
  return scratch.size();
}

std::uint64_t message_size(const Message& m, std::string& scratch) {
  std::uint64_t size = 0;
  for (const auto& part : m.parts) {
    size += std::visit(kit::Overloaded{
                           [](const TextPart& p) -> std::uint64_t { return p.text.size(); },
                           [](const ImagePart&) -> std::uint64_t { return 0; },
                           [&](const ToolCallPart& p) -> std::uint64_t {
                             return m.role == Role::assistant ? json_size(p.arguments, scratch) : 0;
                           },
                           [&](const ToolResultPart& p) -> std::uint64_t {
                             if (m.role != Role::user) return 0;
                             std::uint64_t n = 0;
                             for (const auto& item : p.content) {
                               if (const auto* t = std::get_if<TextItem>(&item))
                                 n += t->text.size();
                               else if (const auto* j = std::get_if<JsonItem>(&item))
                                 n += json_size(j->value, scratch);
                             }
                             return n;
                           },
                       },
                       part);
    // A system message counts its one text only.
    if (m.role == Role::system) break;
  }
  return size;
}

std::string call_key(std::string_view call_id, const std::optional<std::string>& provider_call_id) {
  std::string key(call_id);
  if (provider_call_id) {
    key += '\0';
    key += *provider_call_id;
  }
  return key;
}

// Keeps every tool result at or after the cut with the assistant message
// that asked for it: the nearest one before it holding a call with its IDs
// (providers reuse call IDs from turn to turn, so the first such message may
// belong to another turn).
std::size_t keep_pairs(const Conversation& conversation, std::size_t cut) {
  const std::size_t n = conversation.size();
  constexpr auto none = std::numeric_limits<std::size_t>::max();
  // asked_at[p]: the smallest position of a call answered by the results of
  // message p (none when p holds no answered result).
  std::vector<std::size_t> asked_at(n, none);
  std::unordered_map<std::string, std::size_t> latest_call;
  for (std::size_t i = 0; i < n; ++i) {
    const Message& m = *conversation[i];
    for (const auto& part : m.parts) {
      if (const auto* call = std::get_if<ToolCallPart>(&part); call && m.role == Role::assistant)
        latest_call.insert_or_assign(call_key(call->call_id, call->provider_call_id), i);
      else if (const auto* result = std::get_if<ToolResultPart>(&part); result && m.role == Role::user)
        if (auto it = latest_call.find(call_key(result->call_id, result->provider_call_id)); it != latest_call.end())
          asked_at[i] = std::min(asked_at[i], it->second);
    }
  }
  if (latest_call.empty()) return cut;
  // pull_from[p]: the smallest call position among the results at p or
  // later. Lowering the cut only brings more results in, so one walk down
  // the suffix minima settles it.
  std::vector<std::size_t> pull_from(n + 1, none);
  for (std::size_t p = n; p-- > 0;) pull_from[p] = std::min(pull_from[p + 1], asked_at[p]);
  while (pull_from[cut] < cut) cut = pull_from[cut];
  return cut;
}

class SummaryWriter {
 public:
  explicit SummaryWriter(std::uint64_t bound) : bound_(bound) {
    out_.reserve(std::min<std::uint64_t>(bound * 2, 1 << 16));
    out_ = summary_header;
    used_ = kit::text::char_count(summary_header);
  }

  // False when the bound leaves no room for this line: building stops.
  bool line(std::string_view label, std::string_view text) {
    const std::uint64_t remaining = bound_ > used_ ? bound_ - used_ : 0;
    const std::uint64_t prefix = 4 + label.size();  // "- " label ": "
    if (remaining <= prefix + 2) return false;
    out_ += "- ";
    out_ += label;
    out_ += ": ";
    const std::uint64_t limit = remaining - prefix - 2;
    std::uint64_t written = 0;
    bool last_space = true;  // drops white space at the start
    bool cut = false;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t start = i;
      kit::text::next_char(text, i);
      // Every line boundary a reader splits at is a separator, so that each
      // message stays on its one line.
      const bool space = kit::text::separator_length(text, start) != 0;
      if (space && last_space) continue;
      if (written == limit) {
        cut = true;
        break;
      }
      if (space)
        out_ += ' ';
      else
        out_.append(text.substr(start, i - start));
      last_space = space;
      ++written;
    }
    if (cut) out_ += "\u2026";
    out_ += '\n';
    used_ += prefix + written + (cut ? 1 : 0) + 1;
    return true;
  }

  bool header_only() const { return out_.size() == summary_header.size(); }
  void append(std::string_view s) {
    out_ += s;
    used_ += kit::text::char_count(s);
  }
  std::string take() { return std::move(out_); }

 private:
  std::uint64_t bound_;
  std::uint64_t used_ = 0;
  std::string out_;
};

}  // namespace

std::expected<void, Error> Compaction::validate() const {
  if (threshold < 1 || recent < 2 || summary_bound < 256)
    return std::unexpected(Error::of(Error::Kind::compaction_settings));
  return {};
}

std::uint64_t conversation_size(const Conversation& conversation) {
  std::string scratch;
  std::uint64_t size = 0;
  for (const auto& m : conversation) size += message_size(*m, scratch);
  return size;
}

std::uint64_t estimated_tokens(std::uint64_t size) { return size / 4 + (size % 4 != 0 ? 1 : 0); }

std::optional<Plan> plan_compaction(const Compaction& settings, const Conversation& conversation) {
  const std::size_t n = conversation.size();
  if (n < 3) return std::nullopt;
  if (estimated_tokens(conversation_size(conversation)) <= settings.threshold) return std::nullopt;

  std::uint64_t keep = n / 2 > 2 ? n / 2 : 2;
  keep = std::min<std::uint64_t>(keep, settings.recent);
  std::size_t cut = n - static_cast<std::size_t>(keep);
  cut = keep_pairs(conversation, cut);
  if (cut == 0) return std::nullopt;

  SummaryWriter summary(settings.summary_bound);
  for (std::size_t i = 0; i < cut; ++i) {
    const Message& m = *conversation[i];
    if (m.role == Role::system) continue;
    const std::string_view label = m.role == Role::user ? "User" : "Assistant";
    for (const auto& part : m.parts)
      if (const auto* text = std::get_if<TextPart>(&part))
        if (!summary.line(label, text->text)) return Plan{cut, summary.take()};
  }
  if (summary.header_only()) summary.append(omitted_note);
  return Plan{cut, summary.take()};
}

}  // namespace brask::harness::compaction
