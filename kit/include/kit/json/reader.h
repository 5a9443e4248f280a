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

#include "kit/json/error.h"
#include "kit/json/value.h"

namespace kit::json {

// The kind of the next value.
enum class Next : std::uint8_t { null, boolean, number, string, array, object };

// Nesting beyond this many open arrays and objects is refused.
inline constexpr int kMaxDepth = 128;

// "integer `5`", "floating point `1.5`", "string \"a\"", "map", ...: the found
// part of type and value messages.
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);
std::string describe(const Value& v);

class Reader {
public:
  explicit Reader(std::string_view text, int max_depth = kMaxDepth)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), remaining_depth_(max_depth) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  static constexpr bool has_positions = true;

  bool peek(Next& next);
  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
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
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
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
  bool skip_string();
  bool enter();

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_;
  std::vector<bool> first_;  // per open container: no element read yet
  std::string scratch_;
  Error error_;
  bool failed_ = false;
};

class ValueReader {
public:
  explicit ValueReader(const Value& root) : root_(&root) {}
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
  bool read_buffered(Value& out) { return read_value(out); }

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
  bool root_done_ = false;
  std::vector<Frame> stack_;
  Error error_;
  bool failed_ = false;
};

// Parses one whole JSON text into a Value.
bool parse(std::string_view text, Value& out, Error& error, int max_depth = kMaxDepth);

}  // namespace kit::json
