/*
 * Turns tool calls and tool outputs into short text for display. Argument text is parsed
 * leniently, a word in it selects a row from the tables in tool_texts.h, and a running or
 * completed wording comes out, sometimes with a quoted target. Bad arguments lead to fallback
 * wording, not to an error. A separate path flattens the blocks of a tool output into one
 * size-limited text plus a list of images.
 */
#include "ilvo/host/activity_labels.h"

#include "kit/json/json.h"
#include "kit/text/one_line.h"
#include "kit/text/unicode.h"
#include "tool_texts.h"

namespace ilvo::host {

using kit::json::Value;

namespace {

// The last row (word "") is the fallback for a missing, non-string or other word.
template <std::size_t N>
std::string_view pick(const texts::LabelRow (&rows)[N], const Value* action_word, bool done) {
  // Starting from the fallback row means that a null, non-string or unmatched word needs no branch
  // of its own.
  const texts::LabelRow* row = &rows[N - 1];
  if (const std::string* s = action_word ? action_word->if_string() : nullptr) {
    const auto word = kit::text::trim(*s);
    // The empty word is skipped, so a blank action word cannot match by equality and stays on the
    // fallback row.
    for (const auto& r : rows)
      if (!r.word.empty() && r.word == word) row = &r;
  }
  return done ? row->done : row->running;
}

// Null goes in and comes out, so lookups can be nested without checks: a missing key, a non-object
// or a null parent all give null.
const Value* member(const Value* v, std::string_view key) {
  const auto* o = v ? v->if_object() : nullptr;
  return o ? o->find(key) : nullptr;
}

// A member holding a string that is not blank, trimmed.
std::optional<std::string> trimmed_string(const Value* v, std::string_view key) {
  const Value* m = member(v, key);
  const std::string* s = m ? m->if_string() : nullptr;
  if (!s) return std::nullopt;
  const auto t = kit::text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The action of an `ilvo_action` call: the first item of a non-empty
// "actions" array, else the arguments themselves.
const Value* native_action(const Value& arguments) {
  // An "actions" member that is empty or not an array falls through, and the arguments are then
  // read as a single action.
  if (const Value* actions = member(&arguments, "actions"))
    if (const auto* a = actions->if_array(); a && !a->empty()) return &a->front();
  return &arguments;
}

std::string quoted_target(std::string_view verb, std::string_view target) {
  return std::string(verb) + " \u201c" + std::string(target) + "\u201d";
}

}  // namespace

// Text that does not parse gives a default Value, so the label functions still produce their
// fallback wording.
Value arguments_value(std::string_view arguments) {
  auto v = kit::json::from_text<Value>(arguments);
  return v ? std::move(*v) : Value();
}

// A call with several actions is labelled by its first one, and its ref becomes the detail.
ActivityLabel native_action_label(const Value& arguments, bool done) {
  const Value* action = native_action(arguments);
  ActivityLabel out{std::string(pick(texts::native_action_labels, member(action, "action"), done)), std::nullopt};
  if (auto ref = trimmed_string(action, "ref")) out.detail = std::string(texts::element_detail_prefix) + *ref;
  return out;
}

ActivityLabel action_activity_label(const Value& arguments, bool done) {
  const Value* action = member(&arguments, "action");
  const std::string_view verb = pick(texts::wait_action_labels, member(action, "action"), done);
  std::optional<std::string> target;
  if (auto name = trimmed_string(action, "name")) target = bounded_target_label(*name);
  // A missing or blank name gives the verb followed by the untargeted suffix, without quotes.
  ActivityLabel out{target ? quoted_target(verb, *target) : std::string(verb) + std::string(texts::untargeted_suffix),
                    std::nullopt};
  out.detail = trimmed_string(member(&arguments, "wait_for"), "query");
  return out;
}

std::optional<std::string> bounded_target_label(std::string_view name) {
  const std::string joined = kit::text::one_line(name);
  if (joined.empty()) return std::nullopt;
  // The limit counts characters, not bytes. A name of 80 characters is kept whole; one of 81
  // becomes its first 80 plus an ellipsis.
  if (kit::text::char_count(joined) <= 80) return joined;
  return std::string(kit::text::prefix_chars(joined, 80)) + "\u2026";
}

// Every early return leaves the title as it was, so the caller must set a general title first.
void personalize_action_activity(ToolActivity& activity, std::string_view tool, std::string_view arguments, bool done,
                                 const std::optional<std::string>& label) {
  if (tool != "ilvo_action" || !label) return;
  const auto target = bounded_target_label(*label);
  if (!target) return;
  const Value args = arguments_value(arguments);
  activity.title =
      quoted_target(pick(texts::personal_action_labels, member(native_action(args), "action"), done), *target);
}

std::string completed_tool_activity(std::string_view tool, std::string_view arguments) {
  // A table row wins over the two computed labels below, so a row for either of those tools would
  // hide its action-specific title.
  for (const auto& row : texts::tool_labels)
    if (row.tool == tool) return std::string(row.completed);
  if (tool == "ilvo_action") return native_action_label(arguments_value(arguments), true).title;
  if (tool == "ilvo_wait_and_act") return action_activity_label(arguments_value(arguments), true).title;
  return std::string(texts::other_tool_completed);
}

ReceiptFields receipt_fields(const brask::harness::toolkit::ToolOutput& output) {
  namespace tk = brask::harness::toolkit;
  ReceiptFields out;
  bool full = false;
  auto append = [&](std::string_view piece) {
    if (full) return;
    // The separating newline counts towards the limit too.
    if (!out.text.empty()) out.text += '\n';
    out.text.append(piece);
    if (out.text.size() <= receipt_text_limit) return;
    // The text is longer than the limit here, so the byte at cut exists. If a three-byte character
    // starts at limit - 1, the byte at limit is a continuation byte and cut steps back once,
    // dropping the whole character.
    std::size_t cut = receipt_text_limit;  // back to the start of a character
    while (cut > 0 && (static_cast<unsigned char>(out.text[cut]) & 0xC0) == 0x80) --cut;
    out.text.resize(cut);
    // The suffix comes after the cut, so the final text can be longer than receipt_text_limit by
    // the length of the suffix.
    out.text += texts::truncated_suffix;
    out.incomplete = true;
    // Later text and JSON pieces are dropped from here on, while images are still collected.
    full = true;
  };
  for (const auto& block : output.blocks) {
    if (const auto* t = std::get_if<tk::TextBlock>(&block))
      append(t->text);
    else if (const auto* j = std::get_if<tk::JsonBlock>(&block))
      append(kit::json::to_text(j->value));
    else if (const auto* i = std::get_if<tk::ImageBlock>(&block))
      out.images.emplace_back(i->media_type.empty() ? "application/octet-stream" : i->media_type, i->data);
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) { return std::string(kit::text::prefix_chars(text, n)); }

// Keeps ASCII letters and digits in order and drops the rest, including the bytes of non-ASCII
// characters: "a-1 b" gives "a1b".
std::string collect_redacted_chars(std::string_view text) {
  std::string out;
  for (char c : text)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

}  // namespace ilvo::host
