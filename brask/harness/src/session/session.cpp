/*
 * Keeps two records of one conversation in step: the neutral message list, and the form a model
 * reads, held by either a native session or a local one. Appends check their input, change the
 * model form, then push the neutral message and, for a native session, a boundary. boundaries_ has
 * one more entry than there are messages, so message i owns the native items from boundaries_[i]
 * up to boundaries_[i + 1]. Rewrites and compaction depend on that mapping.
 */
#include "brask/harness/session.h"

#include <algorithm>

#include "kit/json/reader.h"
#include "kit/json/writer.h"
#include "kit/text/unicode.h"

namespace brask::harness {
namespace {

// A changed tool result or call found in a copy, with its place: the
// neutral message and its rank among that message's results (or calls).
struct ResultChange {
  std::size_t message = 0;
  std::size_t rank = 0;
  // Points into the caller's copy, so it must not outlive the call that was given that copy.
  const ToolResultPart* part = nullptr;
  // Left empty by collect_changes and filled once replacement_of has accepted the part.
  native::ResultReplacement replacement;
};
struct ArgumentChange {
  std::size_t message = 0;
  std::size_t rank = 0;
  const ToolCallPart* part = nullptr;
};

// The value and images a rewritten tool-result part stands for: its texts
// (JSON items as compact text) joined by line feeds, read as JSON when they
// parse; its images, which must be base64 with a media type.
std::expected<native::ResultReplacement, Error> replacement_of(const ToolResultPart& part) {
  native::ResultReplacement r;
  std::string joined;
  bool first = true;
  for (const auto& item : part.content) {
    if (const auto* image = std::get_if<ImageItem>(&item)) {
      if (image->form != ImageItem::Form::base64) return std::unexpected(Error::of(Error::Kind::host_image_not_base64));
      if (!image->media_type) return std::unexpected(Error::of(Error::Kind::missing_media_type));
      r.images.push_back(native::ToolImage{.media_type = *image->media_type, .data = image->data});
      continue;
    }
    // Images have been skipped by now, so line feeds go only between texts: "a", an image, then
    // "b" gives "a", a line feed, "b".
    if (!first) joined += '\n';
    first = false;
    if (const auto* text = std::get_if<TextItem>(&item))
      joined += text->text;
    else
      kit::json::append_compact(joined, std::get<JsonItem>(item).value);
  }
  // A text that happens to be JSON changes its type: "42" becomes the number 42, while "done" does
  // not parse and stays a string.
  kit::json::Value parsed;
  kit::json::Error error;
  if (kit::json::parse(joined, parsed, error))
    r.output = std::move(parsed);
  else
    r.output = kit::json::Value(std::move(joined));
  return r;
}

// Arguments are not compared here, because collect_changes records a difference there as a change
// rather than a mismatch.
bool same_identity(const ToolCallPart& a, const ToolCallPart& b) {
  return a.call_id == b.call_id && a.provider_call_id == b.provider_call_id && a.name == b.name;
}
bool same_identity(const ToolResultPart& a, const ToolResultPart& b) {
  return a.call_id == b.call_id && a.provider_call_id == b.provider_call_id && a.name == b.name;
}

// Compares stored message `index` with its rewritten copy and collects what
// may differ; false when anything else differs.
bool collect_changes(std::size_t index, const Message& stored, const Message& given, std::vector<ResultChange>& results,
                     std::vector<ArgumentChange>& arguments) {
  // Equal part counts let the loop pair parts by position without running past the end of the
  // rewritten message.
  if (stored.role != given.role || stored.id != given.id || stored.parts.size() != given.parts.size()) return false;
  // Calls and results are ranked separately, and unchanged ones count too: in a message of text,
  // call A, call B, a change to B gets rank 1, although B is part 2.
  std::size_t call_rank = 0, result_rank = 0;
  for (std::size_t j = 0; j < stored.parts.size(); ++j) {
    const Part& s = stored.parts[j];
    const Part& g = given.parts[j];
    // Equal alternatives keep the std::get calls below from throwing.
    if (s.index() != g.index()) return false;
    if (const auto* sc = std::get_if<ToolCallPart>(&s)) {
      const auto& gc = std::get<ToolCallPart>(g);
      if (!same_identity(*sc, gc)) return false;
      if (sc->arguments != gc.arguments) arguments.push_back({index, call_rank, &gc});
      ++call_rank;
    } else if (const auto* sr = std::get_if<ToolResultPart>(&s)) {
      const auto& gr = std::get<ToolResultPart>(g);
      if (!same_identity(*sr, gr)) return false;
      if (sr->content != gr.content) results.push_back({index, result_rank, &gr, {}});
      ++result_rank;
    } else if (s != g) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Takes over a native session together with its neutral history. If both lists are empty, whatever
// the native conversation already holds is placed before the first neutral message: 5 items give
// boundaries {5}. Otherwise the boundaries must be sorted, end at the native length and number one
// more than the messages, as {0, 2, 5} does for two messages and 5 items.
std::expected<Session, Error> Session::with_native(native::Session native, SessionOrigin origin, Conversation prior,
                                                   std::vector<std::size_t> boundaries) {
  const std::size_t length = native.conversation().size();
  if (boundaries.empty() && prior.empty()) boundaries.push_back(length);
  if (boundaries.size() != prior.size() + 1 || boundaries.back() != length || !std::ranges::is_sorted(boundaries))
    return std::unexpected(Error::of(Error::Kind::invalid_boundaries));
  Session s(std::move(origin), std::move(prior));
  s.native_.emplace(std::move(native));
  s.boundaries_ = std::move(boundaries);
  return s;
}

// Sets no boundaries, since a local session is addressed by message index and rank instead of item
// ranges.
Session Session::with_local(std::unique_ptr<LocalSession> local, SessionOrigin origin, Conversation prior) {
  Session s(std::move(origin), std::move(prior));
  s.local_ = std::move(local);
  return s;
}

// Must run after the native session has taken a new message, because the size at that moment is
// recorded as the message's end. It does nothing for a local session.
void Session::push_boundary() {
  if (native_) boundaries_.push_back(native_->conversation().size());
}

void Session::configure(std::string_view instructions) {
  // Kept as well as passed on, because compact_conversation configures a local session again from
  // this copy.
  instructions_ = instructions;
  const OutputLimit limit = origin_.output_limit;
  if (local_) {
    local_->configure(instructions, limit.limit());
    return;
  }
  native_->set_instructions(instructions);
  switch (limit.mode) {
    case OutputLimit::Mode::tokens:
      native_->set_output_limit(limit.tokens);
      break;
    case OutputLimit::Mode::none:
      native_->set_output_limit(std::nullopt);
      break;
    // Leaves the native session's present limit in place, whereas mode none clears it.
    case OutputLimit::Mode::keep_default:
      break;
  }
}

std::expected<void, Error> Session::append_user(std::string_view prompt) {
  // Trimming serves this test alone; the prompt is recorded as given, with its surrounding spaces.
  if (kit::text::trim(prompt).empty()) return std::unexpected(Error::of(Error::Kind::empty_prompt));
  if (local_)
    local_->append_user(prompt);
  else
    native_->append_user(prompt);
  conversation_.push_back(text_message(Role::user, std::string(prompt)));
  push_boundary();
  return {};
}

std::expected<void, Error> Session::results(std::span<const native::ToolCallResult> results) {
  // The neutral parts are built before the model form changes, so a result
  // the neutral form refuses leaves no orphan in the model form.
  auto message = std::make_shared<Message>();
  message->role = Role::user;
  message->parts.reserve(results.size());
  for (const auto& r : results) {
    auto part = neutral_result_part(r);
    if (!part) return std::unexpected(part.error());
    message->parts.emplace_back(std::move(*part));
  }
  if (local_) {
    // neutral_result_part accepts images but a local session may not get them, so they are refused
    // here, before local_->results can change anything.
    for (const auto& r : results)
      if (!r.images.empty()) return std::unexpected(Error::of(Error::Kind::local_images));
    if (auto done = local_->results(results); !done) return done;
  } else if (auto done = native_->results(results); !done) {
    return std::unexpected(Error::native(done.error()));
  }
  // Reached only when the model form took the results, so both records grow together.
  conversation_.push_back(std::move(message));
  push_boundary();
  return {};
}

// Records a model's turn in both forms. The calls are edited in place: one without an ID gets a
// new one, which the model form, the neutral part and the caller's own list then share.
std::expected<void, Error> Session::append_assistant_turn(std::string_view text, std::span<native::ToolCall> calls,
                                                          std::vector<kit::json::Value> native_items) {
  auto message = std::make_shared<Message>();
  message->role = Role::assistant;
  message->parts.reserve(calls.size() + 1);
  if (!text.empty()) message->parts.emplace_back(TextPart{std::string(text)});
  // All arguments are parsed before an ID is filled in or a record changes, so one bad call leaves
  // the session and the caller's calls as they were.
  std::vector<kit::json::Value> arguments(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name.empty()) return std::unexpected(Error::of(Error::Kind::empty_tool_name));
    kit::json::Error error;
    if (!kit::json::parse(calls[i].arguments, arguments[i], error))
      return std::unexpected(Error::invalid_tool_arguments(error.to_string()));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto& call = calls[i];
    if (call.id.empty()) call.id = new_local_call_id();
    message->parts.emplace_back(ToolCallPart{
        .call_id = call.id, .provider_call_id = std::nullopt, .name = call.name, .arguments = std::move(arguments[i])});
  }
  // native_items matter only to a native session; a local one records the text and the calls.
  if (local_)
    local_->record_turn(text, calls);
  else
    native_->append_assistant(std::move(native_items), calls);
  conversation_.push_back(std::move(message));
  push_boundary();
  return {};
}

// Takes over changed tool results and call arguments from a rewritten copy of the conversation.
// The copy may be shorter: with 5 messages stored and 3 given, the last two stay as they are. It
// runs in passes that collect differences, build and check the replacements, write them to the
// model form, and finally swap the neutral messages, so a refusal leaves both records untouched.
std::expected<void, Error> Session::replace_tool_results(const Conversation& copy) {
  if (copy.size() > conversation_.size()) return std::unexpected(Error::of(Error::Kind::rewrite_mismatch));
  std::vector<ResultChange> results;
  std::vector<ArgumentChange> arguments;
  std::vector<std::size_t> changed_messages;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    if (copy[i] == conversation_[i]) continue;  // shared, so unchanged
    if (!copy[i]) return std::unexpected(Error::of(Error::Kind::rewrite_mismatch));
    // A count that grows during the comparison marks the message as changed; an equal message
    // behind a different pointer adds nothing and is not taken over.
    const std::size_t before = results.size() + arguments.size();
    if (!collect_changes(i, *conversation_[i], *copy[i], results, arguments))
      return std::unexpected(Error::of(Error::Kind::rewrite_mismatch));
    if (results.size() + arguments.size() != before) changed_messages.push_back(i);
  }

  // Every change is checked before anything is written.
  for (auto& r : results) {
    auto replacement = replacement_of(*r.part);
    if (!replacement) return std::unexpected(replacement.error());
    if (local_) {
      if (!replacement->images.empty()) return std::unexpected(Error::of(Error::Kind::local_images));
    } else if (auto ok = native::Session::check_replacement(*replacement); !ok) {
      return std::unexpected(Error::native(ok.error()));
    }
    r.replacement = std::move(*replacement);
  }

  // Each change goes to the place of its own message: a result is named by
  // where it lives, since a provider may give the same call ID in every turn.
  const auto place = [&](std::size_t message, std::size_t rank) {
    // With boundaries {0, 2, 5}, message 1 gives first 2 and last 5, so the search for the ranked
    // item stays inside that message.
    return native::Place{.first = boundaries_[message], .last = boundaries_[message + 1], .rank = rank};
  };
  for (const auto& r : results) {
    if (local_) {
      local_->replace_result(r.message, r.rank, r.part->call_id, r.replacement.output);
    } else {
      // Checked above with the same rule, so this cannot fail.
      (void)native_->replace_result(place(r.message, r.rank), r.part->call_id, r.replacement);
    }
  }
  for (const auto& a : arguments) {
    if (local_)
      local_->replace_call_arguments(a.message, a.rank, a.part->call_id, kit::json::to_compact(a.part->arguments));
    else
      native_->replace_call_arguments(place(a.message, a.rank), a.part->call_id, a.part->arguments);
  }
  // Shares the copy's message objects instead of cloning them, so a later rewrite from the same
  // copy finds equal pointers and skips these messages.
  for (std::size_t i : changed_messages) conversation_[i] = copy[i];
  return {};
}

// Folds the oldest messages into one summary message. It returns false with nothing changed when
// compaction is off or there is no plan, and true after folding. The model form is folded first,
// so a local session that fails leaves the neutral list as it was.
std::expected<bool, Error> Session::compact_conversation() {
  if (!origin_.compaction) return false;
  // A copy, so lowering the threshold for a local model does not alter the configured value.
  compaction::Compaction settings = *origin_.compaction;
  // A local model's context is fixed and often smaller than the configured
  // threshold: fold before the prompt outgrows it.
  if (local_)
    if (const auto ceiling = local_->compaction_ceiling()) settings.threshold = std::min(settings.threshold, *ceiling);
  auto plan = compaction::plan_compaction(settings, conversation_);
  if (!plan) return false;
  // Messages before the cut are folded into the summary; the message at the cut is the first one
  // kept.
  const std::size_t cut = plan->cut;
  if (local_) {
    if (auto done = local_->compact(cut, plan->summary); !done) return std::unexpected(done.error());
  } else {
    // d is where the first kept message begins in the native conversation, and e becomes the start
    // of the summary. The summary takes one item, so a kept boundary b moves to b - d + e + 1.
    // With boundaries {0, 2, 5, 7} and cut 2, d is 5; if e is 0, the result is {0, 1, 3}: the
    // summary, then one kept message of two items.
    const std::size_t d = boundaries_[cut];
    const std::size_t e = native_->compact_prefix(d, plan->summary);
    std::vector<std::size_t> shifted;
    shifted.reserve(boundaries_.size() - cut + 1);
    shifted.push_back(e);
    // The boundaries are sorted and the loop starts at d itself, so the unsigned subtraction
    // cannot wrap.
    for (std::size_t k = cut; k < boundaries_.size(); ++k) shifted.push_back(boundaries_[k] - d + e + 1);
    boundaries_ = std::move(shifted);
  }
  Conversation folded;
  folded.reserve(conversation_.size() - cut + 1);
  // The summary may be moved away only now, after the model form has used it. This one message
  // matches the one boundary step added for it above.
  folded.push_back(text_message(Role::user, std::move(plan->summary)));
  folded.insert(folded.end(), std::make_move_iterator(conversation_.begin() + static_cast<std::ptrdiff_t>(cut)),
                std::make_move_iterator(conversation_.end()));
  conversation_ = std::move(folded);
  if (local_) local_->configure(instructions_, origin_.output_limit.limit());
  return true;
}

}  // namespace brask::harness
