// Reading the parts of a `tokenizer.json` document: each component is an
// object tagged by its "type"; a field of the wrong type or an unknown tag
// fails the load with a message naming the component and the field.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/json/value.h"

namespace tarnel::runner::tokenizer {

// The fields a component of one type must give.
struct Required {
  std::string_view type;
  std::initializer_list<std::string_view> keys;
};

class Fields {
 public:
  Fields(const kit::json::Value& v, std::string_view what) : v_(v), what_(what) {}

  bool is_object() const { return v_.is_object(); }
  const kit::json::Value* find(std::string_view key) const { return v_.is_object() ? v_.find(key) : nullptr; }

  std::expected<std::string, std::string> string(std::string_view key) const {
    const auto* f = find(key);
    if (!f || !f->is_string()) return std::unexpected(bad(key, "a string"));
    return f->as_string();
  }
  // Absent or null gives nullopt.
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const {
    const auto* f = find(key);
    if (!f || f->is_null()) return std::optional<std::string>{};
    if (!f->is_string()) return std::unexpected(bad(key, "a string"));
    return std::optional<std::string>(f->as_string());
  }
  std::expected<bool, std::string> boolean(std::string_view key, bool fallback) const {
    const auto* f = find(key);
    if (!f || f->is_null()) return fallback;
    if (!f->is_bool()) return std::unexpected(bad(key, "a boolean"));
    return f->as_bool();
  }
  std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const {
    const auto* f = find(key);
    if (!f || f->is_null()) return std::optional<bool>{};
    if (!f->is_bool()) return std::unexpected(bad(key, "a boolean"));
    return std::optional<bool>(f->as_bool());
  }
  std::expected<std::uint64_t, std::string> unsigned_number(std::string_view key, std::uint64_t fallback) const {
    const auto* f = find(key);
    if (!f || f->is_null()) return fallback;
    if (!f->is_number() || !f->as_number().is_u64()) return std::unexpected(bad(key, "an unsigned integer"));
    return f->as_number().u64();
  }

  // Fields the reference has no default for: absent or null fails the load
  // there, so it does here.
  std::expected<void, std::string> require(std::initializer_list<std::string_view> keys) const {
    for (std::string_view key : keys) {
      const auto* f = find(key);
      if (!f) return std::unexpected(std::string(what_) + ": missing field `" + std::string(key) + "`");
      if (f->is_null())
        return std::unexpected(std::string(what_) + ": field `" + std::string(key) + "` must not be null");
    }
    return {};
  }
  std::expected<void, std::string> require_for(std::string_view type, std::span<const Required> table) const {
    for (const Required& r : table)
      if (r.type == type) return require(r.keys);
    return {};
  }

  std::string bad(std::string_view key, std::string_view expected) const {
    return std::string(what_) + ": field `" + std::string(key) + "` must be " + std::string(expected);
  }

 private:
  const kit::json::Value& v_;
  std::string_view what_;
};

}  // namespace tarnel::runner::tokenizer
