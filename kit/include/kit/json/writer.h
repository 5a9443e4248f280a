// JSON writers. All three take the same calls, so one generic record writer
// serves them: compact text (no white space), indented text (two spaces, as
// Python's json.dumps(indent=2, ensure_ascii=False) lays it out) and a Value
// tree built in memory.
//
// Strings escape only the quote, the backslash and U+0000-U+001F (\b \f \n \r
// \t short forms, \u00xx otherwise); everything else is written as UTF-8.
// Doubles take the shortest round-trip form; non-finite doubles are null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json/value.h"

namespace kit::json {

void append_escaped(std::string& out, std::string_view s);  // with the quotes
void append_escaped_text(std::string& out, std::string_view s);  // without them

class CompactWriter {
public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void null() { item(); out_ += "null"; }
  void boolean(bool b) { item(); out_ += b ? "true" : "false"; }
  void number(const Number& n);
  void u64(std::uint64_t v) { number(Number::from_u64(v)); }
  void i64(std::int64_t v) { number(Number::from_i64(v)); }
  void f64(double v) { number(Number::from_double(v)); }
  void string(std::string_view s) { item(); append_escaped(out_, s); }
  void begin_array() { item(); out_.push_back('['); first_.push_back(true); }
  void end_array() { first_.pop_back(); out_.push_back(']'); }
  void begin_object() { item(); out_.push_back('{'); first_.push_back(true); }
  void key(std::string_view k) {
    item();
    append_escaped(out_, k);
    out_.push_back(':');
    after_key_ = true;
  }
  void end_object() { first_.pop_back(); out_.push_back('}'); }

private:
  void item() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_.push_back(',');
      first_.back() = false;
    }
  }
  std::string& out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

class IndentedWriter {
public:
  explicit IndentedWriter(std::string& out, int indent = 2) : out_(out), indent_(indent) {}

  void null() { item(); out_ += "null"; }
  void boolean(bool b) { item(); out_ += b ? "true" : "false"; }
  void number(const Number& n);
  void u64(std::uint64_t v) { number(Number::from_u64(v)); }
  void i64(std::int64_t v) { number(Number::from_i64(v)); }
  void f64(double v) { number(Number::from_double(v)); }
  void string(std::string_view s) { item(); append_escaped(out_, s); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void begin_object() { open('{'); }
  void key(std::string_view k) {
    item();
    append_escaped(out_, k);
    out_ += ": ";
    after_key_ = true;
  }
  void end_object() { close('}'); }

private:
  void item();
  void open(char c);
  void close(char c);
  void newline();
  std::string& out_;
  int indent_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Builds a Value; take() hands it over once the outermost value is complete.
class ValueBuilder {
public:
  void null() { put(Value()); }
  void boolean(bool b) { put(Value(b)); }
  void number(const Number& n) { put(Value(n)); }
  void u64(std::uint64_t v) { number(Number::from_u64(v)); }
  void i64(std::int64_t v) { number(Number::from_i64(v)); }
  void f64(double v) { number(Number::from_double(v)); }
  void string(std::string_view s) { put(Value(std::string(s))); }
  void begin_array() { stack_.push_back(put(Value(Array{}))); }
  void end_array() { stack_.pop_back(); }
  void begin_object() { stack_.push_back(put(Value(Object{}))); }
  void key(std::string_view k) { key_.assign(k); }
  void end_object() { stack_.pop_back(); }

  Value take() { return std::move(root_); }

private:
  Value* put(Value v);
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
};

// Writes a Value through any writer, keys in stored order.
template <class W>
void write_value(W& w, const Value& v) {
  switch (v.kind()) {
  case Value::Kind::null: w.null(); break;
  case Value::Kind::boolean: w.boolean(v.as_bool()); break;
  case Value::Kind::number: w.number(v.as_number()); break;
  case Value::Kind::string: w.string(v.as_string()); break;
  case Value::Kind::array:
    w.begin_array();
    for (const auto& e : v.as_array()) write_value(w, e);
    w.end_array();
    break;
  case Value::Kind::object:
    w.begin_object();
    for (const auto& [k, m] : v.as_object()) {
      w.key(k);
      write_value(w, m);
    }
    w.end_object();
    break;
  }
}

// Appends the compact text of `v`: the bytes CompactWriter writes, straight
// from the tree without the writer's per-token state (large request bodies).
void append_compact(std::string& out, const Value& v);
std::string to_compact(const Value& v);
std::string to_indented(const Value& v);

// The compact text with DEL, U+0080-U+009F (U+0085 among them), U+2028 and
// U+2029 written as \u escapes too: the same value for any JSON reader, for
// texts a model, a line reader or a terminal reads, where a reader that
// splits at every Unicode line boundary would end a line inside a string and
// a terminal would act on a C1 control (U+009B is a one-character CSI).
std::string to_compact_line_safe(const Value& v);
// The same escapes applied in place to JSON text from our writers (those
// characters only ever stand inside its strings).
void make_line_safe(std::string& json_text);

}  // namespace kit::json
