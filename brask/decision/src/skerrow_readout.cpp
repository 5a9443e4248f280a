// The Skerrow serving contract (pinned artifacts, prompt contract and
// decision vocabulary) and the turn of a raw readout into a typed answer.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "brask/decision/skerrow.h"
#include "kit/hash/sha256.h"
#include "kit/json/reader.h"

namespace brask::decision::local::skerrow {

namespace {

// Checks the installed artifacts and the serving file against compiled-in constants, then turns
// the last logit row of a readout into a typed answer. verify_contract covers the first part; for
// the second, final_slot_logits checks the reported shapes and picks one float per slot, and
// answer applies a softmax over those floats. Slots follow the token order while candidates follow
// the question's own order, and slot_order maps one to the other. Nothing is kept between calls,
// and a failed check returns an error instead of a partial result.
constexpr std::string_view contract_mismatch = "Skerrow serving contract does not match the pinned adapter.";

std::unexpected<DecisionError> file_error(std::string_view name, int error) {
  return fail(std::string(name) + ": " + std::strerror(error));
}

// A missing key arrives as a null pointer and counts as a mismatch, so the result of
// contract.find() can be passed straight in.
bool is_u64(const Value* value, std::uint64_t expected) {
  const auto* number = value ? value->if_number() : nullptr;
  return number && number->is_u64() && number->u64() == expected;
}

bool is_text(const Value* value, std::string_view expected) {
  const auto* text = value ? value->if_string() : nullptr;
  return text && *text == expected;
}

// Rebuilds the bits of an IEEE half as a float: the exponent bias goes from 15 to 127, hence the
// 112, and the mantissa gains 13 low zero bits. For example 0x3C00 has exponent 15, which becomes
// 127 and gives 1.0. Every half fits a float exactly, so nothing is rounded.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000U) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1fU;
  std::uint32_t mantissa = h & 0x3ffU;
  std::uint32_t bits = 0;
  if (exponent == 0x1f) {
    // Exponent 31 means infinity or NaN, and both stay non-finite here, so the isfinite test in
    // answer still rejects them.
    bits = sign | 0x7f800000U | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa != 0) {
    // Subnormal: normalise into the wider exponent range.
    exponent = 113;
    // Each shift moves the leading one towards bit 10 and costs one exponent step. For 0x0001, ten
    // shifts bring the exponent to 103, which is 2^-24. The mantissa is nonzero here, so the loop
    // ends.
    while ((mantissa & 0x400U) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3ffU) << 13);
  } else {
    bits = sign;
  }
  float out = 0;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// Does no bounds check of its own; final_slot_logits compares the row's byte count with its shape
// first. memcpy is used because the byte buffer need not be aligned for the element type.
float element_at(const ReadoutChunk& chunk, std::size_t column) {
  const std::byte* at = chunk.last_row.data() + column * element_size(chunk.element);
  switch (chunk.element) {
    case Element::f32: {
      float value = 0;
      std::memcpy(&value, at, sizeof value);
      return value;
    }
    case Element::f16: {
      std::uint16_t half = 0;
      std::memcpy(&half, at, sizeof half);
      return half_to_float(half);
    }
    case Element::bf16: {
      std::uint16_t upper = 0;
      std::memcpy(&upper, at, sizeof upper);
      // A bf16 is the upper half of a float, so 0x3F80 becomes 0x3F800000, which is 1.0.
      const std::uint32_t bits = static_cast<std::uint32_t>(upper) << 16;
      float value = 0;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
  }
  return 0;
}

}  // namespace

// Anything other than f32 counts as two bytes, so a wider element type must be added here as well
// as in element_at, or offsets and size checks go wrong.
std::size_t element_size(Element element) { return element == Element::f32 ? 4 : 2; }

DecisionResult<void> verify_contract(const Manifest& row, const std::filesystem::path& directory) {
  for (const auto& file : row.files) {
    const auto path = directory / file.file;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return file_error(file.file, errno);
    if (static_cast<std::uint64_t>(st.st_size) != file.size)
      return fail("Skerrow artifact has an invalid size: " + file.file);
    if (file.file.ends_with(".gguf")) continue;  // weights: size only, never hashed per decision
    auto digest = kit::hash::sha256_file(path);
    if (!digest) return fail(file.file + ": " + digest.error());
    if (kit::hash::hex(*digest) != file.sha256)
      return fail("Skerrow artifact failed its pinned checksum: " + file.file);
  }

  std::ifstream in(directory / serving_file, std::ios::binary);
  if (!in) return file_error(serving_file, errno);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return file_error(serving_file, errno);
  Value contract;
  kit::json::Error error;
  if (!kit::json::parse(text, contract, error)) return fail(error.to_string());

  // The thinking flag must be present, boolean and false. The pointer tests come first so that
  // as_bool is reached only on a real boolean.
  const Value* thinking = contract.find("decision_prompt_enable_thinking");
  if (!is_text(contract.find("schema_version"), prompt_contract) ||
      !is_text(contract.find("decision_token_assignment"), slot_assignment) ||
      !is_u64(contract.find("max_runtime_choices"), max_candidates) ||
      !is_u64(contract.find("null_token_index"), null_token_index) || !thinking || !thinking->if_bool() ||
      thinking->as_bool())
    return fail(std::string(contract_mismatch));

  const Value* tokens = contract.find("decision_tokens");
  const Value* ids = contract.find("decision_token_ids");
  const auto* token_list = tokens ? tokens->if_array() : nullptr;
  const auto* id_list = ids ? ids->if_array() : nullptr;
  // Both lengths are settled before the loop below, which indexes the two arrays by slot.
  if (!token_list || !id_list || token_list->size() != decision_token_count || id_list->size() != decision_token_count)
    return fail("Skerrow serving vocabulary is incomplete.");
  // The ids must run consecutively from first_decision_token_id, because final_slot_logits finds a
  // slot's logit by adding the slot number to that base.
  for (std::size_t slot = 0; slot < decision_token_count; ++slot)
    if (!is_text(&(*token_list)[slot], decision_token(slot)) ||
        !is_u64(&(*id_list)[slot], first_decision_token_id + slot))
      return fail("Skerrow serving token mapping differs at slot " + std::to_string(slot));
  return {};
}

// Totals the shapes of all chunks against the expected row count, but reads values only from the
// last chunk's last_row. The result is indexed by slot, not by candidate.
DecisionResult<std::vector<float>> final_slot_logits(std::span<const ReadoutChunk> chunks, std::uint64_t rows,
                                                     std::size_t n) {
  if (n < 2 || n > max_candidates) return fail("Skerrow raw readout needs 2 to 255 candidates.");
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t row_total = 0;
  std::uint64_t byte_total = 0;
  for (const auto& chunk : chunks) {
    if (chunk.shape.size() != 2)
      return fail("unexpected rank, expected: 2, got: " + std::to_string(chunk.shape.size()));
    const auto [chunk_rows, columns] = std::pair{chunk.shape[0], chunk.shape[1]};
    if (chunk_rows == 0 || columns != logit_row_width)
      return fail("Skerrow raw logits have an incomplete vocabulary or invalid shape.");
    // Compares with the room left instead of adding first, since unsigned addition wraps silently:
    // with row_total at max - 1, a chunk of 2 rows is refused.
    if (chunk_rows > max - row_total) return fail("Skerrow raw row count overflow.");
    row_total += chunk_rows;
    const std::uint64_t size = element_size(chunk.element);
    // The second product is evaluated only once the first is known to fit, so neither
    // multiplication can wrap.
    if (chunk_rows > max / columns || chunk_rows * columns > max / size) return fail("Skerrow tensor size overflow.");
    const std::uint64_t bytes = chunk_rows * columns * size;
    if (bytes > max - byte_total) return fail("Skerrow raw tensor size overflow.");
    byte_total += bytes;
  }
  if (byte_total > readout_byte_bound || row_total != rows)
    return fail("Skerrow raw tensor exceeds its bounded prompt contract.");
  // No chunks with rows equal to 0 passes the totals above, so this test must come before
  // chunks.back(), which is undefined on an empty span.
  if (chunks.empty()) return fail("Skerrow returned no raw logit rows.");

  const auto& last = chunks.back();
  if (last.last_row.size() != last.shape[1] * element_size(last.element))
    return fail("the last logit row holds " + std::to_string(last.last_row.size()) + " bytes, expected " +
                std::to_string(last.shape[1] * element_size(last.element)));
  std::vector<float> out(n);
  for (std::size_t slot = 0; slot < n; ++slot) out[slot] = element_at(last, first_decision_token_id + slot);
  return out;
}

// Once probabilities are moved through slot_order, everything is in candidate order. max_element
// needs at least one logit; final_slot_logits refuses fewer than two candidates before run gets
// here.
DecisionResult<Answer> answer(const CompiledQuestion& question, std::span<const float> slot_logits) {
  const std::size_t n = question.candidates.size();
  const bool order_fits =
      question.slot_order.size() == n && std::ranges::all_of(question.slot_order, [n](std::size_t i) { return i < n; });
  if (slot_logits.size() != n || !order_fits ||
      !std::ranges::all_of(slot_logits, [](float v) { return std::isfinite(v); }))
    return fail("Skerrow returned invalid decision slot logits.");

  // Subtracting the largest logit keeps exp finite for any finite logits.
  const float top = *std::ranges::max_element(slot_logits);
  std::vector<float> e(n);
  float sum = 0;
  for (std::size_t slot = 0; slot < n; ++slot) {
    // The largest term is exp(0) = 1, so sum is at least 1. Logits 2, 1 and 0 give about 1, 0.368
    // and 0.135, and so 0.665, 0.245 and 0.090.
    e[slot] = std::exp(slot_logits[slot] - top);
    sum += e[slot];
  }
  std::vector<double> p(n, 0.0);
  // With slot_order {2, 0, 1}, the probability of slot 0 lands in p[2].
  for (std::size_t slot = 0; slot < n; ++slot) p[question.slot_order[slot]] = static_cast<double>(e[slot] / sum);
  double total = 0;
  for (const double value : p) total += value;
  if (!std::isfinite(total) || !(total > 0)) return fail("Skerrow returned an invalid probability distribution.");
  // The float divisions can leave the total slightly off 1; dividing again in double corrects
  // that.
  for (double& value : p) value /= total;
  std::size_t best = 0;
  // The strict comparison gives a tie to the lower candidate index.
  for (std::size_t i = 1; i < n; ++i)
    if (p[i] > p[best]) best = i;

  if (std::holds_alternative<NoulQuestion>(question.question)) return NoulAnswer{p[0]};
  if (std::holds_alternative<ChoiceQuestion>(question.question)) {
    ChoiceAnswer out{question.candidates[best].key, {}, p[best]};
    for (std::size_t i = 0; i < n; ++i) out.probabilities[question.candidates[i].key] = p[i];
    return out;
  }
  // std::get throws if the variant holds another alternative, so a new question type needs its own
  // branch above this line.
  const auto& levels = std::get<ScoreQuestion>(question.question).criteria;
  ScoreAnswer out;
  for (std::size_t j = 0; j < n; ++j) {
    // The score is the probability-weighted mean of the level index: 0.2, 0.5 and 0.3 give 0 + 0.5
    // + 0.6 = 1.1.
    out.score += static_cast<double>(j) * p[j];
    out.legend[level_key(j)] = j < levels.size() ? levels[j] : Value();
    out.probabilities[level_key(j)] = p[j];
  }
  out.confidence = p[best];
  return out;
}

}  // namespace brask::decision::local::skerrow
