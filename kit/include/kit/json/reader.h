// Pull reading of JSON. Two sources share one interface so that the record
// decoder is written once: `Reader` pulls tokens from text (strict RFC 8259,
// errors with line and column), `ValueReader` walks a parsed `Value` (errors
// without a position).
//
// Errors: the first error met is kept; later calls only finish their side
// effects (a container's closing bracket is still consumed), which decides
// the position that an unpositioned error finally gets from fix_position().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/detail/scan.h"
#include "kit/json/error.h"
#include "kit/json/value.h"

namespace kit::json {

// The kind of the next value.
enum class Next : std::uint8_t { null, boolean, number, string, array, object };

// Nesting beyond this many open arrays and objects is refused.
inline constexpr int kMaxDepth = 128;

// What a number past the range of a double reads as. Records and files
// refuse it ("number out of range"); a protocol peer that must answer every
// valid JSON text it is sent reads it as the infinity of its sign, as
// Python's json does.
enum class OutOfRange : std::uint8_t { refuse, infinity };

// "integer `5`", "floating point `1.5`", "string \"a\"", "map", ...: the found
// part of type and value messages.
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);
std::string describe(const Value& v);

class Reader {
public:
  explicit Reader(std::string_view text, int max_depth = kMaxDepth, OutOfRange out_of_range = OutOfRange::refuse)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), remaining_depth_(max_depth),
        refuse_out_of_range_(out_of_range == OutOfRange::refuse) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  static constexpr bool has_positions = true;

  bool peek(Next& next);
  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  // read_number, and the number's text as it stands in the input (a view
  // into it): for a value that must go back exactly as it came, which a
  // Number cannot always hold ("18446744073709551616", "1.50", "-0").
  bool read_number_text(Number& out, std::string_view& text);
  // The view stays valid until the next call on this reader.
  bool read_string(std::string_view& out);
  bool read_string(std::string& out);

  bool begin_array();
  bool next_element(bool& more);
  bool end_array();
  bool begin_object();
  bool next_key(std::string_view& key, bool& more);
  bool colon();
  bool end_object();

  bool skip_value();
  bool read_value(Value& out);
  // Reads a value kept for a later reader: objects keep repeated keys.
  bool read_buffered(Value& out);

  // Consumes the next value where it is a scalar and fails with
  // "invalid type: FOUND, expected WANTED".
  bool invalid_type(std::string_view expected);
  // Fails with `message`, positioned later by fix_position().
  bool fail(std::string message);
  // Gives the kept error the current position when it has none.
  void fix_position();
  // Only white space may follow the value.
  bool end();
  // Text forms of an enumeration: a value that cannot start one, and the
  // close of its one-key object form.
  bool expected_value();
  bool end_enum_object();

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }

private:
  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }
  bool at_end() const { return p_ == end_; }
  // Errors at the last consumed byte (`here`) or at the next byte (`ahead`).
  bool error_here(std::string_view message);
  bool error_ahead(std::string_view message);
  void set_error(std::string message, const char* at, bool positioned);
  bool ident(std::string_view rest);
  bool scan_number(Number& out, bool check_range = true);
  bool has_fraction_digits(const char* start) const;
  bool scan_string(std::string_view& out, std::string& scratch);
  bool read_value_at(Value& out, bool keep_repeats);
  // Reads a scalar of kind `next` into `out`, which it replaces.
  bool read_scalar(Next next, Value& out);
  bool skip_string();
  bool enter() {
    if (remaining_depth_ <= 1) return enter_slow();
    --remaining_depth_;
    ++p_;
    first_.push_back(1);
    return true;
  }
  static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_;
  bool refuse_out_of_range_;
  // The slow paths of the inline calls below: errors, and everything that is
  // not the plain case.
  bool peek_slow(Next& next);
  bool colon_slow();
  bool next_element_slow(bool& more);
  bool next_key_slow(std::string_view& key, bool& more);
  bool end_array_slow();
  bool end_object_slow();
  bool enter_slow();
  // Consumes `bracket` closing the innermost container, if that comes next.
  bool close_plain(char bracket);

  std::vector<char> first_;  // per open container: no element read yet
  std::string scratch_;
  // Elements and members of the containers read_value() is building.
  std::vector<Value> values_;
  std::vector<Member> members_;
  Error error_;
  bool failed_ = false;
};

class ValueReader {
public:
  // `buffered`: the root came from Reader::read_buffered and may repeat a
  // key, so that a record read from it can refuse the repeat; a Value read
  // from it (a free-form member) keeps each key's last value instead, as
  // reading that member from text does.
  explicit ValueReader(const Value& root, bool buffered = false) : root_(&root), buffered_(buffered) {}
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  static constexpr bool has_positions = false;

  bool peek(Next& next);
  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  bool read_string(std::string_view& out);
  bool read_string(std::string& out);

  bool begin_array();
  bool next_element(bool& more);
  bool end_array();
  bool begin_object();
  bool next_key(std::string_view& key, bool& more);
  bool colon() { return true; }
  bool end_object();

  bool skip_value();
  bool read_value(Value& out);
  // As read by Reader::read_buffered: repeats kept, for a record below to
  // refuse.
  bool read_buffered(Value& out);

  bool invalid_type(std::string_view expected);
  bool fail(std::string message);
  void fix_position() {}
  bool end() { return !failed_; }

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }

private:
  // The value the next read consumes.
  const Value* current() const;
  void advance();

  struct Frame {
    const Value* container;
    std::size_t index;
    bool key_pending;  // object: key given, its value not yet read
  };
  const Value* root_;
  bool buffered_ = false;
  bool root_done_ = false;
  std::vector<Frame> stack_;
  Error error_;
  bool failed_ = false;
};

// The calls a decoder makes for every token are inline for their plain case;
// anything else goes to the out-of-line path, which starts over from the
// same state (the plain case changes nothing until it succeeds).

inline bool Reader::peek(Next& next) {
  skip_ws();
  if (p_ != end_) {
    switch (*p_) {
    case '"': next = Next::string; return true;
    case '{': next = Next::object; return true;
    case '[': next = Next::array; return true;
    case 't':
    case 'f': next = Next::boolean; return true;
    case 'n': next = Next::null; return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': next = Next::number; return true;
    default: break;
    }
  }
  return peek_slow(next);
}

inline bool Reader::read_string(std::string_view& out) {
  ++p_;
  // A string of plain bytes whose closing quote is in the first block.
  if (end_ - p_ >= static_cast<std::ptrdiff_t>(detail::kBlock)) {
    const std::size_t k = detail::first_to_look(p_);
    if (k < detail::kBlock && p_[k] == '"') {
      out = std::string_view(p_, k);
      p_ += k + 1;
      return true;
    }
  }
  return scan_string(out, scratch_);
}

inline bool Reader::read_string(std::string& out) {
  std::string_view v;
  if (!read_string(v)) return false;
  out.assign(v);
  return true;
}

inline bool Reader::colon() {
  skip_ws();
  if (p_ != end_ && *p_ == ':') {
    ++p_;
    return true;
  }
  return colon_slow();
}

inline bool Reader::begin_array() { return enter(); }
inline bool Reader::begin_object() { return enter(); }

inline bool Reader::next_element(bool& more) {
  skip_ws();
  if (p_ != end_) {
    const char c = *p_;
    if (c == ']') {
      more = false;
      return true;
    }
    if (first_.back()) {
      first_.back() = 0;
      more = true;
      return true;
    }
    if (c == ',') {
      const char* q = p_ + 1;
      while (q != end_ && is_ws(*q)) ++q;
      if (q != end_ && *q != ']') {
        p_ = q;
        more = true;
        return true;
      }
    }
  }
  return next_element_slow(more);
}

inline bool Reader::next_key(std::string_view& key, bool& more) {
  skip_ws();
  if (p_ != end_) {
    const char* q = p_;
    if (*q == '}') {
      more = false;
      return true;
    }
    if (!first_.back() && *q == ',') {
      ++q;
      while (q != end_ && is_ws(*q)) ++q;
    } else if (!first_.back()) {
      q = end_;
    }
    if (q != end_ && *q == '"') {
      p_ = q;
      first_.back() = 0;
      more = true;
      return read_string(key);
    }
  }
  return next_key_slow(key, more);
}

inline bool Reader::close_plain(char bracket) {
  skip_ws();
  if (p_ == end_ || *p_ != bracket || first_.empty()) return false;
  ++remaining_depth_;
  first_.pop_back();
  ++p_;
  return true;
}

inline bool Reader::end_array() { return close_plain(']') ? !failed_ : end_array_slow(); }
inline bool Reader::end_object() { return close_plain('}') ? !failed_ : end_object_slow(); }

// Parses one whole JSON text into a Value.
bool parse(std::string_view text, Value& out, Error& error, int max_depth = kMaxDepth,
           OutOfRange out_of_range = OutOfRange::refuse);

}  // namespace kit::json
