/*
 * Builds one token row per question: cls, header, sep, the options each led by a mask id, sep,
 * state, sep. The state is encoded once by encode_state, and its ids can serve every question put
 * to encode. Header and options share head_max_len, where the options shrink first if the header
 * would get too little; the state then takes what is left of max_len. The places of the mask ids
 * are returned so that each option can be read at its marker.
 */
#include "tarnel/decision/melvar.h"

#include <algorithm>
#include <limits>

#include "tarnel/decision/layout.h"

namespace tarnel::decision::layout {

namespace {

constexpr std::size_t kSegmentIds = 48;  // ids of one option text, its marker not counted
constexpr std::int64_t kOptionReserve = 16;
constexpr std::size_t kMinSegment = 4;  // the marker and three ids
constexpr std::int64_t kMinHeader = 8;

// Clamped so that a huge limit does not turn negative. Signed values are needed because the
// options may exceed the budget, which makes the difference negative.
std::int64_t as_signed(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::string MelvarLayout::clean(std::string_view text) const {
  // The mask id marks an option, so its text must not reach the encoder from the question or the
  // state.
  return blank_out(replace_all(text, special_tokens.mask_text, " "), sanitize);
}

std::expected<TokenIds, Error> MelvarLayout::encode_state(const TokenEncoder& encoder,
                                                          std::string_view state_text) const {
  return encoder.encode(clean(state_text));
}

std::expected<MelvarRow, Error> MelvarLayout::encode(const TokenEncoder& encoder, std::span<const TokenId> state_ids,
                                                     const Question& question) const {
  const std::vector<std::string> options = question.render_options();
  const std::size_t n = options.size();

  std::string header_text(wire_word(question.type));
  header_text += " question: ";
  header_text += clean(question.instructions);
  auto header = encoder.encode(header_text);
  if (!header) return std::unexpected(std::move(header.error()));

  std::vector<TokenIds> segments;
  segments.reserve(n);
  std::int64_t total = 0;
  for (const auto& option : options) {
    auto ids = encoder.encode(" " + clean(option));
    if (!ids) return std::unexpected(std::move(ids.error()));
    TokenIds& segment = segments.emplace_back();
    segment.push_back(special_tokens.mask);
    segment.insert(segment.end(), ids->begin(), ids->begin() + std::min(ids->size(), kSegmentIds));
    total += static_cast<std::int64_t>(segment.size());
  }

  // Too little of the budget left for the header: every segment gets an
  // equal share of the budget less its reserve.
  const std::int64_t budget = as_signed(head_max_len);
  // With head_max_len 256 and ten segments of 49 ids, 256 - 490 is below 16, so each is cut to
  // (256 - 16) / 10 = 24 ids and the header gets 16.
  if (budget - total < kOptionReserve) {
    const std::uint64_t spare = head_max_len >= 16 ? head_max_len - 16 : 0;
    const std::size_t per =
        std::max<std::size_t>(static_cast<std::size_t>(spare / std::max<std::size_t>(n, 1)), kMinSegment);
    total = 0;
    for (auto& segment : segments) {
      if (segment.size() > per) segment.resize(per);
      total += static_cast<std::int64_t>(segment.size());
    }
  }
  // The floors win over the budget: 100 options keep 4 ids each, 400 in all, and the header still
  // keeps up to 8. The head may thus pass head_max_len, and max_len decides below.
  const std::size_t keep = std::min(static_cast<std::size_t>(std::max(budget - total, kMinHeader)), header->size());

  MelvarRow row;
  row.input_ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_len, 1u << 16)) + 1);
  row.input_ids.push_back(special_tokens.cls);
  row.input_ids.insert(row.input_ids.end(), header->begin(), header->begin() + keep);
  row.input_ids.push_back(special_tokens.sep);
  row.marker_pos.reserve(n);
  for (const auto& segment : segments) {
    row.marker_pos.push_back(row.input_ids.size());
    row.input_ids.insert(row.input_ids.end(), segment.begin(), segment.end());
  }
  row.input_ids.push_back(special_tokens.sep);

  // One place stays free for the closing sep.
  const std::uint64_t used = row.input_ids.size() + 1;
  // Compared before subtracting, as the values are unsigned. With 200 ids placed and max_len 512,
  // the state gets 311.
  const std::size_t room = max_len > used ? static_cast<std::size_t>(max_len - used) : 0;
  const std::size_t placed = std::min(state_ids.size(), room);
  row.input_ids.insert(row.input_ids.end(), state_ids.begin(), state_ids.begin() + placed);
  row.input_ids.push_back(special_tokens.sep);
  row.state_truncated = placed < state_ids.size();

  // Only a head longer than max_len makes the row too long.
  if (row.input_ids.size() > max_len) row.input_ids.resize(static_cast<std::size_t>(max_len));
  // An option whose marker was cut off cannot be scored, so losing even one fails the question.
  std::erase_if(row.marker_pos, [&](std::size_t p) { return p >= max_len; });
  if (row.marker_pos.size() < n) return std::unexpected(Error::too_many_options("", n, head_max_len));
  return row;
}

}  // namespace tarnel::decision::layout
