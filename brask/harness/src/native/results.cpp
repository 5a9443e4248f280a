// Tool calls and tool results in the native conversation: appending them in
// the dialect's shapes, recording where each lives, rewriting them in place
// and keeping the records right when compaction cuts the front away.
#include "brask/harness/native/session.h"

#include <algorithm>
#include <array>

#include "kit/json/writer.h"

namespace brask::harness::native {

namespace json = kit::json;

namespace {

constexpr std::array<std::string_view, 4> provider_media_types = {"image/jpeg", "image/png", "image/gif", "image/webp"};

// The media type must match exactly, so "image/PNG" is refused. An empty list passes.
bool images_supported(std::span<const ToolImage> images) {
  return std::ranges::all_of(images, [](const ToolImage& i) {
    return std::ranges::find(provider_media_types, i.media_type) != provider_media_types.end();
  });
}

// The output itself when it is a string, else its compact JSON text, with
// no character inside a string that a line reader ends a line at.
std::string result_text(const json::Value& output) {
  if (const auto* s = output.if_string()) return *s;
  return json::to_compact_line_safe(output);
}

std::string data_url(const ToolImage& image) {
  std::string url;
  // 5 and 8 are the lengths of "data:" and ";base64,". The image data is appended as it is, so it
  // must already be base64 text.
  url.reserve(5 + image.media_type.size() + 8 + image.data.size());
  url += "data:";
  url += image.media_type;
  url += ";base64,";
  url += image.data;
  return url;
}

// Names the tool and the call, because in the dialects that use it the images travel in a user
// message apart from the tool's own message.
std::string image_caption(const ToolCallResult& r) {
  return "Images returned by tool " + r.name + " (" + r.call_id + ")";
}

bool generated_call_id(std::string_view id) { return id.starts_with("brask-"); }

json::Value responses_item(const ToolCallResult& r) {
  json::Value output;
  // Without images the output is a plain string; with them it becomes a list whose first part is
  // the text.
  if (r.images.empty()) {
    output = result_text(r.output);
  } else {
    json::Array parts;
    parts.reserve(r.images.size() + 1);
    parts.push_back(json::Object{{"type", "input_text"}, {"text", result_text(r.output)}});
    for (const auto& i : r.images) parts.push_back(json::Object{{"type", "input_image"}, {"image_url", data_url(i)}});
    output = std::move(parts);
  }
  return json::Object{{"type", "function_call_output"}, {"call_id", r.call_id}, {"output", std::move(output)}};
}

// The text block is present even when there are no images. This is the one shape here that passes
// is_error on to the provider.
json::Value messages_block(const ToolCallResult& r) {
  json::Array content;
  content.reserve(r.images.size() + 1);
  content.push_back(json::Object{{"type", "text"}, {"text", result_text(r.output)}});
  for (const auto& i : r.images)
    content.push_back(
        json::Object{{"type", "image"},
                     {"source", json::Object{{"type", "base64"}, {"media_type", i.media_type}, {"data", i.data}}}});
  return json::Object{
      {"type", "tool_result"}, {"tool_use_id", r.call_id}, {"content", std::move(content)}, {"is_error", r.is_error}};
}

// Covers the output only; render() puts the images in parts of their own right after this one. An
// output of 42 is sent as {"output": 42}.
json::Value function_response_part(const ToolCallResult& r) {
  // Gemini takes only an object here; any other output goes under "output",
  // the key it reads as the function's output.
  json::Object response{{"name", r.name},
                        {"response", r.output.is_object() ? r.output : json::Object{{"output", r.output}}}};
  // Generated IDs are ours alone; the provider never saw them.
  if (!generated_call_id(r.call_id)) response.insert_or_assign("id", r.call_id);
  return json::Object{{"functionResponse", std::move(response)}};
}

json::Value chat_image_message(const ToolCallResult& r) {
  json::Array content;
  content.reserve(r.images.size() + 1);
  content.push_back(json::Object{{"type", "text"}, {"text", image_caption(r)}});
  for (const auto& i : r.images)
    content.push_back(json::Object{{"type", "image_url"}, {"image_url", json::Object{{"url", data_url(i)}}}});
  return json::Object{{"role", "user"}, {"content", std::move(content)}};
}

// Takes the bare base64 data in a separate list, where the Chat Completions form wraps each image
// in a data URL.
json::Value ollama_image_message(const ToolCallResult& r) {
  json::Array images;
  images.reserve(r.images.size());
  for (const auto& i : r.images) images.push_back(i.data);
  return json::Object{{"role", "user"}, {"content", image_caption(r)}, {"images", std::move(images)}};
}

// The items of one turn's results in the dialect's shapes, and one slot per
// result with indices counted from `m`, the conversation length before them.
void render(Dialect dialect, std::span<const ToolCallResult> results, std::size_t m, json::Array& items,
            std::vector<ResultSlot>& slots) {
  const std::size_t n = results.size();
  const auto slot_of = [](const ToolCallResult& r, std::size_t message_index) {
    return ResultSlot{.message_index = message_index,
                      .call_id = r.call_id,
                      .name = r.name,
                      .arguments = r.arguments,
                      .is_error = r.is_error};
  };
  switch (dialect) {
    case Dialect::responses:
      for (std::size_t i = 0; i < n; ++i) {
        items.push_back(responses_item(results[i]));
        // Each result is an item of its own here, so the slot needs no block index.
        slots.push_back(slot_of(results[i], m + i));
      }
      return;
    // All results share one user message, so their slots have the same message index and differ in
    // the block index.
    case Dialect::messages: {
      json::Array content;
      content.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        content.push_back(messages_block(results[i]));
        slots.push_back(slot_of(results[i], m));
        slots.back().block_index = i;
      }
      items.push_back(json::Object{{"role", "user"}, {"content", std::move(content)}});
      return;
    }
    // All results share one message, and each one's images follow it directly. If the first of two
    // results has two images, its response is part 0, its images are parts 1 and 2, and the second
    // response is part 3.
    case Dialect::gemini: {
      json::Array parts;
      for (const auto& r : results) {
        auto slot = slot_of(r, m);
        slot.block_index = parts.size();
        parts.push_back(function_response_part(r));
        for (const auto& i : r.images) {
          slot.image_part_indices.push_back(parts.size());
          parts.push_back(json::Object{{"inlineData", json::Object{{"mimeType", i.media_type}, {"data", i.data}}}});
        }
        slots.push_back(std::move(slot));
      }
      items.push_back(json::Object{{"role", "user"}, {"parts", std::move(parts)}});
      return;
    }
    case Dialect::ollama:
    case Dialect::chat_completions: {
      const bool ollama = dialect == Dialect::ollama;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& r = results[i];
        items.push_back(
            ollama ? json::Object{{"role", "tool"}, {"tool_name", r.name}, {"content", result_text(r.output)}}
                   : json::Object{{"role", "tool"}, {"tool_call_id", r.call_id}, {"content", result_text(r.output)}});
        slots.push_back(slot_of(r, m + i));
      }
      // Image messages come after all the tool messages, so that the answers to one turn's calls
      // stay together. With m = 10 and three results, of which the first and third have images,
      // the tool messages take 10 to 12 and the image messages 13 and 14.
      std::size_t with_images = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& r = results[i];
        if (r.images.empty()) continue;
        items.push_back(ollama ? ollama_image_message(r) : chat_image_message(r));
        // `slots` may already hold the slots of earlier turns, so this turn's are counted from the
        // end.
        slots[slots.size() - n + i].has_image_message = true;
        slots[slots.size() - n + i].image_message_index = m + n + with_images++;
      }
      return;
    }
  }
}

// Fills the place of an image message that has no replacement; removing the item instead would
// shift the indices recorded for later ones.
json::Value omitted_image_message() { return json::Object{{"role", "user"}, {"content", omitted_image_text}}; }

// The array under `key` of conversation item `index`; the slots guarantee it.
json::Array& item_array(json::Array& conversation, std::size_t index, std::string_view key) {
  return conversation[index].as_object()[key].as_array();
}

// Where a dialect keeps the blocks of an item that can carry tool calls.
std::string_view call_blocks_key(Dialect d) {
  switch (d) {
    case Dialect::messages:
      return "content";
    case Dialect::gemini:
      return "parts";
    // Responses also lands here, but its calls are whole items and append_assistant() handles them
    // before asking for a key.
    default:
      return "tool_calls";
  }
}

// Messages and Gemini mix calls with text and other blocks in one list, so each block has to be
// tested. A "tool_calls" list holds nothing but calls.
bool is_call_block(Dialect d, const json::Value& block) {
  switch (d) {
    case Dialect::responses:
      return false;
    case Dialect::messages: {
      const auto* type = block.find("type");
      return type && type->is_string() && type->as_string() == "tool_use";
    }
    case Dialect::gemini: {
      const auto* call = block.find("functionCall");
      return call && call->is_object();
    }
    case Dialect::ollama:
    case Dialect::chat_completions:
      return true;
  }
  return false;
}

// The slot at `place` when it records `call_id`. Slots are kept in the order
// of their items, so the place's first slot is found by bisection.
template <class Slot>
Slot* slot_at(std::vector<Slot>& slots, Place place, std::string_view call_id) {
  // Finds the first slot at or after place.first, from which the rank then counts. For a place
  // from 10 to 13 and slots at 10, 11 and 12, rank 2 gives the slot at 12.
  auto it = std::ranges::lower_bound(slots, place.first, {}, &Slot::message_index);
  if (static_cast<std::size_t>(slots.end() - it) <= place.rank) return nullptr;
  it += static_cast<std::ptrdiff_t>(place.rank);
  // place.last is exclusive; the test keeps a rank that is too large from reaching a later turn's
  // slot. The call ID must match as well, so an outdated place finds nothing.
  if (it->message_index >= place.last || it->call_id != call_id) return nullptr;
  return &*it;
}

}  // namespace

// Pairs the calls with the call blocks by order alone: the first block found gets the ID of
// calls[0], and so on. The calls must therefore be listed in the order of their blocks in `items`.
void Session::append_assistant(std::vector<json::Value> items, std::span<const ToolCall> calls) {
  std::size_t k = 0;
  // Taken before the items are appended, so m + i is the index item i will have in the
  // conversation.
  const std::size_t m = conversation_.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (dialect_ == Dialect::responses) {
      const auto* type = item.find("type");
      if (type && type->is_string() && type->as_string() == "function_call" && k < calls.size())
        call_slots_.push_back(CallSlot{.message_index = m + i, .call_id = calls[k++].id});
      continue;
    }
    const auto* blocks = item.find(call_blocks_key(dialect_));
    if (!blocks || !blocks->is_array()) continue;
    const auto& list = blocks->as_array();
    for (std::size_t j = 0; j < list.size() && k < calls.size(); ++j)
      if (is_call_block(dialect_, list[j]))
        call_slots_.push_back(CallSlot{.message_index = m + i, .block_index = j, .call_id = calls[k++].id});
  }
  // The items are moved only now, after the loop above has read them to find the calls.
  conversation_.reserve(conversation_.size() + items.size());
  for (auto& item : items) conversation_.push_back(std::move(item));
}

void Session::replace_call_arguments(Place place, std::string_view call_id, const json::Value& arguments) {
  const CallSlot* slot = slot_at(call_slots_, place, call_id);
  // A place that matches no recorded call is left alone without an error.
  if (!slot) return;
  auto& item = conversation_[slot->message_index].as_object();
  switch (dialect_) {
    case Dialect::responses:
      // Responses and Chat Completions carry arguments as JSON text, the other dialects as a JSON
      // value.
      item.insert_or_assign("arguments", json::to_compact(arguments));
      return;
    case Dialect::messages:
      item["content"].as_array()[*slot->block_index].as_object().insert_or_assign("input", arguments);
      return;
    case Dialect::gemini:
      item["parts"].as_array()[*slot->block_index].as_object()["functionCall"].as_object().insert_or_assign("args",
                                                                                                            arguments);
      return;
    case Dialect::ollama:
    case Dialect::chat_completions: {
      auto& function = item["tool_calls"].as_array()[*slot->block_index].as_object()["function"];
      // Any element of "tool_calls" was recorded as a call, whatever its contents, so "function"
      // may be absent or not an object.
      if (!function.is_object()) function = json::Object{};
      function.as_object().insert_or_assign(
          "arguments", dialect_ == Dialect::ollama ? arguments : json::Value(json::to_compact(arguments)));
      return;
    }
  }
}

std::expected<void, Error> Session::results(std::span<const ToolCallResult> results) {
  // Checked for all results first, because render() writes straight into result_slots_; failing
  // later would leave slots for items that were not appended.
  for (const auto& r : results)
    if (!images_supported(r.images)) return std::unexpected(Error::of(Error::Kind::unsupported_media_type));
  json::Array items;
  render(dialect_, results, conversation_.size(), items, result_slots_);
  conversation_.reserve(conversation_.size() + items.size());
  for (auto& item : items) conversation_.push_back(std::move(item));
  return {};
}

std::expected<void, Error> Session::check_replacement(const ResultReplacement& replacement) {
  if (!images_supported(replacement.images)) return std::unexpected(Error::of(Error::Kind::unsupported_media_type));
  return {};
}

// Renders the replacement as if it were a turn with one result, then moves the pieces over the old
// ones. The conversation keeps its length, so the recorded indices stay right.
std::expected<void, Error> Session::replace_result(Place place, std::string_view call_id,
                                                   const ResultReplacement& replacement) {
  const ResultSlot* slot = slot_at(result_slots_, place, call_id);
  // An unknown place is not an error, and its replacement is not checked.
  if (!slot) return {};
  if (auto ok = check_replacement(replacement); !ok) return ok;
  // A replacement brings only output and images; the name, the arguments and the error flag stay
  // those of the recorded call.
  const ToolCallResult result{.call_id = slot->call_id,
                              .name = slot->name,
                              .arguments = slot->arguments,
                              .images = replacement.images,
                              .output = replacement.output,
                              .is_error = slot->is_error};
  json::Array scratch;
  std::vector<ResultSlot> unused;
  render(dialect_, std::span(&result, 1), 0, scratch, unused);
  switch (dialect_) {
    case Dialect::messages:
      item_array(conversation_, slot->message_index, "content")[*slot->block_index] =
          std::move(item_array(scratch, 0, "content").front());
      break;
    case Dialect::gemini: {
      auto& parts = item_array(conversation_, slot->message_index, "parts");
      auto& fresh = item_array(scratch, 0, "parts");
      parts[*slot->block_index] = std::move(fresh[0]);
      // Goes through the old image places: with two old images and one new, the first is replaced
      // and the second becomes the omitted-image text. Images beyond the recorded places are not
      // written.
      for (std::size_t k = 1; k <= slot->image_part_indices.size(); ++k)
        parts[slot->image_part_indices[k - 1]] =
            k < fresh.size() ? std::move(fresh[k]) : json::Value(json::Object{{"text", omitted_image_text}});
      break;
    }
    case Dialect::responses:
    case Dialect::ollama:
    case Dialect::chat_completions:
      conversation_[slot->message_index] = std::move(scratch[0]);
      // The second scratch item exists only when the replacement has images. Responses has no
      // image messages, so it stops at the line above.
      if (slot->has_image_message)
        conversation_[slot->image_message_index] = scratch.size() > 1 ? std::move(scratch[1]) : omitted_image_message();
      break;
  }
  return {};
}

// Puts one summary message in place of the items from `keep` up to the boundary, and returns the
// summary's index.
std::size_t Session::compact_prefix(std::size_t boundary, std::string_view summary) {
  // Ollama and Chat Completions keep their system message in front.
  const std::size_t keep = (dialect_ == Dialect::ollama || dialect_ == Dialect::chat_completions) ? 1 : 0;
  // std::clamp needs its lower bound to be no greater than the upper, so in the two dialects that
  // keep a system message the conversation must not be empty.
  boundary = std::clamp(boundary, keep, conversation_.size());
  const auto first = conversation_.begin() + static_cast<std::ptrdiff_t>(keep);
  const auto last = conversation_.begin() + static_cast<std::ptrdiff_t>(boundary);
  // With nothing to cut the summary is inserted; otherwise it takes the first cut item's place and
  // the rest are erased.
  if (first == last) {
    conversation_.insert(first, user_text_message(summary));
  } else {
    *first = user_text_message(summary);
    conversation_.erase(first + 1, last);
  }
  // Every index at or past the boundary moves to just after the summary.
  const auto moved = [&](std::size_t index) { return index + keep + 1 - boundary; };
  // Slots of removed items must go before the shift, which is meaningless for them. With keep = 1
  // and a boundary of 6, a slot at 8 moves to 4, behind the system message, the summary and two
  // remaining items.
  std::erase_if(result_slots_, [&](const ResultSlot& s) { return s.message_index < boundary; });
  for (auto& s : result_slots_) {
    s.message_index = moved(s.message_index);
    // An image message lies after its own tool message, so it is past the boundary whenever its
    // slot is.
    if (s.has_image_message) s.image_message_index = moved(s.image_message_index);
  }
  std::erase_if(call_slots_, [&](const CallSlot& s) { return s.message_index < boundary; });
  // The shift is the same for all remaining slots, which keeps them in the order slot_at()
  // searches by.
  for (auto& s : call_slots_) s.message_index = moved(s.message_index);
  return keep;
}

}  // namespace brask::harness::native
