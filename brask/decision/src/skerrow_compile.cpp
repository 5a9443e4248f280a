// Skerrow prompts. The model was trained on these exact bytes: the prompt
// text, the canonical JSON inside it and the seeded slot order must not
// change, or the model reads a layout it has never seen.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>

#include "brask/decision/skerrow.h"
#include "kit/hash/sha256.h"
#include "kit/json/reader.h"
#include "kit/text/unicode.h"
#include "tarnel/decision/pyjson.h"

namespace brask::decision::local::skerrow {

namespace {

using kit::json::Array;
using kit::json::Object;
using tarnel::decision::pyjson::dumps_canonical;

constexpr std::string_view kind_message = "Skerrow instructions and criteria must be strings, objects, or arrays.";
constexpr std::string_view noul_message = "Skerrow Noul criteria must contain exactly true and false.";
constexpr std::string_view finite_message = "Skerrow JSON descriptions require finite numbers.";
constexpr std::string_view range_message = "Skerrow JSON description integers must fit the supported 64-bit range.";

// A string is used as it stands, without quotes, and an array or object as its canonical JSON.
// Null, numbers and booleans are refused.
DecisionResult<std::string> criteria_text(const Value& value) {
  if (const auto* text = value.if_string()) return *text;
  if (value.is_array() || value.is_object()) return dumps_canonical(value);
  return fail(std::string(kind_message));
}

// Python's random module: MT19937 seeded by init_by_array.
class Mt19937 {
 public:
  // The standard library's engine cannot stand in here: it offers a one-word seed or a seed_seq,
  // and both fill the state differently from init_by_array. The key must not be empty, since
  // key[j] is read in the first round.
  explicit Mt19937(std::span<const std::uint32_t> key) {
    init_genrand(19650218U);
    std::size_t i = 1;
    std::size_t j = 0;
    // Runs at least once over the whole state and longer if the key is longer; a shorter key is
    // reused from its start.
    for (std::size_t k = std::max(n, key.size()); k > 0; --k) {
      mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525U)) + key[j] + static_cast<std::uint32_t>(j);
      if (++i >= n) {
        mt_[0] = mt_[n - 1];
        i = 1;
      }
      if (++j >= key.size()) j = 0;
    }
    for (std::size_t k = n - 1; k > 0; --k) {
      mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941U)) - static_cast<std::uint32_t>(i);
      if (++i >= n) {
        mt_[0] = mt_[n - 1];
        i = 1;
      }
    }
    // Sets the top bit so that the state cannot be all zeros, from which the generator would give
    // nothing but zeros.
    mt_[0] = 0x80000000U;
  }

  std::uint32_t next() {
    // Seeding leaves index_ at n, so the first draw also renews the state before reading it.
    if (index_ >= n) twist();
    std::uint32_t y = mt_[index_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= y >> 18;
    return y;
  }

 private:
  static constexpr std::size_t n = 624;
  static constexpr std::size_t m = 397;

  void init_genrand(std::uint32_t s) {
    mt_[0] = s;
    for (std::size_t i = 1; i < n; ++i)
      mt_[i] = 1812433253U * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    index_ = n;
  }

  void twist() {
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint32_t y = (mt_[k] & 0x80000000U) | (mt_[(k + 1) % n] & 0x7fffffffU);
      // Updates in place, so later words build on ones already renewed: at k = 227 the index (227
      // + 397) % 624 is 0. Working from a copy of the old state would give another sequence.
      mt_[k] = mt_[(k + m) % n] ^ (y >> 1) ^ ((y & 1U) ? 0x9908b0dfU : 0U);
    }
    index_ = 0;
  }

  std::array<std::uint32_t, n> mt_{};
  std::size_t index_ = n;
};

// The bare tokens of a JSON-looking description: words pass, numbers must be
// finite and integers must fit 64 bits, so the model never reads a value
// that the trained reader would have refused.
DecisionResult<void> check_token(std::string_view token) {
  if (token.empty()) return {};
  if (token == "NaN" || token == "Infinity" || token == "-Infinity") return fail(std::string(finite_message));
  const char first = token.front();
  if (first != '-' && (first < '0' || first > '9')) return {};
  const char* begin = token.data();
  const char* end = begin + token.size();
  if (token.find_first_of(".eE") != std::string_view::npos) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // A token such as 1.5x starts like a number but is not read to its end, so it passes as a
    // word.
    if (ptr != end) return {};  // not a number: a word
    if (ec == std::errc::result_out_of_range) {
      // Out of range is overflow or underflow; only overflow is infinite.
      const std::string copy(token);
      // 1e999 comes back infinite and is refused, while 1e-999 underflows and passes.
      if (std::isinf(std::strtod(copy.c_str(), nullptr))) return fail(std::string(finite_message));
    }
    return {};
  }
  bool read = false;
  // A negative token must fit the signed 64-bit range and any other the unsigned one, so
  // 18446744073709551615 passes and one more does not.
  if (first == '-') {
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    read = ec == std::errc{} && ptr == end;
  } else {
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    read = ec == std::errc{} && ptr == end;
  }
  if (read) return {};
  // The token did not read as an integer. Made only of digits and minus signs, it is reported as
  // out of range; 12abc has letters and passes as a word.
  if (std::ranges::all_of(token, [](char c) { return c == '-' || (c >= '0' && c <= '9'); }))
    return fail(std::string(range_message));
  return {};
}

// Cuts the text at brackets, commas, colons and white space and gives the pieces between them to
// check_token. Quoted strings are skipped, so digits inside them are not tested. It does not need
// valid JSON, and it runs before the parse so that a bad number is reported and not passed over.
DecisionResult<void> description_numbers_check(std::string_view text) {
  std::size_t start = 0;
  std::size_t i = 0;
  auto finish = [&](std::size_t at) -> DecisionResult<void> { return check_token(text.substr(start, at - start)); };
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case ' ':
      case ',':
      case ':':
      case '[':
      case ']':
      case '{':
      case '}':
        if (auto ok = finish(i); !ok) return ok;
        start = ++i;
        break;
      case '"': {
        if (auto ok = finish(i); !ok) return ok;
        ++i;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        // The escape step of 2 can carry i past the end when a string is cut off after a
        // backslash. The cap keeps start within the text, as substr would throw beyond it.
        start = i = std::min(i + 1, text.size());
        break;
      }
      default:
        ++i;
    }
  }
  return finish(text.size());
}

// Text that does not parse, or is not an object, is no error: the caller then uses the single "d"
// column.
std::optional<Object> description_object(std::string_view description) {
  Value parsed;
  kit::json::Error error;
  if (!kit::json::parse(description, parsed, error)) return std::nullopt;
  if (auto* object = parsed.if_object()) return std::move(*object);
  return std::nullopt;
}

// The canonical texts every question of a request shares: written once, not
// once per question (a state near 2 MB would otherwise be written 128 times).
struct Shared {
  std::string request_text;  // canonical request JSON
  std::string state_text;    // canonical state JSON
};

// Derives the shuffle seed from the question ID and the whole request, so a change anywhere in the
// request may reorder the candidates of all its questions. The text hashed for ID q1 is
// {"question_name":"q1","request":...}, with the request fed in as a separate piece to avoid
// copying it.
std::uint64_t seed_from(const std::string& request_text, std::string_view id) {
  // Canonical {"question_name": id, "request": request}: the keys sort in
  // this order, so the text is assembled around the shared request text.
  std::string head = "{\"question_name\":";
  tarnel::decision::pyjson::write_str(head, id, false);
  head += ",\"request\":";
  kit::hash::Sha256 inner;
  inner.update(head).update(request_text).update("}");
  const auto h = kit::hash::hex(inner.finish());
  const auto outer = kit::hash::sha256("0:" + h + ":candidate-order");
  std::uint64_t seed = 0;
  // The first eight bytes of the second digest, most significant first: bytes 01 02 and so on give
  // 0x0102 and so on.
  for (std::size_t i = 0; i < 8; ++i) seed = (seed << 8) | outer[i];
  return seed;
}

// Works in four steps: lists the candidates in request order, draws their slot order, writes them
// as table rows and wraps the table in the chat prompt. It also records where the prompt's own
// control tokens lie. Any failure gives up the whole question.
DecisionResult<CompiledQuestion> compile_one(const Shared& shared, const std::string& id, const Question& question) {
  std::string instructions;
  std::string type_word;
  std::vector<Candidate> candidates;
  auto take_instructions = [&](const Value& value) -> DecisionResult<void> {
    auto text = criteria_text(value);
    if (!text) return std::unexpected(std::move(text.error()));
    instructions = std::move(*text);
    return {};
  };

  if (const auto* choice = std::get_if<ChoiceQuestion>(&question)) {
    type_word = "choice";
    if (auto ok = take_instructions(choice->instructions); !ok) return std::unexpected(ok.error());
    for (const auto& [key, value] : choice->criteria) {
      std::string description;
      if (!value.is_null()) {
        auto text = criteria_text(value);
        if (!text) return std::unexpected(std::move(text.error()));
        description = std::move(*text);
      }
      // The option's key serves as its label as well, and a null description becomes an empty
      // string.
      candidates.push_back({key, key, std::move(description)});
    }
  } else if (const auto* score = std::get_if<ScoreQuestion>(&question)) {
    type_word = "score";
    if (auto ok = take_instructions(score->instructions); !ok) return std::unexpected(ok.error());
    for (std::size_t level = 0; level < score->criteria.size(); ++level) {
      auto label = criteria_text(score->criteria[level]);
      if (!label) return std::unexpected(std::move(label.error()));
      // The level's text becomes the label and the description stays empty, so score questions end
      // up with a "d" column of empty strings.
      candidates.push_back({std::to_string(level), std::move(*label), {}});
    }
  } else {
    const auto& noul = std::get<NoulQuestion>(question);
    type_word = "noul";
    if (!noul.criteria || noul.criteria->is_null()) {
      candidates = {{"true", "true", "yes"}, {"false", "false", "no"}};
    } else {
      const auto* object = noul.criteria->if_object();
      const Value* yes = object ? object->find("true") : nullptr;
      const Value* no = object ? object->find("false") : nullptr;
      // Exactly two members, both found by name, leaves no room for a third key.
      if (!object || object->size() != 2 || !yes || !no) return fail(std::string(noul_message));
      auto yes_text = criteria_text(*yes);
      if (!yes_text) return std::unexpected(std::move(yes_text.error()));
      auto no_text = criteria_text(*no);
      if (!no_text) return std::unexpected(std::move(no_text.error()));
      candidates = {{"true", "true", std::move(*yes_text)}, {"false", "false", std::move(*no_text)}};
    }
    if (auto ok = take_instructions(noul.instructions); !ok) return std::unexpected(ok.error());
  }

  const std::size_t n = candidates.size();
  if (n < 2 || n > max_candidates) return fail("Skerrow supports 2 to 255 candidates.");
  // order[slot] is the index of the candidate shown in that slot. With order {2, 0, 1} the first
  // row shows candidate 2. Objects and rows below are indexed by slot, the candidates by their
  // request position.
  auto order = slot_order(seed_from(shared.request_text, id), n);

  // Structured descriptions: columns named by a common key set, else "d".
  std::vector<std::optional<Object>> objects(n);
  for (std::size_t slot = 0; slot < n; ++slot) {
    const auto& description = candidates[order[slot]].description;
    // A description that does not open like an object skips the number check too and leaves its
    // slot without an object, which rules out named columns for the whole question.
    if (!kit::text::trim_start(description).starts_with('{')) continue;
    if (auto ok = description_numbers_check(description); !ok) return std::unexpected(ok.error());
    objects[slot] = description_object(description);
  }
  std::optional<std::vector<std::string>> common;
  if (std::ranges::all_of(objects, [](const auto& o) { return o.has_value(); })) {
    const auto keys_of = [](const Object& o) {
      std::vector<std::string> keys;
      for (const auto& member : o) keys.push_back(member.first);
      // Sorted so that the key order within a description does not matter: {"b":1,"a":2} and
      // {"a":3,"b":4} share the columns a and b.
      std::ranges::sort(keys);
      return keys;
    };
    auto first = keys_of(*objects[0]);
    // If all the objects are empty, the common set is present but empty, and the rows end after
    // their first three cells.
    if (std::ranges::all_of(objects, [&](const auto& o) { return keys_of(*o) == first; })) common = std::move(first);
  }

  Array fields{"t", "o", "n"};
  if (common)
    for (const auto& key : *common) fields.emplace_back(key);
  else
    fields.emplace_back("d");
  Array rows;
  rows.reserve(n);
  for (std::size_t slot = 0; slot < n; ++slot) {
    const auto& candidate = candidates[order[slot]];
    Array row{decision_token(slot), Value(static_cast<std::uint64_t>(order[slot])), candidate.label};
    // The lookup cannot miss, because common is set only when each slot's object has exactly these
    // keys.
    if (common)
      for (const auto& key : *common) row.push_back(*objects[slot]->find(key));
    else
      row.emplace_back(candidate.description);
    rows.emplace_back(std::move(row));
  }
  const Value question_object(Object{{"instructions", Value(std::move(instructions))},
                                     {"type", Value(type_word)},
                                     {"criteria_fields", Value(std::move(fields))},
                                     {"criteria", Value(std::move(rows))}});

  // Canonical {"question", "schema", "state"}: keys already in sorted order.
  std::string prompt;
  // Byte ranges, end exclusive, of the control tokens written by this code, in ascending order.
  // They tell these tokens apart from caller text that happens to spell the same thing.
  std::vector<Span> own;
  // Records the range before appending, while prompt.size() is still the token's start.
  const auto marker = [&](std::string_view token) {
    own.emplace_back(prompt.size(), prompt.size() + token.size());
    prompt += token;
  };
  const std::string question_text = dumps_canonical(question_object);
  prompt.reserve(shared.state_text.size() + question_text.size() + 512);
  marker("<|im_start|>");
  prompt += "system\n";
  prompt += "Choose exactly one supplied decision token. Return only that token. Do not explain the answer.";
  marker("<|im_end|>");
  prompt += "\n";
  marker("<|im_start|>");
  prompt += "user\n";
  prompt += "{\"question\":";
  // The criteria rows come first ("criteria" sorts first), each opening with
  // its decision token: `{"criteria":[["<|decision_000|>",...],...`. Their
  // places follow from each row's own text, never from a search that caller
  // text spelling a token could fool.
  constexpr std::string_view rows_start = "{\"criteria\":[";
  // The rows are read back from the finished object because the array they were built in has been
  // moved into it.
  const Array* written_rows = question_object.find("criteria")->if_array();
  if (!question_text.starts_with(rows_start) || !written_rows || written_rows->size() != n)
    return fail("Skerrow could not place its decision tokens.");
  // The opening text is 13 bytes long, so the first row's bracket is at 13 and its token runs from
  // 15 to 31. A first row of 40 bytes puts the next bracket at 13 + 40 + 1 = 54.
  std::size_t row = rows_start.size();  // in question_text
  for (std::size_t slot = 0; slot < n; ++slot) {
    const std::string token = decision_token(slot);
    const std::size_t at = row + 2;  // past `["`
    // Confirms that the computed place really holds the token, so a change in how the JSON is
    // written ends in an error and not in wrong ranges.
    if (question_text.size() < at + token.size() || question_text.compare(at, token.size(), token) != 0)
      return fail("Skerrow could not place its decision tokens.");
    // The question text is not appended yet, so prompt.size() is the offset at which it will
    // start. Appending it before this loop would shift all these ranges.
    own.emplace_back(prompt.size() + at, prompt.size() + at + token.size());
    row += dumps_canonical((*written_rows)[slot]).size() + 1;  // and the ","
  }
  prompt += question_text;
  prompt += ",\"schema\":";
  tarnel::decision::pyjson::write_str(prompt, prompt_contract, false);
  prompt += ",\"state\":";
  prompt += shared.state_text;
  prompt += "}";
  marker("<|im_end|>");
  prompt += "\n";
  marker("<|im_start|>");
  prompt += "assistant\n";
  // The think block is opened and closed at once, so the prompt ends at the point where the
  // decision token is due.
  marker("<think>");
  prompt += "\n\n";
  marker("</think>");
  prompt += "\n\n";

  return CompiledQuestion{id, std::move(prompt), std::move(order), std::move(candidates), question, std::move(own)};
}

// Gives the request JSON that the seed is computed from.
DecisionResult<Value> request_value(const DecisionRequest& request) {
  Value json = request.to_json_value();
  // Every question carries "criteria": an absent noul criteria is null, so
  // both spellings give one seed.
  if (auto* object = json.if_object())
    if (auto* questions = object->find("questions"))
      if (auto* by_id = questions->if_object())
        for (auto& [id, question] : *by_id)
          if (auto* q = question.if_object(); q && !q->contains("criteria")) q->insert_or_assign("criteria", Value());
  return json;
}

}  // namespace

// Three digits with leading zeros, so slot 7 gives <|decision_007|>. Numbers repeat from 1000 on,
// far above the 255 candidates that compile_one lets through.
std::string decision_token(std::size_t slot) {
  std::array<char, 4> digits{};
  const auto value = static_cast<unsigned>(slot % 1000);
  digits[0] = static_cast<char>('0' + value / 100);
  digits[1] = static_cast<char>('0' + value / 10 % 10);
  digits[2] = static_cast<char>('0' + value % 10);
  return "<|decision_" + std::string(digits.data(), 3) + "|>";
}

std::vector<std::size_t> slot_order(std::uint64_t seed, std::size_t n) {
  const auto low = static_cast<std::uint32_t>(seed);
  const auto high = static_cast<std::uint32_t>(seed >> 32);
  const std::array<std::uint32_t, 2> words{low, high};
  // Python seeds from as many 32-bit words as the number needs, lowest first. Seed 5 gives the one
  // word 5, and 2^32 + 5 gives 5 and 1; a zero high word passed along would change the sequence.
  Mt19937 generator(std::span<const std::uint32_t>(words.data(), high == 0 ? 1 : 2));
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Swaps from the last place down to index 1, as Python's shuffle does. With n of 0 or 1 the body
  // does not run.
  for (std::size_t i = n; i-- > 1;) {
    const auto k = static_cast<unsigned>(std::bit_width(i + 1));
    std::size_t r = 0;
    // Takes the top k bits of a draw and repeats it when the value is above i. At i = 2, k is 2
    // and r may be 0 to 3, so a 3 is drawn again. A modulo would use up a different number of
    // draws and change the order.
    do r = generator.next() >> (32 - k);
    while (r > i);
    std::swap(order[i], order[r]);
  }
  return order;
}

// Hashes the JSON exactly as given. To get the seed that compile uses, the absent criteria must
// already be filled in with null.
std::uint64_t order_seed(const Value& request_json, std::string_view question_id) {
  return seed_from(dumps_canonical(request_json), question_id);
}

// Compiles a single question without validating the request. The seed comes from request_json and
// the state text from request, so the two must describe the same request.
DecisionResult<CompiledQuestion> question_prompt(const Value& request_json, const DecisionRequest& request,
                                                 const std::string& id, const Question& question) {
  const Shared shared{dumps_canonical(request_json), dumps_canonical(request.state)};
  return compile_one(shared, id, question);
}

// Compiles the questions in the order the request holds them. The first one that fails ends the
// call with its error, and the prompts already built are dropped.
DecisionResult<std::vector<CompiledQuestion>> compile(DecisionRequest request) {
  if (auto valid = request.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto json = request_value(request);
  if (!json) return std::unexpected(std::move(json.error()));
  const Shared shared{dumps_canonical(*json), dumps_canonical(request.state)};
  std::vector<CompiledQuestion> out;
  out.reserve(request.questions.size());
  for (const auto& [id, question] : request.questions) {
    auto compiled = compile_one(shared, id, question);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    out.push_back(std::move(*compiled));
  }
  return out;
}

}  // namespace brask::decision::local::skerrow
