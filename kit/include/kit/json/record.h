// Records, enumerations and internally tagged unions, each declared once:
//
//   template <>
//   inline constexpr auto kit::json::record<RpcError> = [] {
//     using namespace kit::json;
//     return Record{"RpcError", deny_unknown,
//                   field("id", &RpcError::id), field("code", &RpcError::code),
//                   optional("details", &RpcError::details, omit_when_absent)};
//   }();
//
//   template <>
//   inline constexpr auto kit::json::enumeration<Mode> = kit::json::Enum<Mode, 2>{
//       "Mode", {{{"semantic", Mode::semantic}, {"visual", Mode::visual}}}};
//
//   template <>  // Shape is a std::variant<Circle, Rect>; names by alternative
//   inline constexpr auto kit::json::tagged<Shape> = kit::json::Tagged<2>{"Shape", "kind", {"circle", "rect"}};
//
//   template <>  // externally tagged: {"circle": {...}}; every alternative a record
//   inline constexpr auto kit::json::external<Shape> = kit::json::External<2>{"Shape", {"circle", "rect"}};
//
// Reading a record (from an object): keys in text order; a known key read
// twice fails "duplicate field"; an unknown key is skipped, captured into the
// extra-keys member, or refused ("unknown field"); afterwards the first
// required field still missing, in declaration order, fails "missing field".
// Optional fields (std::optional members) are absent when missing or null;
// defaulted fields take their default when missing and refuse null. The array
// form gives every field by position; defaulted fields (and optional ones
// where the record allows trailing_optional) may be left off at the end.
#pragma once

#include <array>
#include <bitset>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "kit/json/codec.h"

namespace kit::json {

// ------------------------------------------------------------ declarations

struct NotDeclared {};
template <class T>
inline constexpr auto record = NotDeclared{};
template <class T>
inline constexpr auto enumeration = NotDeclared{};
template <class T>
inline constexpr auto tagged = NotDeclared{};
template <class T>
inline constexpr auto external = NotDeclared{};

template <class T>
concept declared_record = !std::is_same_v<std::remove_cvref_t<decltype(record<T>)>, NotDeclared>;
template <class T>
concept declared_enumeration = !std::is_same_v<std::remove_cvref_t<decltype(enumeration<T>)>, NotDeclared>;
template <class T>
concept declared_tagged = !std::is_same_v<std::remove_cvref_t<decltype(tagged<T>)>, NotDeclared>;
template <class T>
concept declared_external = !std::is_same_v<std::remove_cvref_t<decltype(external<T>)>, NotDeclared>;

// ----------------------------------------------------------------- fields

enum class Presence : std::uint8_t { required, optional, defaulted };

struct omit_when_absent_t {};
inline constexpr omit_when_absent_t omit_when_absent{};

template <class C>
struct codec_t {};
// Reads and writes a u64 member under the name "usize".
inline constexpr codec_t<UsizeCodec> usize{};

template <class T>
struct optional_value {
  using type = T;
};
template <class T>
struct optional_value<std::optional<T>> {
  using type = T;
};

struct no_default {};  // a defaulted field's default is its value-initialised type

template <class C, class M, class ValueCodec, class Default = no_default>
struct Field {
  using owner = C;
  using member_type = M;
  using codec = ValueCodec;  // reads the value itself (the inside of an optional)
  std::string_view name;
  M C::*member;
  Presence presence;
  bool omit_when_absent = false;
  bool may_end_array = false;  // may be left off at the end of the array form
  Default make_default{};
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// A required field; a std::optional member is optional (absent or null), written as null.
template <class C, class M>
constexpr auto field(std::string_view name, M C::*member) {
  if constexpr (is_optional_v<M>)
    return Field<C, M, Codec<typename optional_value<M>::type>>{name, member, Presence::optional};
  else
    return Field<C, M, Codec<M>>{name, member, Presence::required};
}
template <class C, class M, class Cd>
constexpr auto field(std::string_view name, M C::*member, codec_t<Cd>) {
  return Field<C, M, Cd>{name, member, is_optional_v<M> ? Presence::optional : Presence::required};
}

struct trailing_t {};
// An optional field that the array form may leave off at its end.
inline constexpr trailing_t trailing{};

template <class M, class... Opts>
struct codec_of {
  using type = Codec<typename optional_value<M>::type>;
};
template <class M, class Cd, class... Opts>
struct codec_of<M, codec_t<Cd>, Opts...> {
  using type = Cd;
};
template <class M, class O, class... Opts>
struct codec_of<M, O, Opts...> : codec_of<M, Opts...> {};

// An optional field: absent when the key is missing or null. Options:
// omit_when_absent (left out when written), trailing, a codec_t.
template <class C, class M, class... Opts>
constexpr auto optional(std::string_view name, M C::*member, Opts...) {
  static_assert(is_optional_v<M>, "optional fields are std::optional members");
  Field<C, M, typename codec_of<M, Opts...>::type> f{name, member, Presence::optional};
  f.omit_when_absent = (std::is_same_v<Opts, omit_when_absent_t> || ...);
  f.may_end_array = (std::is_same_v<Opts, trailing_t> || ...);
  return f;
}

// A defaulted field: a missing key gives the default (M{} or `make()`), null is refused.
template <class C, class M>
constexpr auto defaulted(std::string_view name, M C::*member) {
  return Field<C, M, Codec<M>>{name, member, Presence::defaulted, false, true};
}
template <class C, class M, class Make>
  requires std::is_invocable_r_v<M, Make>
constexpr auto defaulted(std::string_view name, M C::*member, Make make) {
  return Field<C, M, Codec<M>, Make>{name, member, Presence::defaulted, false, true, make};
}

// ---------------------------------------------------------------- options

struct deny_unknown_t {};
inline constexpr deny_unknown_t deny_unknown{};  // unknown keys fail
struct object_only_t {};
inline constexpr object_only_t object_only{};  // no array form

// Captures the keys no field names, in order of first appearance, into an
// Object (or std::map<std::string, Value>) member; written after the fields,
// or before them with `first`.
template <class C, class M>
struct ExtraKeys {
  M C::*member;
  bool first = false;
};
template <class C, class M>
constexpr auto extra_keys(M C::*member, bool first = false) {
  return ExtraKeys<C, M>{member, first};
}

template <class T>
struct is_field : std::false_type {};
template <class C, class M, class Cd, class D>
struct is_field<Field<C, M, Cd, D>> : std::true_type {};
template <class T>
struct is_extra : std::false_type {};
template <class C, class M>
struct is_extra<ExtraKeys<C, M>> : std::true_type {};

template <class... Parts>
struct Record {
  std::string_view name;
  std::tuple<Parts...> parts;

  constexpr Record(std::string_view n, Parts... p) : name(n), parts(p...) {}

  static constexpr bool deny = (std::is_same_v<Parts, deny_unknown_t> || ...);
  static constexpr bool objects_only = (std::is_same_v<Parts, object_only_t> || ...);
  static constexpr std::size_t field_count = (std::size_t{is_field<Parts>::value} + ... + 0);
  static constexpr bool has_extra = (is_extra<Parts>::value || ...);
};
template <class... Parts>
Record(std::string_view, Parts...) -> Record<Parts...>;

namespace detail {

template <class R>
constexpr auto field_tuple(const R& r) {
  return std::apply(
      [](const auto&... p) {
        return std::tuple_cat([&] {
          if constexpr (is_field<std::remove_cvref_t<decltype(p)>>::value) return std::tuple(p);
          else return std::tuple<>();
        }()...);
      },
      r.parts);
}

template <class R>
constexpr auto extra_part(const R& r) {
  return std::apply(
      [](const auto&... p) {
        return std::tuple_cat([&] {
          if constexpr (is_extra<std::remove_cvref_t<decltype(p)>>::value) return std::tuple(p);
          else return std::tuple<>();
        }()...);
      },
      r.parts);
}

template <class T>
struct RecordInfo {
  static constexpr const auto& rec = record<T>;
  using R = std::remove_cvref_t<decltype(rec)>;
  static constexpr auto fields = field_tuple(rec);
  static constexpr std::size_t N = std::tuple_size_v<decltype(fields)>;
  static constexpr auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, fields);
  static std::string expected() { return "struct " + std::string(rec.name); }
};

template <class F, class S, class T>
bool read_field(const F& f, S& src, T& out) {
  auto& m = out.*(f.member);
  using M = typename F::member_type;
  if constexpr (is_optional_v<M>) {
    Next n;
    if (!src.peek(n)) return false;
    if (n == Next::null) {
      m.reset();
      return src.read_null();
    }
    return F::codec::read(src, m.emplace());
  } else {
    return F::codec::read(src, m);
  }
}

template <class Make, class M>
M call_default(const Make& make) {
  if constexpr (std::is_same_v<Make, no_default>) return M{};
  else return make();
}

// The value of a field whose key never came.
template <class F, class T>
void set_absent(const F& f, T& out) {
  using M = typename F::member_type;
  if (f.presence == Presence::defaulted) out.*(f.member) = call_default<decltype(f.make_default), M>(f.make_default);
  else if constexpr (is_optional_v<M>) (out.*(f.member)).reset();
}

}  // namespace detail

template <class T, class S>
bool read_record_object(S& src, T& out);
template <class T, class S>
bool read_record_array(S& src, T& out, std::string_view expected);

template <declared_record T>
struct Codec<T> {
  using Info = detail::RecordInfo<T>;
  static std::string expected() { return Info::expected(); }

  template <class S>
  static bool read(S& src, T& out) { return read_as(src, out, expected()); }

  // Reads under another name in messages ("struct variant Shape::Rect").
  template <class S>
  static bool read_as(S& src, T& out, std::string_view expected) {
    Next n;
    if (!src.peek(n)) return false;
    if (n == Next::object) return read_record_object(src, out);
    if (n == Next::array && !Info::R::objects_only) return read_record_array(src, out, expected);
    return src.invalid_type(expected);
  }

  template <class W>
  static void write_fields(W& w, const T& v) {
    constexpr auto extras = detail::extra_part(Info::rec);
    auto write_extras = [&] {
      if constexpr (std::tuple_size_v<decltype(extras)> == 1) {
        for (const auto& [k, x] : v.*(std::get<0>(extras).member)) {
          w.key(k);
          write_value(w, x);
        }
      }
    };
    if constexpr (std::tuple_size_v<decltype(extras)> == 1)
      if (std::get<0>(extras).first) write_extras();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using F = std::remove_cvref_t<decltype(f)>;
                const auto& m = v.*(f.member);
                if constexpr (is_optional_v<typename F::member_type>) {
                  if (!m) {
                    if (!f.omit_when_absent) {
                      w.key(f.name);
                      w.null();
                    }
                    return;
                  }
                  w.key(f.name);
                  F::codec::write(w, *m);
                } else {
                  w.key(f.name);
                  F::codec::write(w, m);
                }
              }(),
              ...);
        },
        Info::fields);
    if constexpr (std::tuple_size_v<decltype(extras)> == 1)
      if (!std::get<0>(extras).first) write_extras();
  }

  template <class W>
  static void write(W& w, const T& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
};

template <class T, class S>
bool read_record_object(S& src, T& out) {
  using Info = detail::RecordInfo<T>;
  constexpr std::size_t N = Info::N;
  constexpr auto extras = detail::extra_part(Info::rec);
  using Reader = bool (*)(S&, T&);
  static constexpr auto readers = [] {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Reader, N>{
          +[](S& s, T& o) { return detail::read_field(std::get<I>(Info::fields), s, o); }...};
    }(std::make_index_sequence<N>{});
  }();
  std::bitset<N == 0 ? 1 : N> seen;
  return read_container(src, true, [&] {
    bool more;
    std::string_view key;
    std::size_t guess = 0;  // keys mostly come in declaration order
    while (src.next_key(key, more) && more) {
      std::size_t i = guess;
      if (i >= N || Info::names[i] != key) {
        i = 0;
        while (i < N && Info::names[i] != key) ++i;
      }
      guess = i + 1;
      if (i < N) {
        if (seen[i]) return src.fail(duplicate_field_message(key));
        seen[i] = true;
        if (!src.colon() || !readers[i](src, out)) return false;
        continue;
      }
      if constexpr (std::tuple_size_v<decltype(extras)> == 1) {
        std::string k(key);
        Value v;
        if (!src.colon() || !src.read_value(v)) return false;
        (out.*(std::get<0>(extras).member))[k] = std::move(v);
      } else if constexpr (Info::R::deny) {
        return src.fail(unknown_field_message(key, Info::names));
      } else {
        if (!src.colon() || !src.skip_value()) return false;
      }
    }
    if (src.failed()) return false;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (!ok || seen[I]) return;
            const auto& f = std::get<I>(Info::fields);
            if (f.presence == Presence::required) ok = src.fail(missing_field_message(f.name));
            else detail::set_absent(f, out);
          }(),
          ...);
    }(std::make_index_sequence<N>{});
    return ok;
  });
}

template <class T, class S>
bool read_record_array(S& src, T& out, std::string_view expected) {
  using Info = detail::RecordInfo<T>;
  constexpr std::size_t N = Info::N;
  return read_container(src, false, [&] {
    bool ok = true;
    bool ended = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (!ok) return;
            const auto& f = std::get<I>(Info::fields);
            bool more = false;
            if (!ended) {
              if (!src.next_element(more)) {
                ok = false;
                return;
              }
              ended = !more;
            }
            if (ended) {
              // The length named is the missing field's position, also when
              // a defaulted field before it was left off (as serde counts).
              if (!f.may_end_array) {
                ok = src.fail(invalid_length_message(
                    I, std::string(expected) + " with " + std::to_string(N) + (N == 1 ? " element" : " elements")));
                return;
              }
              detail::set_absent(f, out);
              return;
            }
            ok = detail::read_field(f, src, out);
          }(),
          ...);
    }(std::make_index_sequence<N>{});
    return ok;
  });
}

// ------------------------------------------------------------ enumerations

template <class E, std::size_t N>
struct Enum {
  std::string_view name;
  std::array<std::pair<std::string_view, E>, N> values;

  constexpr std::array<std::string_view, N> names() const {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = values[i].first;
    return out;
  }
  constexpr const E* find(std::string_view s) const {
    for (const auto& [n, e] : values)
      if (n == s) return &e;
    return nullptr;
  }
  constexpr std::string_view name_of(E e) const {
    for (const auto& [n, v] : values)
      if (v == e) return n;
    return {};
  }
};

// Reads a variant name where the source has a string; the tag of a tagged
// union and the key of an enumeration's one-key object form.
template <class S, std::size_t N, class Find>
bool read_variant_name(S& src, const std::array<std::string_view, N>& names, Find&& find) {
  Next n;
  if (!src.peek(n)) return false;
  if (n != Next::string) return src.invalid_type("variant identifier");
  std::string_view s;
  if (!src.read_string(s)) return false;
  if (!find(s)) return fail_here(src, unknown_variant_message(s, names));
  return true;
}

template <declared_enumeration E>
struct Codec<E> {
  static constexpr const auto& decl = enumeration<E>;
  static std::string expected() { return "string or map"; }

  template <class S>
  static bool read(S& src, E& out) {
    static constexpr auto names = decl.names();
    auto find = [&](std::string_view s) {
      const E* e = decl.find(s);
      if (e) out = *e;
      return e != nullptr;
    };
    Next n;
    if (!src.peek(n)) return false;
    if (n == Next::string) return read_variant_name(src, names, find);
    if constexpr (S::has_positions) {
      // Text: a one-key object {"name": null}; anything else is not a value here.
      if (n != Next::object) return src.expected_value();
      if (!src.begin_object()) return false;
      if (!read_variant_name(src, names, find) || !src.colon()) return false;
      Next v;
      if (!src.peek(v)) return false;
      if (v != Next::null) return src.invalid_type("unit");
      if (!src.read_null()) return false;
      return src.end_enum_object();
    } else {
      if (n != Next::object) return src.invalid_type(expected());
      Value obj;
      if (!src.read_value(obj)) return false;
      const Object& o = obj.as_object();
      if (o.size() != 1) return src.fail(invalid_value_message("map", "map with a single key"));
      if (!find(o[0].first)) return src.fail(unknown_variant_message(o[0].first, names));
      if (!o[0].second.is_null())
        return src.fail("invalid type: " + describe(o[0].second) + ", expected unit");
      return true;
    }
  }

  template <class W>
  static void write(W& w, E e) { w.string(decl.name_of(e)); }
};

// ----------------------------------------------------------- tagged unions

// A lookup of a variant name that leaves its index in `which` (N if unknown).
template <std::size_t N>
auto name_finder(const std::array<std::string_view, N>& names, std::size_t& which) {
  return [&names, &which](std::string_view s) {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == s) which = i;
    return which != N;
  };
}

template <std::size_t N>
struct Tagged {
  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> names;
};

template <declared_tagged T>
struct Codec<T> {
  static constexpr const auto& decl = tagged<T>;
  static constexpr std::size_t N = std::variant_size_v<T>;
  static_assert(decl.names.size() == N, "one name per alternative");
  static std::string expected() { return "internally tagged enum " + std::string(decl.name); }

  template <class S>
  static bool read(S& src, T& out) {
    Next n;
    if (!src.peek(n)) return false;
    std::size_t which = N;
    auto find = name_finder(decl.names, which);
    Value rest;  // every other key or element, kept for the chosen alternative
    if (n == Next::object) {
      Object buffer;
      const bool ok = read_container(src, true, [&] {
        bool more;
        std::string_view key;
        bool have_tag = false;
        while (src.next_key(key, more) && more) {
          if (key == decl.tag) {
            if (have_tag) return src.fail(duplicate_field_message(decl.tag));
            have_tag = true;
            if (!src.colon() || !read_variant_name(src, decl.names, find)) return false;
            continue;
          }
          std::string k(key);
          Value v;
          if (!src.colon() || !src.read_buffered(v)) return false;
          buffer.push_back_unchecked(std::move(k), std::move(v));
        }
        if (src.failed()) return false;
        if (!have_tag) return src.fail(missing_field_message(decl.tag));
        return true;
      });
      if (!ok) return false;
      rest = Value(std::move(buffer));
    } else if (n == Next::array) {
      Array buffer;
      const bool ok = read_container(src, false, [&] {
        bool more;
        if (!src.next_element(more)) return false;
        if (!more) return src.fail(missing_field_message(decl.tag));
        if (!read_variant_name(src, decl.names, find)) return false;
        while (src.next_element(more) && more)
          if (!src.read_buffered(buffer.emplace_back())) return false;
        return !src.failed();
      });
      if (!ok) return false;
      rest = Value(std::move(buffer));
    } else {
      return src.invalid_type(expected());
    }
    return read_alternative(src, out, which, rest, std::make_index_sequence<N>{});
  }

  template <class W>
  static void write(W& w, const T& v) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          w.begin_object();
          w.key(decl.tag);
          w.string(decl.names[v.index()]);
          Codec<A>::write_fields(w, alt);
          w.end_object();
        },
        v);
  }

private:
  template <class S, std::size_t... I>
  static bool read_alternative(S& src, T& out, std::size_t which, const Value& rest, std::index_sequence<I...>) {
    bool ok = false;
    (
        [&] {
          if (which != I) return;
          using A = std::variant_alternative_t<I, T>;
          constexpr std::size_t fields = Codec<A>::Info::N;
          // The array form with more elements than the variant has fields:
          // the fields are read from the first ones, then the surplus fails
          // "invalid length {all}, expected {fields} elements in sequence".
          const Array* elements = rest.if_array();
          const bool surplus = elements && elements->size() > fields;
          const Value head = surplus ? Value(Array(elements->begin(), elements->begin() + fields)) : Value();
          ValueReader vr(surplus ? head : rest, true);
          A alt{};
          const std::string name = "struct variant " + std::string(decl.name) + "::" + std::string(Codec<A>::Info::rec.name);
          if (!Codec<A>::read_as(vr, alt, name)) {
            src.fail(vr.take_error().message);  // positioned by the enclosing container
          } else if (surplus) {
            const std::string count = std::to_string(fields) + (fields == 1 ? " element" : " elements");
            src.fail(invalid_length_message(elements->size(), count + " in sequence"));
          } else {
            out = std::move(alt);
            ok = true;
          }
        }(),
        ...);
    return ok;
  }
};

// -------------------------------------------------- externally tagged unions

// An object whose one key names the alternative and whose value is that
// alternative's record (its "body"): {"circle": {"radius": 1}}. A body may
// also take the record's array form. A bare string naming an alternative is
// refused, since every alternative has a body.
template <std::size_t N>
struct External {
  std::string_view name;
  std::array<std::string_view, N> names;
};

template <declared_external T>
struct Codec<T> {
  static constexpr const auto& decl = external<T>;
  static constexpr std::size_t N = std::variant_size_v<T>;
  static_assert(decl.names.size() == N, "one name per alternative");
  static std::string expected() { return "string or map"; }

  template <class S>
  static bool read(S& src, T& out) {
    std::size_t which = N;
    auto find = name_finder(decl.names, which);
    Next n;
    if (!src.peek(n)) return false;
    if (n == Next::string) {
      if (!read_variant_name(src, decl.names, find)) return false;
      return src.fail(std::string(kUnitVariant));
    }
    if constexpr (S::has_positions) {
      if (n != Next::object) return src.expected_value();
      if (!src.begin_object()) return false;
      if (!read_variant_name(src, decl.names, find) || !src.colon()) return false;
      if (!read_body(src, out, which, std::make_index_sequence<N>{})) return false;
      return src.end_enum_object();
    } else {
      if (n != Next::object) return src.invalid_type(expected());
      Value obj;
      if (!src.read_value(obj)) return false;
      const Object& o = obj.as_object();
      if (o.size() != 1) return src.fail(invalid_value_message("map", "map with a single key"));
      if (!find(o[0].first)) return src.fail(unknown_variant_message(o[0].first, decl.names));
      const Value& body = o[0].second;
      if (!body.is_object()) return src.fail("invalid type: " + describe(body) + ", expected struct variant");
      ValueReader vr(body);
      if (read_body(vr, out, which, std::make_index_sequence<N>{})) return true;
      return src.fail(vr.take_error().message);
    }
  }

  template <class W>
  static void write(W& w, const T& v) {
    std::visit(
        [&](const auto& alt) {
          w.begin_object();
          w.key(decl.names[v.index()]);
          Codec<std::remove_cvref_t<decltype(alt)>>::write(w, alt);
          w.end_object();
        },
        v);
  }

 private:
  static constexpr std::string_view kUnitVariant = "invalid type: unit variant, expected struct variant";

  template <class S, std::size_t... I>
  static bool read_body(S& src, T& out, std::size_t which, std::index_sequence<I...>) {
    bool ok = false;
    (
        [&] {
          if (which != I) return;
          using A = std::variant_alternative_t<I, T>;
          A alt{};
          const std::string name =
              "struct variant " + std::string(decl.name) + "::" + std::string(Codec<A>::Info::rec.name);
          if (Codec<A>::read_as(src, alt, name)) {
            out = std::move(alt);
            ok = true;
          }
        }(),
        ...);
    return ok;
  }
};

// --------------------------------------------------------------- entry points

// Reads a T from one whole JSON text: only white space may follow it.
template <class T>
bool read_text(std::string_view text, T& out, Error& error) {
  Reader r(text);
  if (Codec<T>::read(r, out) && r.end()) return true;
  error = r.take_error();
  return false;
}

template <class T>
bool read_value(const Value& v, T& out, Error& error) {
  ValueReader r(v);
  if (Codec<T>::read(r, out)) return true;
  error = r.take_error();
  return false;
}

}  // namespace kit::json
