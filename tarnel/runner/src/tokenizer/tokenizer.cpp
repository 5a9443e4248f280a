// The tokenizer as a whole: reading the document, then for one text the
// reference's pipeline: added tokens found in the raw text, the rest
// normalised, added tokens found again in the normalised pieces,
// pre-tokenised, each piece through the model, offsets mapped back to the
// input and trimmed as the post-processor says, then counted in scalar
// values.
#include "tarnel/runner/tokenizer.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "components.h"
#include "json_fields.h"
#include "kit/json/json.h"
#include "kit/sys/read_file.h"
#include "kit/text/utf8.h"
#include "trie.h"
#include "unicode.h"

// An added token as the reference reads it: every member given, an id that
// fits 32 bits (though the id is not used), other members ignored.
struct AddedTokenRecord {
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

template <>
inline constexpr auto kit::json::record<AddedTokenRecord> =
    kit::json::Record{"AddedToken",
                      field("id", &AddedTokenRecord::id),
                      field("content", &AddedTokenRecord::content),
                      field("single_word", &AddedTokenRecord::single_word),
                      field("lstrip", &AddedTokenRecord::lstrip),
                      field("rstrip", &AddedTokenRecord::rstrip),
                      field("normalized", &AddedTokenRecord::normalized),
                      field("special", &AddedTokenRecord::special)};

namespace tarnel::runner::tokenizer {

namespace {

using kit::json::Value;

struct AddedToken {
  std::string content;
  bool single_word = false, lstrip = false, rstrip = false, normalized = false, special = false;
};

// The added tokens matched in one kind of text, to their ids: gathered
// while the file's tokens are added, then made into one automaton.
class Matcher {
 public:
  void add(std::string pattern, std::uint32_t id) {
    patterns_.push_back(std::move(pattern));
    ids_.push_back(id);
  }
  // The automaton's values are the patterns' places, not their ids: any
  // 32-bit number is an id, the largest too, which the automaton keeps to
  // say "no pattern".
  void build() {
    std::vector<std::pair<std::string_view, std::uint32_t>> views;
    views.reserve(patterns_.size());
    for (std::size_t i = 0; i < patterns_.size(); ++i) views.emplace_back(patterns_[i], static_cast<std::uint32_t>(i));
    automaton_ = LeftmostLongest(views);
    patterns_.clear();
  }
  std::vector<LeftmostLongest::Found> find_all(std::string_view text) const {
    auto found = automaton_.find_all(text);
    for (auto& f : found) f.value = ids_[f.value];
    return found;
  }

 private:
  std::vector<std::string> patterns_;
  std::vector<std::uint32_t> ids_;  // by place
  LeftmostLongest automaton_;
};

char32_t last_char(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0) --i;
  std::size_t k = i;
  return next_char(s, k);
}

// Trimming of offsets by a byte-level or RoBERTa post-processor.
struct Trim {
  bool on = false;
  bool add_prefix_space = false;
};

}  // namespace

struct Tokenizer::Impl {
  NormalizerPtr normalizer;
  PreTokenizerPtr pre_tokenizer;
  ModelPtr model;
  // The entry in force for each added id: the file's latest for it.
  std::unordered_map<std::uint32_t, AddedToken> added;
  Matcher raw_matcher;         // tokens matched in the input text, to their ids
  Matcher normalized_matcher;  // tokens matched after normalisation
  std::vector<std::string> special_texts;
  std::unordered_set<std::string> special_set;
  std::vector<std::string> added_texts;
  std::vector<Trim> trims;

  bool trimming() const {
    return std::any_of(trims.begin(), trims.end(), [](const Trim& t) { return t.on; });
  }
  Status add_tokens(const std::vector<AddedToken>& entries);
  std::vector<Split> split_added(NormalizedString s, const Matcher& m, bool match_special) const;
  // With `match_added` off no added token matches, whatever `match_special` says.
  std::expected<Encoding, std::string> encode(std::string_view text, bool match_special, bool match_added = true) const;
};

// The file's added tokens as the reference adds them. Ids: a text already
// added or known to the model keeps that id, the others are numbered on from
// the vocabulary's size in file order (the ids written in the file are not
// used). An entry equal in every member to one in force is skipped; any
// other becomes the one in force for its id, so a token listed twice takes
// the later entry's flags. The first special entry of a text makes it
// special for good.
// Matched are the special entries (the first of each text) and the entries
// of the other texts, where its text is still the one in force for its id,
// in the raw or the normalised text as that entry says.
Status Tokenizer::Impl::add_tokens(const std::vector<AddedToken>& entries) {
  std::vector<const AddedToken*> matched;
  for (const AddedToken& t : entries)
    if (t.special && !t.content.empty() && special_set.insert(t.content).second) {
      special_texts.push_back(t.content);
      matched.push_back(&t);
    }
  std::unordered_map<std::string, std::uint32_t> ids;
  std::uint32_t next = model->vocab_size();
  // How many ids each distinct entry is in force for.
  std::unordered_map<std::string, std::size_t> in_force;
  const auto key = [](const AddedToken& t) {
    return t.content + '\0' + char('0' + t.single_word) + char('0' + t.lstrip) + char('0' + t.rstrip) +
           char('0' + t.normalized) + char('0' + t.special);
  };
  for (const AddedToken& t : entries) {
    if (t.content.empty()) continue;
    if (auto it = in_force.find(key(t)); it != in_force.end() && it->second > 0) continue;
    std::uint32_t id;
    if (auto it = ids.find(t.content); it != ids.end())
      id = it->second;
    else if (auto known = model->token_to_id(t.content))
      id = *known;
    else
      id = next++;
    ids[t.content] = id;
    if (auto it = added.find(id); it != added.end()) {
      --in_force[key(it->second)];
      it->second = t;
    } else {
      added.emplace(id, t);
    }
    ++in_force[key(t)];
    if (!special_set.contains(t.content)) matched.push_back(&t);
  }
  for (const AddedToken* t : matched) {
    const std::uint32_t id = ids.at(t->content);
    if (added.at(id).content != t->content) continue;
    // Which text it is matched in follows the entry in force, as every other
    // flag does: a text listed raw and then normalised is matched normalised.
    if (!added.at(id).normalized) {
      raw_matcher.add(t->content, id);
      continue;
    }
    NormalizedString content(t->content, 0);
    if (normalizer)
      if (auto ok = normalizer->normalize(content); !ok) return ok;
    normalized_matcher.add(content.get(), id);
  }
  raw_matcher.build();
  normalized_matcher.build();
  return {};
}

namespace {

bool is_trim_blank(char32_t c) { return c == 0x120 || is_white_space(c); }

// The blanks at either end of any stretch of one text, each answered at
// once: runs of blank characters from and to every byte, and character
// counts, worked out in one pass.
class Blanks {
 public:
  explicit Blanks(std::string_view t) : chars_(t.size() + 1), from_(t.size() + 1), to_(t.size() + 1) {
    std::uint32_t n = 0, run = 0;
    std::vector<std::size_t> starts;
    starts.reserve(t.size());
    for (std::size_t i = 0; i < t.size();) {
      chars_[i] = n++;
      starts.push_back(i);
      run = is_trim_blank(next_char(t, i)) ? run + 1 : 0;
      to_[i] = run;
    }
    chars_[t.size()] = n;
    run = 0;
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
      std::size_t k = *it;
      run = is_trim_blank(next_char(t, k)) ? run + 1 : 0;
      from_[*it] = run;
    }
  }
  // Leading and trailing blank characters of bytes [start, stop).
  std::pair<std::uint32_t, std::uint32_t> ends(std::size_t start, std::size_t stop) const {
    const std::uint32_t n = chars_[stop] - chars_[start];
    return {std::min(from_[start], n), std::min(to_[stop], n)};
  }

 private:
  std::vector<std::uint32_t> chars_;  // characters before each byte
  std::vector<std::uint32_t> from_;   // blanks starting at each byte
  std::vector<std::uint32_t> to_;     // blanks ending right before each byte
};

}  // namespace

std::vector<Split> Tokenizer::Impl::split_added(NormalizedString s, const Matcher& m, bool match_special) const {
  std::vector<Split> out;
  const std::string& text = s.get();
  const auto found = m.find_all(text);
  const bool trim = trimming();
  // The blanks at the ends of a token's text: counted on a short one, looked
  // up for a long one (stripping a long run would count it again for each).
  std::optional<Blanks> blanks;
  const auto blank_ends = [&](std::size_t start, std::size_t stop) -> std::pair<std::uint32_t, std::uint32_t> {
    if (stop - start > 64) {
      if (!blanks) blanks.emplace(text);
      return blanks->ends(start, stop);
    }
    std::uint32_t leading = 0, trailing = 0;
    bool head = true;
    for (std::size_t i = start; i < stop;) {
      const bool blank = is_trim_blank(next_char(text, i));
      head = head && blank;
      leading += head ? 1 : 0;
      trailing = blank ? trailing + 1 : 0;
    }
    return {leading, trailing};
  };
  std::size_t start_offset = 0;
  // The last run of white space the right strip walked, [from, to): a later
  // token inside it ends where it does, so no byte is walked twice.
  std::size_t walked_from = std::string::npos, walked_to = 0;
  for (const auto& f : found) {
    const std::uint32_t id = f.value;
    const AddedToken& t = added.at(id);
    if (!match_special && special_set.contains(t.content)) continue;
    std::size_t start = f.start, stop = f.end;
    if (t.single_word) {
      const bool start_space = start == 0 || !is_word_char(last_char(std::string_view(text).substr(0, start)));
      std::size_t k = stop;
      const bool stop_space = stop == text.size() || !is_word_char(next_char(text, k));
      if (!start_space || !stop_space) continue;
    }
    if (t.lstrip) {
      // White space before the token, back to where the previous piece
      // ended at most.
      std::size_t ns = start;
      while (ns > start_offset) {
        std::size_t p = ns - 1;
        while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
        std::size_t k = p;
        if (!is_white_space(next_char(text, k))) break;
        ns = p;
      }
      start = std::max(ns, start_offset);
    }
    if (t.rstrip) {
      if (stop >= walked_from && stop <= walked_to) {
        stop = walked_to;
      } else {
        walked_from = stop;
        while (stop < text.size()) {
          std::size_t k = stop;
          if (!is_white_space(next_char(text, k))) break;
          stop = k;
        }
        walked_to = stop;
      }
    }
    // A token wholly inside the blanks the previous one took (the reference
    // fails on it): already covered.
    if (start > stop) continue;
    if (start_offset < start) out.push_back({s.slice(start_offset, start), std::nullopt});
    // A token that stripping leaves empty is dropped, as every empty piece is.
    if (start < stop) {
      AddedMatch a{id, 0, 0, 0, 0};
      std::tie(a.start, a.end) = s.original_range(start, stop);
      if (trim) std::tie(a.leading_blanks, a.trailing_blanks) = blank_ends(start, stop);
      out.push_back({NormalizedString(), a});
    }
    start_offset = stop;
  }
  if (start_offset == 0) {
    out.push_back({std::move(s), std::nullopt});
  } else if (start_offset != text.size()) {
    out.push_back({s.slice(start_offset, text.size()), std::nullopt});
  }
  return out;
}

std::expected<Encoding, std::string> Tokenizer::Impl::encode(std::string_view text, bool match_special,
                                                             bool match_added) const {
  std::vector<Split> splits;
  {
    std::vector<Split> raw;
    if (match_added)
      raw = split_added(NormalizedString(text, 0), raw_matcher, match_special);
    else
      raw.push_back({NormalizedString(text, 0), std::nullopt});
    for (Split& s : raw) {
      if (s.token) {
        splits.push_back(std::move(s));
        continue;
      }
      if (s.text.empty()) continue;
      if (normalizer)
        if (auto ok = normalizer->normalize(s.text); !ok) return std::unexpected(ok.error());
      if (!match_added) {
        if (!s.text.empty()) splits.push_back(std::move(s));
        continue;
      }
      for (Split& piece : split_added(std::move(s.text), normalized_matcher, match_special))
        if (piece.token || !piece.text.empty()) splits.push_back(std::move(piece));
    }
  }
  if (pre_tokenizer)
    if (auto ok = pre_tokenizer->pre_tokenize(splits); !ok) return std::unexpected(ok.error());

  struct Piece {
    std::uint32_t id;
    std::size_t start, end;
    const AddedMatch* added;  // where the token is an added one
  };
  std::vector<Piece> tokens;
  tokens.reserve(text.size() / 3 + 1);
  std::vector<Token> scratch;
  for (const Split& s : splits) {
    if (s.token) {
      tokens.push_back({s.token->id, s.token->start, s.token->end, &*s.token});
      continue;
    }
    scratch.clear();
    if (auto ok = model->tokenize(s.text.get(), scratch); !ok) return std::unexpected(ok.error());
    for (const Token& t : scratch) {
      auto [a, b] = s.text.original_range(t.start, t.end);
      tokens.push_back({t.id, a, b, nullptr});
    }
  }

  // Byte offsets to scalar values, as the reference converts them: a start
  // or end inside a character maps to that character; a start at the end
  // of the text stays as it is.
  std::vector<std::uint32_t> char_at(text.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    const std::size_t len = char_len(static_cast<unsigned char>(text[i]));
    for (std::size_t k = 0; k < len && i + k < text.size(); ++k) char_at[i + k] = static_cast<std::uint32_t>(n);
    i += len;
  }
  Encoding e;
  e.ids.reserve(tokens.size());
  e.offsets.reserve(tokens.size());
  for (const Piece& t : tokens) {
    e.ids.push_back(t.id);
    std::pair<std::size_t, std::size_t> o{t.start, t.end};
    if (t.start < text.size()) {
      o.first = char_at[t.start];
      if (t.end < text.size())
        o.second = char_at[t.end];
      else
        o.second = (t.end > 0 ? char_at[t.end - 1] : o.first) + 1;
    }
    e.offsets.push_back(o);
  }

  // Offset trimming of the post-processors, on scalar values, by the
  // blanks at either end of each token's text.
  for (const Trim& trim : trims) {
    if (!trim.on) continue;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::size_t leading = 0, trailing = 0;
      if (const AddedMatch* a = tokens[i].added) {
        leading = a->leading_blanks;
        trailing = a->trailing_blanks;
      } else if (auto value = model->id_to_token(tokens[i].id)) {
        const std::string_view v = *value;
        std::vector<char32_t> chars;
        for (std::size_t k = 0; k < v.size();) chars.push_back(next_char(v, k));
        while (leading < chars.size() && is_trim_blank(chars[leading])) ++leading;
        while (trailing < chars.size() && is_trim_blank(chars[chars.size() - 1 - trailing])) ++trailing;
      }
      auto& [start, end] = e.offsets[i];
      if (leading > 0) {
        const bool first = i == 0 || start == 0;
        if (first && trim.add_prefix_space && leading == 1) leading = 0;
        start = std::min(start + leading, end);
      }
      if (trailing > 0 && end >= trailing) end = std::max(end - trailing, start);
    }
  }
  return e;
}

namespace {

std::expected<void, std::string> read_post_processor(const Value& v, std::vector<Trim>& trims) {
  const Fields f(v, "post_processor");
  auto type = f.string("type");
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  static const Required required[] = {{"ByteLevel", {"add_prefix_space", "trim_offsets"}},
                                      {"RobertaProcessing", {"sep", "cls"}},
                                      {"BertProcessing", {"sep", "cls"}},
                                      {"TemplateProcessing", {"single", "pair", "special_tokens"}}};
  if (auto ok = f.require_for(t, required); !ok) return ok;
  if (t == "RobertaProcessing") {
    // The reference reads a Roberta processor without both booleans as a
    // BERT one (its variants are tried in turn), which trims nothing.
    const Value* trim = f.find("trim_offsets");
    const Value* prefix = f.find("add_prefix_space");
    if (trim && trim->is_bool() && prefix && prefix->is_bool()) trims.push_back({trim->as_bool(), prefix->as_bool()});
    return {};
  }
  if (t == "ByteLevel") {
    auto trim = f.boolean("trim_offsets", true);
    auto prefix = f.boolean("add_prefix_space", true);
    if (!trim) return std::unexpected(trim.error());
    if (!prefix) return std::unexpected(prefix.error());
    trims.push_back({*trim, *prefix});
    return {};
  }
  if (t == "TemplateProcessing" || t == "BertProcessing") return {};  // adds special tokens only
  if (t == "Sequence") {
    const Value* list = f.find("processors");
    if (!list || !list->is_array()) return std::unexpected(f.bad("processors", "an array"));
    for (const Value& p : list->as_array())
      if (auto ok = read_post_processor(p, trims); !ok) return ok;
    return {};
  }
  return std::unexpected("unknown post_processor type `" + t + "`");
}

std::expected<void, std::string> check_decoder(const Value& v) {
  const Fields f(v, "decoder");
  auto type = f.string("type");
  if (!type) return std::unexpected(type.error());
  static const char* const known[] = {"ByteLevel", "Replace",   "ByteFallback", "Fuse", "Strip",
                                      "Metaspace", "WordPiece", "BPEDecoder",   "CTC"};
  // The fields each decoder must give, though decoding is not done here.
  static const Required required[] = {{"ByteLevel", {"add_prefix_space", "trim_offsets"}},
                                      {"Replace", {"pattern", "content"}},
                                      {"Strip", {"content", "start", "stop"}},
                                      {"Metaspace", {"replacement"}},
                                      {"WordPiece", {"prefix", "cleanup"}},
                                      {"BPEDecoder", {"suffix"}},
                                      {"CTC", {"pad_token", "word_delimiter_token", "cleanup"}}};
  if (auto ok = f.require_for(*type, required); !ok) return ok;
  if (*type == "Metaspace")
    if (auto scheme = read_prepend_scheme(f); !scheme) return std::unexpected(scheme.error());
  for (const char* k : known)
    if (*type == k) return {};
  if (*type == "Sequence") {
    const Value* list = f.find("decoders");
    if (!list || !list->is_array()) return std::unexpected(f.bad("decoders", "an array"));
    for (const Value& d : list->as_array())
      if (auto ok = check_decoder(d); !ok) return ok;
    return {};
  }
  return std::unexpected("unknown decoder type `" + *type + "`");
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view json) {
  auto doc = kit::json::from_text<Value>(json);
  if (!doc) return std::unexpected(doc.error().to_string());
  if (!doc->is_object()) return std::unexpected(std::string("a tokenizer file must be a JSON object"));
  // The document's members as the reference knows them: another member, or
  // a version other than its one, is refused there.
  static constexpr std::string_view members[] = {"version",        "truncation", "padding",
                                                 "added_tokens",   "normalizer", "pre_tokenizer",
                                                 "post_processor", "decoder",    "model"};
  for (const auto& [key, value] : doc->as_object()) {
    if (std::find(std::begin(members), std::end(members), key) != std::end(members)) continue;
    std::string expected;
    for (std::string_view m : members) expected += (expected.empty() ? "`" : ", `") + std::string(m) + "`";
    return std::unexpected("unknown field `" + key + "`, expected one of " + expected);
  }
  if (const Value* version = doc->find("version")) {
    if (!version->is_string()) return std::unexpected(std::string("field `version` must be a string"));
    if (version->as_string() != "1.0")
      return std::unexpected("field `version`: unknown tokenizer version '" + version->as_string() + "'");
  }
  auto impl = std::make_unique<Impl>();
  const Value* model = doc->find("model");
  if (!model) return std::unexpected(std::string("missing field `model`"));
  auto m = make_model(*model);
  if (!m) return std::unexpected(m.error());
  impl->model = std::move(*m);
  if (const Value* n = doc->find("normalizer"); n && !n->is_null()) {
    auto norm = make_normalizer(*n);
    if (!norm) return std::unexpected(norm.error());
    impl->normalizer = std::move(*norm);
  }
  if (const Value* p = doc->find("pre_tokenizer"); p && !p->is_null()) {
    auto pre = make_pre_tokenizer(*p);
    if (!pre) return std::unexpected(pre.error());
    impl->pre_tokenizer = std::move(*pre);
  }
  if (const Value* p = doc->find("post_processor"); p && !p->is_null())
    if (auto ok = read_post_processor(*p, impl->trims); !ok) return std::unexpected(ok.error());
  if (const Value* d = doc->find("decoder"); d && !d->is_null())
    if (auto ok = check_decoder(*d); !ok) return std::unexpected(ok.error());
  // Truncation and padding are switched off: whatever the file says.

  if (const Value* list = doc->find("added_tokens"); list && !list->is_null()) {
    if (!list->is_array()) return std::unexpected(std::string("field `added_tokens` must be an array"));
    std::vector<AddedToken> entries;
    for (const Value& v : list->as_array()) {
      auto r = kit::json::from_value<AddedTokenRecord>(v);
      if (!r) return std::unexpected("added_tokens: " + r.error().to_string());
      entries.push_back({r->content, r->single_word, r->lstrip, r->rstrip, r->normalized, r->special});
    }
    std::unordered_set<std::string> listed;
    for (const AddedToken& t : entries)
      if (!t.content.empty() && listed.insert(t.content).second) impl->added_texts.push_back(t.content);
    if (auto ok = impl->add_tokens(entries); !ok) return std::unexpected(ok.error());
  }
  return Tokenizer(std::move(impl));
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  // Read through the system calls, so a directory in its place reports why.
  auto text = kit::sys::read_file(path);
  if (!text) return std::unexpected(path.string() + ": " + text.error().message());
  auto t = from_json(*text);
  if (!t) return std::unexpected(path.string() + ": " + t.error());
  return t;
}

namespace {

// Every stage walks the text by UTF-8 lead bytes: a cut or stray sequence
// would send them past its end.
std::optional<std::string> invalid_text(std::string_view text) {
  if (auto invalid = kit::text::describe_invalid_utf8(text))
    return "The text to encode is not valid UTF-8: " + *invalid;
  return std::nullopt;
}

}  // namespace

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text, bool match_special) const {
  if (auto invalid = invalid_text(text)) return std::unexpected(std::move(*invalid));
  return impl_->encode(text, match_special);
}

std::expected<Encoding, std::string> Tokenizer::encode_plain(std::string_view text) const {
  if (auto invalid = invalid_text(text)) return std::unexpected(std::move(*invalid));
  return impl_->encode(text, false, false);
}

const std::vector<std::string>& Tokenizer::special_texts() const { return impl_->special_texts; }
const std::vector<std::string>& Tokenizer::added_texts() const { return impl_->added_texts; }

}  // namespace tarnel::runner::tokenizer
