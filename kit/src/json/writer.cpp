#include "kit/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "kit/json/number_text.h"

namespace kit::json {

namespace {

void append_number(std::string& out, const Number& n) {
  char buf[32];
  switch (n.kind()) {
  case Number::Kind::unsigned_int: {
    auto r = std::to_chars(buf, buf + sizeof buf, n.u64());
    out.append(buf, r.ptr);
    return;
  }
  case Number::Kind::signed_int: {
    auto r = std::to_chars(buf, buf + sizeof buf, n.i64());
    out.append(buf, r.ptr);
    return;
  }
  case Number::Kind::floating: break;
  }
  if (!std::isfinite(n.f64()))
    out += "null";
  else
    append_double(out, n.f64());
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skip eight plain bytes at a time (no quote, backslash or control).
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
      const std::uint64_t special = ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
      if (special & highs) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

void CompactWriter::number(const Number& n) {
  item();
  append_number(out_, n);
}

void IndentedWriter::number(const Number& n) {
  item();
  append_number(out_, n);
}

void IndentedWriter::newline() {
  out_.push_back('\n');
  out_.append(first_.size() * static_cast<std::size_t>(indent_), ' ');
}

void IndentedWriter::item() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  newline();
}

void IndentedWriter::open(char c) {
  item();
  out_.push_back(c);
  first_.push_back(true);
}

void IndentedWriter::close(char c) {
  const bool empty = first_.back();
  first_.pop_back();
  if (!empty) newline();
  out_.push_back(c);
}

Value* ValueBuilder::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Value* top = stack_.back();
  if (Array* a = top->if_array()) {
    a->push_back(std::move(v));
    return &a->back();
  }
  return &top->as_object().insert_or_assign(std::move(key_), std::move(v));
}

void append_compact(std::string& out, const Value& v) {
  switch (v.kind()) {
  case Value::Kind::null: out += "null"; return;
  case Value::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
  case Value::Kind::number: append_number(out, v.as_number()); return;
  case Value::Kind::string: append_escaped(out, v.as_string()); return;
  case Value::Kind::array: {
    out.push_back('[');
    const auto& a = v.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out.push_back(',');
      append_compact(out, a[i]);
    }
    out.push_back(']');
    return;
  }
  case Value::Kind::object: {
    out.push_back('{');
    const auto& o = v.as_object();
    for (std::size_t i = 0; i < o.size(); ++i) {
      if (i) out.push_back(',');
      append_escaped(out, o[i].first);
      out.push_back(':');
      append_compact(out, o[i].second);
    }
    out.push_back('}');
    return;
  }
  }
}

std::string to_compact(const Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

std::string to_indented(const Value& v) {
  std::string out;
  IndentedWriter w(out);
  write_value(w, v);
  return out;
}

}  // namespace kit::json
