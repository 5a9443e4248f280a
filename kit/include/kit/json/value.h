// A JSON document tree that keeps what was read: numbers keep the kind they
// were read as (unsigned, signed or floating point), objects keep their key
// order. A key given twice keeps its first position and takes the later value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kit::json {

class Value;

// A JSON number as it was read or built: integers that fit 64 bits stay exact.
class Number {
public:
  enum class Kind : std::uint8_t { unsigned_int, signed_int, floating };

  constexpr Number() = default;
  constexpr static Number from_u64(std::uint64_t v) {
    Number n;
    n.kind_ = Kind::unsigned_int;
    n.u_ = v;
    return n;
  }
  // Non-negative values are kept as unsigned, as a reader would produce them.
  constexpr static Number from_i64(std::int64_t v) {
    if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
    Number n;
    n.kind_ = Kind::signed_int;
    n.i_ = v;
    return n;
  }
  constexpr static Number from_double(double v) {
    Number n;
    n.kind_ = Kind::floating;
    n.d_ = v;
    return n;
  }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_u64() const { return kind_ == Kind::unsigned_int; }
  constexpr bool is_i64() const { return kind_ == Kind::signed_int; }
  constexpr bool is_double() const { return kind_ == Kind::floating; }
  constexpr std::uint64_t u64() const { return kind_ == Kind::unsigned_int ? u_ : 0; }
  constexpr std::int64_t i64() const { return kind_ == Kind::signed_int ? i_ : 0; }
  constexpr double f64() const { return kind_ == Kind::floating ? d_ : 0.0; }
  // The value as a double, whatever its kind.
  constexpr double as_double() const {
    switch (kind_) {
    case Kind::unsigned_int: return static_cast<double>(u_);
    case Kind::signed_int: return static_cast<double>(i_);
    case Kind::floating: break;
    }
    return d_;
  }

  friend constexpr bool operator==(const Number& a, const Number& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
    case Kind::unsigned_int: return a.u_ == b.u_;
    case Kind::signed_int: return a.i_ == b.i_;
    case Kind::floating: break;
    }
    return a.d_ == b.d_;
  }

private:
  Kind kind_ = Kind::unsigned_int;
  union {
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double d_;
  };
};

using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

// An insertion-ordered object. Lookups are linear for small objects and go
// through a lazily built hash index for large ones, so reading an object with
// many keys stays linear.
class Object {
public:
  Object();
  Object(std::initializer_list<Member> members);
  Object(const Object& other);
  Object(Object&&) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&&) noexcept;
  ~Object();

  std::size_t size() const;
  bool empty() const;
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  std::vector<Member>::iterator begin();
  std::vector<Member>::iterator end();
  const Member& operator[](std::size_t i) const;
  const std::vector<Member>& members() const { return members_; }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Sets `key`: a new key goes last, an existing key keeps its place.
  Value& insert_or_assign(std::string key, Value value);
  // Appends without looking for an earlier equal key. For buffers whose
  // duplicates a later reader must still see.
  void push_back_unchecked(std::string key, Value value);
  // The value of `key`, inserted as null at the end when absent.
  Value& operator[](std::string_view key);

  // Removes `key` by moving the last member into its place (order changes).
  bool erase(std::string_view key);
  // Removes `key` keeping the order of the others.
  bool erase_ordered(std::string_view key);
  void clear();
  void reserve(std::size_t n);

  friend bool operator==(const Object& a, const Object& b);

private:
  friend class Reader;  // builds objects whose keys it has already checked
  explicit Object(std::vector<Member> members);

  std::size_t index_of(std::string_view key) const;  // size() when absent
  void drop_index() const;
  void index_member(std::size_t i) const;

  std::vector<Member> members_;
  struct Index;
  mutable std::unique_ptr<Index> index_;
};

class Value {
public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(n) {}
  Value(int v) : v_(Number::from_i64(v)) {}
  Value(long v) : v_(Number::from_i64(v)) {}
  Value(long long v) : v_(Number::from_i64(v)) {}
  Value(unsigned v) : v_(Number::from_u64(v)) {}
  Value(unsigned long v) : v_(Number::from_u64(v)) {}
  Value(unsigned long long v) : v_(Number::from_u64(v)) {}
  Value(double d) : v_(Number::from_double(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors for a known kind; calling the wrong one is a programming error.
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Checked accessors: null when the kind differs.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const Number* if_number() const { return std::get_if<Number>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Member lookup on an object; null for other kinds and absent keys.
  const Value* find(std::string_view key) const {
    auto* o = if_object();
    return o ? o->find(key) : nullptr;
  }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
  friend class Reader;  // builds values in place

  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
inline std::vector<Member>::iterator Object::begin() { return members_.begin(); }
inline std::vector<Member>::iterator Object::end() { return members_.end(); }
inline const Member& Object::operator[](std::size_t i) const { return members_[i]; }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// A deep copy that keeps number kinds and key order.
Value to_json_text_value(const Value& v);
// Copies each element in order into one array value.
Value to_json_array(const std::vector<Value>& values);

}  // namespace kit::json
