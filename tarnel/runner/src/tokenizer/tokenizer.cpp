// The tokenizer as a whole: reading the document, then for one text the
// reference's pipeline: added tokens found in the raw text, the rest
// normalised, added tokens found again in the normalised pieces,
// pre-tokenised, each piece through the model, offsets mapped back to the
// input and trimmed as the post-processor says, then counted in scalar
// values.
#include "tarnel/runner/tokenizer.h"

#include <unordered_map>

#include "components.h"
#include "json_fields.h"
#include "kit/json/json.h"
#include "kit/sys/read_file.h"
#include "kit/text/utf8.h"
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
  std::uint32_t id = 0;
  bool single_word = false, lstrip = false, rstrip = false, normalized = false, special = false;
};

// Leftmost-longest matching of many literal patterns: a byte trie walked
// from each position whose first byte can start a pattern.
class Matcher {
 public:
  void add(std::string_view pattern, std::size_t value) {
    if (pattern.empty()) return;
    std::size_t node = 0;
    for (unsigned char b : pattern) {
      auto& edges = nodes_[node].edges;
      auto it =
          std::lower_bound(edges.begin(), edges.end(), b,
                           [](const std::pair<unsigned char, std::size_t>& e, unsigned char k) { return e.first < k; });
      if (it != edges.end() && it->first == b) {
        node = it->second;
      } else {
        nodes_.emplace_back();
        const std::size_t next = nodes_.size() - 1;
        nodes_[node].edges.insert(it, {b, next});
        node = next;
      }
    }
    if (!nodes_[node].value) nodes_[node].value = value;
    first_[static_cast<unsigned char>(pattern[0])] = true;
    empty_ = false;
  }

  struct Found {
    std::size_t start, end, value;
  };
  std::vector<Found> find_all(std::string_view text) const {
    std::vector<Found> out;
    if (empty_) return out;
    for (std::size_t i = 0; i < text.size();) {
      if (!first_[static_cast<unsigned char>(text[i])]) {
        ++i;
        continue;
      }
      std::size_t node = 0;
      std::optional<Found> best;
      for (std::size_t k = i; k < text.size(); ++k) {
        const auto& edges = nodes_[node].edges;
        const unsigned char b = static_cast<unsigned char>(text[k]);
        auto it = std::lower_bound(
            edges.begin(), edges.end(), b,
            [](const std::pair<unsigned char, std::size_t>& e, unsigned char x) { return e.first < x; });
        if (it == edges.end() || it->first != b) break;
        node = it->second;
        if (nodes_[node].value) best = Found{i, k + 1, *nodes_[node].value};
      }
      if (best) {
        out.push_back(*best);
        i = best->end;
      } else {
        ++i;
      }
    }
    return out;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::size_t>> edges;
    std::optional<std::size_t> value;
  };
  std::vector<Node> nodes_ = std::vector<Node>(1);
  std::array<bool, 256> first_{};
  bool empty_ = true;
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
  std::vector<AddedToken> added;
  Matcher raw_matcher;         // tokens matched in the input text
  Matcher normalized_matcher;  // tokens matched after normalisation
  std::vector<std::string> special_texts;
  std::vector<Trim> trims;

  std::vector<Split> split_added(NormalizedString s, const Matcher& m, bool match_special) const;
  std::expected<Encoding, std::string> encode(std::string_view text, bool match_special) const;
};

std::vector<Split> Tokenizer::Impl::split_added(NormalizedString s, const Matcher& m, bool match_special) const {
  std::vector<Split> out;
  const std::string& text = s.get();
  std::size_t start_offset = 0;
  for (const auto& f : m.find_all(text)) {
    const AddedToken& t = added[f.value];
    if (t.special && !match_special) continue;
    std::size_t start = f.start, stop = f.end;
    if (t.single_word) {
      const bool start_space = start == 0 || !is_word_char(last_char(std::string_view(text).substr(0, start)));
      std::size_t k = stop;
      const bool stop_space = stop == text.size() || !is_word_char(next_char(text, k));
      if (!start_space || !stop_space) continue;
    }
    if (t.lstrip) {
      std::size_t ns = start;
      while (ns > 0) {
        std::size_t p = ns - 1;
        while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
        std::size_t k = p;
        if (!is_white_space(next_char(text, k))) break;
        ns = p;
      }
      start = std::max(ns, start_offset);
    }
    if (t.rstrip) {
      while (stop < text.size()) {
        std::size_t k = stop;
        if (!is_white_space(next_char(text, k))) break;
        stop = k;
      }
    }
    if (start_offset < start) out.push_back({s.slice(start_offset, start), std::nullopt});
    out.push_back({s.slice(start, stop), t.id});
    start_offset = stop;
  }
  if (start_offset == 0) {
    out.push_back({std::move(s), std::nullopt});
  } else if (start_offset != text.size()) {
    out.push_back({s.slice(start_offset, text.size()), std::nullopt});
  }
  return out;
}

std::expected<Encoding, std::string> Tokenizer::Impl::encode(std::string_view text, bool match_special) const {
  std::vector<Split> splits;
  {
    std::vector<Split> raw = split_added(NormalizedString(text, 0), raw_matcher, match_special);
    for (Split& s : raw) {
      if (s.token) {
        splits.push_back(std::move(s));
        continue;
      }
      if (normalizer) normalizer->normalize(s.text);
      for (Split& piece : split_added(std::move(s.text), normalized_matcher, match_special))
        if (!piece.text.empty()) splits.push_back(std::move(piece));
    }
  }
  if (pre_tokenizer) pre_tokenizer->pre_tokenize(splits);

  struct Piece {
    std::uint32_t id;
    std::size_t start, end;
    const std::string* added_text;  // the matched text of an added token
  };
  std::vector<Piece> tokens;
  tokens.reserve(text.size() / 3 + 1);
  std::vector<Token> scratch;
  for (const Split& s : splits) {
    if (s.token) {
      auto [a, b] = s.text.original_range(0, s.text.get().size());
      tokens.push_back({*s.token, a, b, &s.text.get()});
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
      std::string_view v;
      if (tokens[i].added_text)
        v = *tokens[i].added_text;
      else if (auto value = model->id_to_token(tokens[i].id))
        v = *value;
      std::vector<char32_t> chars;
      for (std::size_t k = 0; k < v.size();) chars.push_back(next_char(v, k));
      const auto blank = [](char32_t c) { return c == 0x120 || is_white_space(c); };
      std::size_t leading = 0, trailing = 0;
      while (leading < chars.size() && blank(chars[leading])) ++leading;
      while (trailing < chars.size() && blank(chars[chars.size() - 1 - trailing])) ++trailing;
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
    // Ids as the reference gives them: a text the model knows keeps the
    // model's id, the others are numbered on from the vocabulary's size in
    // file order (the ids written in the file are not used).
    std::uint32_t next = impl->model->vocab_size();
    std::unordered_map<std::uint32_t, std::size_t> owner;
    for (const Value& v : list->as_array()) {
      auto r = kit::json::from_value<AddedTokenRecord>(v);
      if (!r) return std::unexpected("added_tokens: " + r.error().to_string());
      AddedToken t;
      t.content = r->content;
      t.single_word = r->single_word;
      t.lstrip = r->lstrip;
      t.rstrip = r->rstrip;
      t.special = r->special;
      t.normalized = r->normalized;
      if (t.content.empty()) continue;
      bool repeated = false;
      for (const AddedToken& a : impl->added)
        repeated |= a.content == t.content && a.single_word == t.single_word && a.lstrip == t.lstrip &&
                    a.rstrip == t.rstrip && a.normalized == t.normalized && a.special == t.special;
      if (repeated) continue;
      if (auto id = impl->model->token_to_id(t.content))
        t.id = *id;
      else
        t.id = next++;
      impl->added.push_back(std::move(t));
      // A later token given the same id takes the earlier one's place in
      // matching, as in the reference.
      owner[impl->added.back().id] = impl->added.size() - 1;
    }
    for (std::size_t i = 0; i < impl->added.size(); ++i) {
      const AddedToken& t = impl->added[i];
      if (t.special) impl->special_texts.push_back(t.content);
      if (owner[t.id] != i) continue;
      if (!t.normalized) {
        impl->raw_matcher.add(t.content, i);
        continue;
      }
      NormalizedString content(t.content, 0);
      if (impl->normalizer) impl->normalizer->normalize(content);
      impl->normalized_matcher.add(content.get(), i);
    }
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

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text, bool match_special) const {
  // Every stage walks the text by UTF-8 lead bytes: a cut or stray sequence
  // would send them past its end.
  if (auto invalid = kit::text::describe_invalid_utf8(text))
    return std::unexpected("The text to encode is not valid UTF-8: " + *invalid);
  return impl_->encode(text, match_special);
}

const std::vector<std::string>& Tokenizer::special_texts() const { return impl_->special_texts; }

}  // namespace tarnel::runner::tokenizer
