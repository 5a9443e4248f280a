// The four models: BPE (with its byte fallback, unknown-token fusing,
// subword prefix and word suffix), WordPiece, WordLevel and Unigram.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "components.h"
#include "json_fields.h"
#include "trie.h"
#include "unicode.h"

namespace tarnel::runner::tokenizer {

namespace {

using kit::json::Value;

// The transparent hash, with std::equal_to<>, lets the maps be searched by string_view without
// building a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

std::optional<std::uint32_t> lookup(const Vocab& v, std::string_view s) {
  auto it = v.find(s);
  if (it == v.end()) return std::nullopt;
  return it->second;
}

// Ids of real files run from 0 without gaps; an id at or past the entry
// count goes to a side table, so one stray large id costs one entry rather
// than a table sized to it.
using SparseIds = std::unordered_map<std::uint32_t, std::string>;

// Reads the token-to-id map and fills the reverse tables on the way. With three entries whose ids
// are 0, 1 and 7, by_id holds 0 and 1 while 7 goes to sparse. Two tokens that share an id both
// stay in the map, and the later one takes the reverse entry. On failure the tables may be partly
// filled, so the caller must discard them.
std::expected<Vocab, std::string> read_vocab(const Value* v, std::vector<std::string>& by_id, SparseIds& sparse) {
  if (!v || !v->is_object()) return std::unexpected(std::string("model: field `vocab` must be an object"));
  Vocab out;
  const auto entries = v->as_object().size();
  out.reserve(entries);
  for (const auto& [token, id] : v->as_object()) {
    if (!id.is_number() || !id.as_number().is_u64() || id.as_number().u64() > 0xFFFFFFFFu)
      return std::unexpected("model: the id of `" + token + "` must be an unsigned 32-bit integer");
    const auto n = static_cast<std::uint32_t>(id.as_number().u64());
    out.insert_or_assign(token, n);
    if (n < entries) {
      // The table grows to the largest id seen, and ids skipped on the way hold empty strings.
      if (by_id.size() <= n) by_id.resize(static_cast<std::size_t>(n) + 1);
      by_id[n] = token;
    } else {
      sparse.insert_or_assign(n, token);
    }
  }
  return out;
}

// Holds the vocabulary in both directions for all four models. The make functions fill it before
// the model is handed out, and nothing changes it afterwards, so lookups need no lock.
class ModelBase : public Model {
 public:
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return lookup(vocab_, token); }
  std::uint32_t vocab_size() const override { return static_cast<std::uint32_t>(vocab_.size()); }
  // The returned view points into the model's own strings and is valid as long as the model lives.
  // An id inside the table that no token claimed gives an empty view rather than nullopt.
  std::optional<std::string_view> id_to_token(std::uint32_t id) const override {
    if (id < by_id_.size()) return by_id_[id];
    if (auto it = sparse_by_id_.find(id); it != sparse_by_id_.end()) return it->second;
    return std::nullopt;
  }

 protected:
  Vocab vocab_;
  std::vector<std::string> by_id_;
  SparseIds sparse_by_id_;
};

// ------------------------------------------------------------------ BPE

class Bpe final : public ModelBase {
 public:
  static std::expected<std::unique_ptr<Bpe>, std::string> make(const Fields& f);

  std::expected<void, std::string> tokenize(std::string_view piece, std::vector<Token>& out) const override;

 private:
  // A rule for one pair of ids: rank is its place in the merge list, lower ranks apply first, and
  // id is the token the pair becomes.
  struct Merge {
    std::uint32_t rank;
    std::uint32_t id;
  };
  // A node of a doubly linked list kept in a vector, with indices for links and -1 for none. start
  // and len are in bytes of the piece, and a len of 0 marks a symbol absorbed by its left
  // neighbour.
  struct Symbol {
    std::uint32_t id;
    std::int32_t prev, next;
    std::uint32_t start, len;
  };
  // Packs an ordered pair into one integer without collisions: (2, 3) gives 8589934595, and (3, 2)
  // gives a different key.
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }
  const Merge* merge_of(std::uint32_t a, std::uint32_t b) const {
    auto it = merges_.find(key(a, b));
    return it == merges_.end() ? nullptr : &it->second;
  }
  void merge_all(std::vector<Symbol>& symbols) const;

  std::unordered_map<std::uint64_t, Merge> merges_;
  std::optional<std::string> unk_;
  std::optional<std::string> prefix_;
  std::optional<std::string> suffix_;
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
  bool drop_all_ = false;  // a dropout of 1: no merge ever applies
  // The ids of the tokens that spell single bytes, looked up once at load; nullopt where the
  // vocabulary lacks one.
  std::array<std::optional<std::uint32_t>, 256> byte_ids_{};

  // Words already merged, as the reference keeps them: a bounded cache of
  // short pieces only. Words repeat and are cheap to keep; a long piece (a
  // whole text, where no pre-tokenizer splits it) rarely comes again, and
  // each would hold its text and tokens for as long as the tokenizer lives.
  static constexpr std::size_t cache_capacity = 10000;
  static constexpr std::size_t cached_piece_limit = 256;  // bytes, exclusive
  // Guards cache_, the one member that tokenize changes, so that a const model can be shared
  // between threads.
  mutable std::shared_mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::vector<Token>, StringHash, std::equal_to<>> cache_;
};

std::expected<std::unique_ptr<Bpe>, std::string> Bpe::make(const Fields& f) {
  auto m = std::make_unique<Bpe>();
  auto vocab = read_vocab(f.find("vocab"), m->by_id_, m->sparse_by_id_);
  if (!vocab) return std::unexpected(vocab.error());
  m->vocab_ = std::move(*vocab);
  if (const Value* d = f.find("dropout"); d && !d->is_null()) {
    if (!d->is_number()) return std::unexpected(f.bad("dropout", "a number"));
    // Read as the reference reads it, as a 32-bit float. Only the two ends
    // are deterministic: none of the merges dropped, or all of them.
    const auto p = static_cast<float>(d->as_number().as_double());
    // Written as a negated range test so that NaN, which fails both comparisons, is refused as
    // well.
    if (!(p >= 0.0f && p <= 1.0f)) return std::unexpected(std::string("model BPE: dropout must be between 0 and 1"));
    if (p != 0.0f && p != 1.0f)
      return std::unexpected(std::string("model BPE: a dropout between 0 and 1 is random: not supported"));
    m->drop_all_ = p == 1.0f;
  }
  auto unk = f.optional_string("unk_token");
  auto prefix = f.optional_string("continuing_subword_prefix");
  auto suffix = f.optional_string("end_of_word_suffix");
  auto fuse = f.boolean("fuse_unk", false);
  auto fallback = f.boolean("byte_fallback", false);
  auto ignore = f.boolean("ignore_merges", false);
  if (!unk) return std::unexpected(unk.error());
  if (!prefix) return std::unexpected(prefix.error());
  if (!suffix) return std::unexpected(suffix.error());
  if (!fuse) return std::unexpected(fuse.error());
  if (!fallback) return std::unexpected(fallback.error());
  if (!ignore) return std::unexpected(ignore.error());
  m->unk_ = *unk;
  m->prefix_ = *prefix;
  m->suffix_ = *suffix;
  m->fuse_unk_ = *fuse;
  m->byte_fallback_ = *fallback;
  m->ignore_merges_ = *ignore;
  // The token names use two uppercase hex digits: byte 10 is looked up as <0x0A>.
  for (int b = 0; b < 256; ++b) m->byte_ids_[b] = lookup(m->vocab_, fmt::format("<0x{:02X}>", b));

  const Value* merges = f.find("merges");
  if (merges && !merges->is_null() && !merges->is_array())
    return std::unexpected(std::string("model BPE: field `merges` must be an array"));
  const std::size_t prefix_len = m->prefix_ ? m->prefix_->size() : 0;
  std::uint32_t rank = 0;
  if (merges && merges->is_array()) {
    m->merges_.reserve(merges->as_array().size());
    for (const Value& pair : merges->as_array()) {
      std::string_view a, b;
      if (pair.is_string()) {
        const std::string& s = pair.as_string();
        const auto space = s.find(' ');
        // Exactly one space must separate the two halves, so both "ab" and "a b c" are refused.
        if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos)
          return std::unexpected("model BPE: invalid merge `" + s + "`");
        a = std::string_view(s).substr(0, space);
        b = std::string_view(s).substr(space + 1);
      } else if (pair.is_array() && pair.as_array().size() == 2 && pair.as_array()[0].is_string() &&
                 pair.as_array()[1].is_string()) {
        a = pair.as_array()[0].as_string();
        b = pair.as_array()[1].as_string();
      } else {
        return std::unexpected(std::string("model BPE: a merge must be \"a b\" or [\"a\", \"b\"]"));
      }
      // Both halves and the joined token must have ids, since merging works on ids alone and does
      // not go back to the text.
      auto ia = lookup(m->vocab_, a);
      auto ib = lookup(m->vocab_, b);
      if (!ia) return std::unexpected("model BPE: merge token `" + std::string(a) + "` out of vocabulary");
      if (!ib) return std::unexpected("model BPE: merge token `" + std::string(b) + "` out of vocabulary");
      std::string joined(a);
      // The right half loses its subword prefix when joined: with prefix "##", "un" and "##able"
      // make "unable". The min keeps substr within range when the half is shorter than the prefix.
      joined += b.substr(std::min(prefix_len, b.size()));
      auto id = lookup(m->vocab_, joined);
      if (!id) return std::unexpected("model BPE: merge token `" + joined + "` out of vocabulary");
      // A pair listed again takes its later rank.
      m->merges_.insert_or_assign(key(*ia, *ib), Merge{rank, *id});
      // The rank also advances for a repeated pair, so no two rules share one.
      ++rank;
    }
  }
  return m;
}

// Applies merges by lowest rank, then leftmost position, until no adjacent pair has a rule. For a,
// b, c with rules (b, c) at rank 0 and (a, bc) at rank 1, the first merge makes bc at position 1
// and queues (a, bc) for position 0; the second leaves one symbol of length 3. Symbols stay in
// place, so positions held in the queue remain valid.
void Bpe::merge_all(std::vector<Symbol>& symbols) const {
  struct Candidate {
    std::uint32_t rank;
    std::uint32_t pos;
    std::uint32_t id;
    // Used through std::greater, this puts the lowest rank on top of the queue, and the smaller
    // position on top among equal ranks.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  std::vector<Candidate> heap;
  heap.reserve(symbols.size());
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i)
    if (const Merge* m = merge_of(symbols[i].id, symbols[i + 1].id))
      heap.push_back({m->rank, static_cast<std::uint32_t>(i), m->id});
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue(std::greater<>{}, std::move(heap));
  while (!queue.empty()) {
    const Candidate top = queue.top();
    queue.pop();
    Symbol& cur = symbols[top.pos];
    // The symbol was absorbed by its left neighbour, or has become the last one, since this entry
    // was queued.
    if (cur.len == 0 || cur.next == -1) continue;
    const auto next_pos = static_cast<std::size_t>(cur.next);
    const Symbol right = symbols[next_pos];
    // An entry records a position and a result, not the pair itself. Either side may have merged
    // since, so the pair is looked up again and must still give the same id.
    const Merge* m = merge_of(cur.id, right.id);
    if (!m || m->id != top.id) continue;  // a stale entry
    cur.id = top.id;
    cur.len += right.len;
    cur.next = right.next;
    // Marks the right symbol as absorbed. Its own queued entries are then skipped, and tokenize
    // leaves it out of the output.
    symbols[next_pos].len = 0;
    if (right.next >= 0 && static_cast<std::size_t>(right.next) < symbols.size())
      symbols[static_cast<std::size_t>(right.next)].prev = static_cast<std::int32_t>(top.pos);
    // Only the pairs on either side of the merged symbol have changed, so just these two are
    // looked up and queued. Older entries for them stay in the queue and are checked when popped.
    if (cur.prev >= 0)
      if (const Merge* pm = merge_of(symbols[static_cast<std::size_t>(cur.prev)].id, cur.id))
        queue.push({pm->rank, static_cast<std::uint32_t>(cur.prev), pm->id});
    if (cur.next >= 0 && static_cast<std::size_t>(cur.next) < symbols.size())
      if (const Merge* nm = merge_of(cur.id, symbols[static_cast<std::size_t>(cur.next)].id))
        queue.push({nm->rank, top.pos, nm->id});
  }
}

// Looks the piece up in the cache, else cuts it into characters, maps them to symbols, merges
// those and stores the result. Tokens are gathered apart from out, so a failure appends nothing.
// Offsets count from the start of the piece, which is why a cached result suits every place where
// the same text occurs.
std::expected<void, std::string> Bpe::tokenize(std::string_view piece, std::vector<Token>& out) const {
  if (piece.empty()) return {};
  const bool cached = piece.size() < cached_piece_limit;
  if (cached) {
    // Readers share the lock, and the copy is made while it is held. It is released before the
    // merging below, so slow pieces do not hold up other threads.
    std::shared_lock lock(cache_mutex_);
    if (auto it = cache_.find(piece); it != cache_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return {};
    }
  }
  std::vector<Token> tokens;
  // With every merge dropped the reference goes straight to the characters,
  // whole-word lookups of ignore_merges included.
  if (ignore_merges_ && !drop_all_)
    if (auto id = lookup(vocab_, piece)) tokens.push_back({*id, 0, piece.size()});

  // Empty unless the whole piece was found as one token, in which case no splitting or merging is
  // needed.
  if (tokens.empty()) {
    std::vector<Symbol> symbols;
    symbols.reserve(piece.size());
    // Offsets follow the symbols' lengths in the order they are added, as
    // the reference computes them.
    std::size_t pos = 0;
    // Links each symbol to its neighbours by index. The next link is set before it is known
    // whether another symbol follows, so the last one is corrected after the loop.
    const auto add = [&](std::uint32_t id, std::size_t len) {
      const auto n = static_cast<std::int32_t>(symbols.size());
      symbols.push_back({id, n - 1, n + 1, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(len)});
      pos += len;
    };
    // A pending unknown token: its id and byte length.
    bool unk = false;
    std::uint32_t unk_id = 0;
    std::size_t unk_len = 0;
    std::string buffer;
    for (std::size_t i = 0; i < piece.size();) {
      const std::size_t start = i;
      i += char_len(static_cast<unsigned char>(piece[i]));
      std::string_view s = piece.substr(start, i - start);
      const bool first = start == 0, last = i == piece.size();
      // The lookup form carries the subword prefix on every character but the first, and the word
      // suffix on the last. With "##" and "</w>", the piece "ab" is looked up as "a" and
      // "##b</w>".
      if ((!first && prefix_) || (last && suffix_)) {
        buffer.clear();
        if (!first && prefix_) buffer += *prefix_;
        buffer += s;
        if (last && suffix_) buffer += *suffix_;
        // From here s views buffer, so it holds until the next character rewrites it.
        s = buffer;
      }
      if (auto id = lookup(vocab_, s)) {
        // A pending unknown token lies before this character, so it has to be added first to keep
        // symbols and offsets in text order.
        if (unk) add(unk_id, unk_len);
        unk = false;
        // The length is that of the character in the piece, without any prefix or suffix added for
        // the lookup.
        add(*id, i - start);
        continue;
      }
      if (byte_fallback_) {
        // All or nothing: if one byte has no token, the character falls through to the unknown
        // token.
        bool all = true;
        for (unsigned char b : s) all = all && byte_ids_[b].has_value();
        if (all) {
          // The reference adds byte tokens without first placing a pending
          // unknown token; kept for equal ids.
          for (unsigned char b : s) add(*byte_ids_[b], 1);
          continue;
        }
      }
      // With no unknown token configured, the character gives no symbol and pos stays where it is.
      if (unk_) {
        auto id = lookup(vocab_, *unk_);
        if (!id) return std::unexpected("Unk token `" + *unk_ + "` not found in the vocabulary");
        // Fusing lengthens the pending token instead of starting another: unknown characters of 2
        // and 3 bytes become one token of 5. Without it, the earlier one is added and this one
        // becomes pending.
        if (unk && fuse_unk_) {
          unk_len += i - start;
        } else {
          if (unk) add(unk_id, unk_len);
          unk = true;
          unk_id = *id;
          unk_len = i - start;
        }
      }
    }
    if (unk) add(unk_id, unk_len);
    // The last symbol was linked to an index that does not exist. merge_all relies on -1 to know
    // where the list ends.
    if (!symbols.empty()) symbols.back().next = -1;
    if (!drop_all_) merge_all(symbols);
    for (const Symbol& s : symbols)
      if (s.len) tokens.push_back({s.id, s.start, static_cast<std::size_t>(s.start) + s.len});
  }
  // The copy into out must come before the cache takes tokens by move.
  out.insert(out.end(), tokens.begin(), tokens.end());
  if (cached) {
    std::unique_lock lock(cache_mutex_);
    // A full cache keeps what it has and takes nothing new. If another thread stored the same
    // piece meanwhile, try_emplace leaves that entry as it is.
    if (cache_.size() < cache_capacity) cache_.try_emplace(std::string(piece), std::move(tokens));
  }
  return {};
}

// ------------------------------------------------------------ WordPiece

class WordPiece final : public ModelBase {
 public:
  static std::expected<std::unique_ptr<WordPiece>, std::string> make(const Fields& f) {
    // Checked before anything is read, so a missing or null field is reported by name ahead of
    // errors inside the vocabulary.
    if (auto ok = f.require({"vocab", "unk_token", "continuing_subword_prefix", "max_input_chars_per_word"}); !ok)
      return std::unexpected(ok.error());
    auto m = std::make_unique<WordPiece>();
    auto vocab = read_vocab(f.find("vocab"), m->by_id_, m->sparse_by_id_);
    if (!vocab) return std::unexpected(vocab.error());
    m->vocab_ = std::move(*vocab);
    auto unk = f.optional_string("unk_token");
    auto prefix = f.optional_string("continuing_subword_prefix");
    auto max = f.unsigned_number("max_input_chars_per_word", 100);
    if (!unk) return std::unexpected(unk.error());
    if (!prefix) return std::unexpected(prefix.error());
    if (!max) return std::unexpected(max.error());
    m->unk_ = unk->value_or("[UNK]");
    m->prefix_ = prefix->value_or("##");
    m->max_chars_ = *max;
    return m;
  }

  // Takes the longest vocabulary entry at each position, shortening from the end until one
  // matches. With "un" and "##able", "unable" shrinks to "un" for bytes 0 to 2, and the rest
  // matches at once as "##able" for 2 to 6. There is no backtracking: if some position matches
  // nothing, the whole piece becomes one unknown token.
  std::expected<void, std::string> tokenize(std::string_view piece, std::vector<Token>& out) const override {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < piece.size(); i += char_len(static_cast<unsigned char>(piece[i]))) ++chars;
    const auto unknown = [&]() -> std::expected<void, std::string> {
      auto id = lookup(vocab_, unk_);
      if (!id) return std::unexpected(std::string("WordPiece error: Missing [UNK] token from the vocabulary"));
      out.push_back({*id, 0, piece.size()});
      return {};
    };
    // The limit is in characters, not bytes, and is inclusive: at 100, a piece of 100 characters
    // is still split and one of 101 is unknown.
    if (chars > max_chars_) return unknown();
    // Held back from out until the whole piece has matched, because a later failure replaces these
    // tokens with the unknown one.
    std::vector<Token> sub;
    std::string buffer;
    for (std::size_t start = 0; start < piece.size();) {
      std::size_t end = piece.size();
      std::optional<Token> found;
      while (start < end) {
        std::string_view s = piece.substr(start, end - start);
        if (start > 0) {
          buffer = prefix_;
          buffer += s;
          s = buffer;
        }
        if (auto id = lookup(vocab_, s)) {
          found = Token{*id, start, end};
          break;
        }
        // Drop the last character.
        std::size_t k = end - 1;
        while (k > start && (static_cast<unsigned char>(piece[k]) & 0xC0) == 0x80) --k;
        // k has moved back over UTF-8 continuation bytes (10xxxxxx) to a lead byte, so a two-byte
        // character is dropped whole.
        end = k;
      }
      if (!found) return unknown();
      sub.push_back(*found);
      start = found->end;
    }
    out.insert(out.end(), sub.begin(), sub.end());
    return {};
  }

 private:
  std::string unk_;
  std::string prefix_;
  std::uint64_t max_chars_ = 100;
};

// ------------------------------------------------------------ WordLevel

class WordLevel final : public ModelBase {
 public:
  static std::expected<std::unique_ptr<WordLevel>, std::string> make(const Fields& f) {
    if (auto ok = f.require({"vocab", "unk_token"}); !ok) return std::unexpected(ok.error());
    auto m = std::make_unique<WordLevel>();
    auto vocab = read_vocab(f.find("vocab"), m->by_id_, m->sparse_by_id_);
    if (!vocab) return std::unexpected(vocab.error());
    m->vocab_ = std::move(*vocab);
    auto unk = f.optional_string("unk_token");
    if (!unk) return std::unexpected(unk.error());
    m->unk_ = unk->value_or("<unk>");
    return m;
  }
  // The whole piece becomes one token, its own or the unknown one. The unknown token's id is
  // looked up on use, so its absence fails the first piece that needs it rather than the load.
  std::expected<void, std::string> tokenize(std::string_view piece, std::vector<Token>& out) const override {
    auto id = lookup(vocab_, piece);
    if (!id) id = lookup(vocab_, unk_);
    if (!id) return std::unexpected(std::string("WordLevel error: Missing [UNK] token from the vocabulary"));
    out.push_back({*id, 0, piece.size()});
    return {};
  }

 private:
  std::string unk_;
};

// -------------------------------------------------------------- Unigram

// A score as the reference's JSON reader makes it from the number's text:
// the digits as a 64-bit integer turned into a double, then divided (or
// multiplied) once by a power of ten. That is not always the correctly
// rounded value, and Viterbi ties between equal-length paths follow the
// last bit. The text is the shortest form of the value, as the files are
// written.
double reference_score(double value) {
  if (value == 0 || !std::isfinite(value)) return value;
  char buf[64];
  // For -10.5 the text is -1.05e+01: digits become 105, count 3 and exponent 1 - 2 = -1, so the
  // result is 105 / 10 with the sign put back.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) return value;
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const bool negative = text[0] == '-';
  const std::size_t e = text.find('e');
  // The shortest form of a double has at most 17 significant digits, which fit in 64 bits.
  std::uint64_t digits = 0;
  int count = 0;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (text[i] == '.') continue;
    digits = digits * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++count;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  // Moves the decimal point behind the last digit, since digits was read as a whole number.
  exponent -= count - 1;
  // Entry k holds ten to the power k, up to the largest such power a double can hold. The table is
  // built once, on the first call, and initialisation of a local static is thread-safe.
  static const std::array<double, 309> pow10 = [] {
    std::array<double, 309> t{};
    for (int k = 0; k <= 308; ++k)
      t[static_cast<std::size_t>(k)] = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
    return t;
  }();
  double f = static_cast<double>(digits);
  for (;;) {
    const int k = exponent < 0 ? -exponent : exponent;
    if (k <= 308) {
      if (exponent >= 0)
        f *= pow10[static_cast<std::size_t>(k)];
      else
        f /= pow10[static_cast<std::size_t>(k)];
      break;
    }
    if (exponent >= 0) return value;
    // A larger divisor does not fit in a double, so the division takes steps: an exponent of -320
    // divides by 1e308 and then by 1e12.
    f /= 1e308;
    exponent += 308;
  }
  return negative ? -f : f;
}

// Splits a piece into the vocabulary entries with the highest total score. The trie finds the
// entries that start at a given byte, and scores_ gives their weights by id.
class Unigram final : public ModelBase {
 public:
  static std::expected<std::unique_ptr<Unigram>, std::string> make(const Fields& f) {
    auto m = std::make_unique<Unigram>();
    const Value* vocab = f.find("vocab");
    if (!vocab || !vocab->is_array()) return std::unexpected(f.bad("vocab", "an array of [piece, score]"));
    m->scores_.reserve(vocab->as_array().size());
    for (const Value& e : vocab->as_array()) {
      if (!e.is_array() || e.as_array().size() != 2 || !e.as_array()[0].is_string() || !e.as_array()[1].is_number())
        return std::unexpected(f.bad("vocab", "an array of [piece, score]"));
      const std::string& piece = e.as_array()[0].as_string();
      // The id is the entry's place in the list, so by_id_ and scores_ grow together and share one
      // index.
      const auto id = static_cast<std::uint32_t>(m->by_id_.size());
      m->by_id_.push_back(piece);
      m->scores_.push_back(reference_score(e.as_array()[1].as_number().as_double()));
      // A piece listed again is the later entry's, its id and so its
      // score, as the reference reads the list.
      m->vocab_.insert_or_assign(piece, id);
    }
    {
      // Built from the finished map rather than the list, so that a repeated piece leads to its
      // last id.
      std::vector<std::pair<std::string_view, std::uint32_t>> keys;
      keys.reserve(m->vocab_.size());
      for (const auto& [piece, id] : m->vocab_) keys.emplace_back(piece, id);
      m->pieces_ = ByteTrie(keys);
    }
    // The largest 64-bit value stands for an absent or null unk_id; anything else must be an index
    // into the list.
    auto unk = f.unsigned_number("unk_id", std::numeric_limits<std::uint64_t>::max());
    auto fallback = f.boolean("byte_fallback", false);
    if (!unk) return std::unexpected(unk.error());
    if (!fallback) return std::unexpected(fallback.error());
    if (*unk != std::numeric_limits<std::uint64_t>::max()) {
      if (*unk >= m->scores_.size()) return std::unexpected(std::string("model Unigram: unk_id out of vocabulary"));
      m->unk_id_ = static_cast<std::uint32_t>(*unk);
    }
    m->byte_fallback_ = *fallback;
    // The lowest score is the base from which tokenize prices unknown characters, placing them
    // below every listed piece.
    m->min_score_ = std::numeric_limits<double>::infinity();
    for (double s : m->scores_) m->min_score_ = std::min(m->min_score_, s);
    return m;
  }

  // A Viterbi search: best[i] holds the best path that covers the first i bytes, filled left to
  // right and then followed back from the end. With a and b at -1 each and ab at -1.5, best[2] is
  // first set to -1.5 by ab; the path a, b reaches -2 and does not replace it.
  std::expected<void, std::string> tokenize(std::string_view s, std::vector<Token>& out) const override {
    if (s.empty()) return {};
    // The last piece of the best path to this byte, with the path's total score. An empty
    // starts_at means that no path has reached the byte yet.
    struct Node {
      std::uint32_t id = 0;
      double score = 0;
      std::optional<std::size_t> starts_at;
    };
    constexpr double unk_penalty = 10.0;
    // If the lowest listed score is -8, each unknown character costs -18.
    const double unk_score = min_score_ - unk_penalty;
    // One node per byte boundary, both ends included. best[0] is the start of every path, with
    // score 0 and no piece.
    std::vector<Node> best(s.size() + 1);
    for (std::size_t at = 0; at < s.size();) {
      const double here = best[at].score;
      const std::size_t mblen = char_len(static_cast<unsigned char>(s[at]));
      bool single = false;
      // Every piece that starts here, shortest first.
      std::uint32_t node = ByteTrie::root;
      for (std::size_t k = at; k < s.size(); ++k) {
        node = pieces_.child(node, static_cast<unsigned char>(s[k]));
        if (node == ByteTrie::none) break;
        const std::uint32_t id = pieces_.value(node);
        // The bytes so far only begin longer pieces, so the walk goes on.
        if (id == ByteTrie::none) continue;
        const std::size_t len = k + 1 - at;
        Node& target = best[at + len];
        const double candidate = scores_[id] + here;
        // A tie keeps the path found first, the one whose last piece starts earlier: with a and b
        // at -1 and ab at -2, ab stays.
        if (!target.starts_at || candidate > target.score) target = {id, candidate, at};
        if (len == mblen) single = true;
      }
      // Without a piece for exactly this character, the unknown token covers it, even if longer
      // pieces start here. Either way the next character boundary is reached, so here has a valid
      // score on the next turn.
      if (!single) {
        if (!unk_id_) return std::unexpected(std::string("Encountered an unknown token but `unk_id` is missing"));
        Node& target = best[at + mblen];
        const double candidate = unk_score + here;
        if (!target.starts_at || candidate > target.score) target = {*unk_id_, candidate, at};
      }
      at += mblen;
    }
    // Back from the end; runs of unknown pieces are fused into one.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    // The walk goes backwards, so a run grows at its start and keeps its end: 4 to 5 followed by 3
    // to 4 becomes 3 to 5.
    std::optional<std::pair<std::size_t, std::size_t>> unk_run;
    for (std::size_t end = s.size(); end > 0;) {
      const Node& n = best[end];
      const std::size_t start = *n.starts_at;
      if (unk_id_ && n.id == *unk_id_) {
        unk_run = unk_run ? std::make_pair(start, unk_run->second) : std::make_pair(start, end);
      } else {
        // The run lies after this piece in the text, so it goes first into a list that is built
        // back to front.
        if (unk_run) pieces.push_back(*unk_run);
        unk_run.reset();
        pieces.emplace_back(start, end);
      }
      end = start;
    }
    if (unk_run) pieces.push_back(*unk_run);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      const auto [start, end] = *it;
      const std::string_view piece = s.substr(start, end - start);
      // Looked up by text, since pieces holds byte ranges and a fused run has no id of its own.
      if (auto id = lookup(vocab_, piece)) {
        out.push_back({*id, start, end});
        continue;
      }
      if (byte_fallback_) {
        // The byte tokens count only if every byte has one. Each carries the range of the whole
        // piece, so an unknown é of two bytes gives two tokens with the same start and end.
        std::vector<Token> bytes;
        for (unsigned char b : piece)
          if (auto id = lookup(vocab_, fmt::format("<0x{:02X}>", b))) bytes.push_back({*id, start, end});
        if (bytes.size() == piece.size()) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (!unk_id_) return std::unexpected(std::string("Encountered an unknown token but `unk_id` is missing"));
      out.push_back({*unk_id_, start, end});
    }
    return {};
  }

 private:
  // Indexed by id, with one entry per listed piece, repeated ones included.
  std::vector<double> scores_;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_ = false;
  double min_score_ = 0;
  ByteTrie pieces_;  // the vocabulary, each piece to its id in `vocab_`
};

}  // namespace

// Picks the model from the type field and hands the rest of the object to that model's make. An
// unknown name fails the load.
std::expected<ModelPtr, std::string> make_model(const Value& v) {
  const Fields f(v, "model");
  std::string type;
  if (const Value* t = f.find("type"); t && t->is_string()) {
    type = t->as_string();
  } else if (f.find("merges")) {
    type = "BPE";  // files of old versions leave the type out
  } else {
    return std::unexpected(f.bad("type", "a string"));
  }
  // Each make returns its own pointer type; this turns it into a pointer to the common interface
  // and passes an error through unchanged.
  auto wrap = [](auto r) -> std::expected<ModelPtr, std::string> {
    if (!r) return std::unexpected(r.error());
    return ModelPtr(std::move(*r));
  };
  if (type == "BPE") return wrap(Bpe::make(f));
  if (type == "WordPiece") return wrap(WordPiece::make(f));
  if (type == "WordLevel") return wrap(WordLevel::make(f));
  if (type == "Unigram") return wrap(Unigram::make(f));
  return std::unexpected("unknown model type `" + type + "`");
}

}  // namespace tarnel::runner::tokenizer
