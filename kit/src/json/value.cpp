/*
 * Keeps JSON object members in a vector and finds them by key, with a linear scan up to 16 members
 * and a hash index above that. Lookups, inserts and erases go through index_of(), which returns
 * the member count when the key is missing. The index is a cache: a lookup builds it, appends
 * extend it, and a change of positions drops it. The conversion functions at the end rebuild
 * arrays and objects recursively.
 */
#include "kit/json/value.h"

#include <functional>

namespace kit::json {

namespace {
// Below this size a linear scan beats hashing.
constexpr std::size_t kIndexThreshold = 16;
// Marks a free slot, so member positions must stay below this value.
constexpr std::uint32_t kEmpty = 0xffffffffu;

std::size_t hash_key(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

// Open addressing over member positions; the keys themselves stay in the
// members, so moving members never invalidates the index.
struct Object::Index {
  std::vector<std::uint32_t> slots;
  std::size_t mask = 0;
};

Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) insert_or_assign(m.first, m.second);
}
Object::Object() = default;
// Takes the members as they are, duplicates included. Lookups then find the first of equal keys,
// by scan or by index, because lower positions enter the probe run earlier.
Object::Object(std::vector<Member> members) : members_(std::move(members)) {}
Object::Object(const Object& other) : members_(other.members_) {}
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    members_ = other.members_;
    index_.reset();
  }
  return *this;
}
Object::~Object() = default;

void Object::drop_index() const { index_.reset(); }

void Object::index_member(std::size_t i) const {
  auto& idx = *index_;
  std::size_t h = hash_key(members_[i].first) & idx.mask;
  while (idx.slots[h] != kEmpty) h = (h + 1) & idx.mask;
  idx.slots[h] = static_cast<std::uint32_t>(i);
}

// Const, yet it may build the index, for instance on behalf of find() const.
std::size_t Object::index_of(std::string_view key) const {
  const std::size_t n = members_.size();
  if (n <= kIndexThreshold) {
    for (std::size_t i = 0; i < n; ++i)
      if (members_[i].first == key) return i;
    return n;
  }
  // Slots stay at least twice the members, so every probe run meets a free slot and the search
  // loop ends. With 17 members the capacity grows from 64 to 128 (at least 68), which lasts up to
  // 64 members; the 65th forces a rebuild with 512.
  if (!index_ || index_->slots.size() < n * 2) {
    index_ = std::make_unique<Index>();
    std::size_t cap = 64;
    while (cap < n * 4) cap <<= 1;
    index_->slots.assign(cap, kEmpty);
    index_->mask = cap - 1;
    for (std::size_t i = 0; i < n; ++i) index_member(i);
  }
  const auto& idx = *index_;
  for (std::size_t h = hash_key(key) & idx.mask;; h = (h + 1) & idx.mask) {
    const std::uint32_t s = idx.slots[h];
    if (s == kEmpty) return n;
    if (members_[s].first == key) return s;
  }
}

const Value* Object::find(std::string_view key) const {
  const std::size_t i = index_of(key);
  return i < members_.size() ? &members_[i].second : nullptr;
}

Value* Object::find(std::string_view key) {
  const std::size_t i = index_of(key);
  return i < members_.size() ? &members_[i].second : nullptr;
}

Value& Object::insert_or_assign(std::string key, Value value) {
  const std::size_t i = index_of(key);
  if (i < members_.size()) {
    members_[i].second = std::move(value);
    return members_[i].second;
  }
  push_back_unchecked(std::move(key), std::move(value));
  return members_.back().second;
}

// Skips the duplicate check, so the caller must know the key is new or accept that lookups see
// only the first one.
void Object::push_back_unchecked(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
  if (index_) {
    if (index_->slots.size() < members_.size() * 2)
      drop_index();  // rebuilt larger on the next lookup
    else
      index_member(members_.size() - 1);
  }
}

Value& Object::operator[](std::string_view key) {
  const std::size_t i = index_of(key);
  if (i < members_.size()) return members_[i].second;
  push_back_unchecked(std::string(key), Value());
  return members_.back().second;
}

// Fills the gap with the last member, which avoids shifting the rest but changes the order;
// erase_ordered() keeps it. Both drop the index because it stores positions.
bool Object::erase(std::string_view key) {
  const std::size_t i = index_of(key);
  if (i == members_.size()) return false;
  if (i + 1 != members_.size()) members_[i] = std::move(members_.back());
  members_.pop_back();
  drop_index();
  return true;
}

bool Object::erase_ordered(std::string_view key) {
  const std::size_t i = index_of(key);
  if (i == members_.size()) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
  drop_index();
  return true;
}

void Object::clear() {
  members_.clear();
  drop_index();
}

Value to_json_text_value(const Value& v) {
  switch (v.kind()) {
  case Value::Kind::array: return to_json_array(v.as_array());
  case Value::Kind::object: {
    Object out;
    out.reserve(v.as_object().size());
    for (const auto& [k, m] : v.as_object()) out.push_back_unchecked(k, to_json_text_value(m));
    return out;
  }
  default: return v;
  }
}

Value to_json_array(const std::vector<Value>& values) {
  Array out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(to_json_text_value(v));
  return out;
}

}  // namespace kit::json
