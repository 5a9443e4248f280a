// The basic URL parser: a state machine over the bytes of the input. Every
// character that steers it is ASCII, and every byte above 0x7E is in every
// percent-encode set, so working on UTF-8 bytes gives the same result as
// working on code points.
//
// The loop keeps the standard's pointer discipline: a state that "decreases
// the pointer" makes the next round see the same character again, and the
// loop stops after the round that saw the end of input.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "char_class.h"
#include "kit/url/percent.h"
#include "kit/url/url.h"
#include "plain.h"

namespace kit::url {

namespace detail {

struct UrlParser {
  static std::expected<Url, UrlError> run(std::string_view input, const Url* base);
  static bool plain(std::string_view input, Url& url);
};

}  // namespace detail

namespace {

using detail::is_ascii_alpha;
using detail::is_ascii_digit;

enum class State : std::uint8_t {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

constexpr int kEof = -1;

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Reads the UTF-8 sequence at `s[i]` and sets `length` to the bytes it
// takes. Returns false for an ill-formed sequence; `length` is then its
// maximal ill-formed prefix, which a decoder replaces with one U+FFFD.
bool next_utf8(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  length = 1;
  if (b0 < 0x80) return true;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return false;
  }
  for (int k = 0; k < need; ++k) {
    if (i + length >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + length]);
    if (b < lo || b > hi) return false;
    lo = 0x80;
    hi = 0xBF;
    ++length;
  }
  return true;
}

// Drops leading and trailing C0 controls and spaces and every tab and
// newline, and replaces ill-formed UTF-8 with U+FFFD. Returns a view of
// `input` when nothing else needs changing, else of `storage`.
std::string_view clean_input(std::string_view input, std::string& storage) {
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);

  // Most inputs are plain ASCII without tabs or newlines: nothing to change.
  // Eight bytes at a time past those with no byte below 0x0E or above 0x7F.
  std::size_t i = 0;
  for (; input.size() - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, input.data() + i, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    if ((((w - ones * 0x0E) & ~w) | w) & highs) break;
  }
  bool needs_copy = false;
  for (std::size_t length = 1; i < input.size() && !needs_copy; i += length) {
    if (static_cast<unsigned char>(input[i]) < 0x80) {
      needs_copy = is_tab_or_newline(input[i]);
      length = 1;
    } else {
      needs_copy = !next_utf8(input, i, length);
    }
  }
  if (!needs_copy) return input;

  storage.reserve(input.size() + 8);
  for (std::size_t i = 0, length = 0; i < input.size(); i += length) {
    if (!next_utf8(input, i, length)) {
      storage += "\xEF\xBF\xBD";
    } else if (!is_tab_or_newline(input[i])) {
      storage.append(input, i, length);
    }
  }
  return storage;
}

bool equals_2e(std::string_view s, std::size_t at) {
  return s.size() >= at + 3 && s[at] == '%' && s[at + 1] == '2' && (s[at + 2] == 'e' || s[at + 2] == 'E');
}

// "." or "%2e", in any case.
bool is_single_dot(std::string_view s) { return s == "." || (s.size() == 3 && equals_2e(s, 0)); }

// "..", ".%2e", "%2e." or "%2e%2e", in any case.
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && equals_2e(s, 1)) || (equals_2e(s, 0) && s[3] == '.');
    case 6:
      return equals_2e(s, 0) && equals_2e(s, 3);
    default:
      return false;
  }
}

void append_encoded(std::string& out, char c, EncodeSet set) {
  const auto b = static_cast<unsigned char>(c);
  if (in_encode_set(b, set)) {
    detail::append_percent_byte(out, b);
  } else {
    out.push_back(c);
  }
}

Host empty_host() { return Host{}; }

// The bytes that end a run of plain text in each state that reads runs: one
// bit per kind of run, looked up in a table to keep the inner loops tight.
enum Run : std::uint8_t {
  kRunPath = 1,               // / ? #
  kRunSpecialPath = 2,        // / \ ? #
  kRunOpaquePath = 4,         // ? #
  kRunQuery = 8,              // #
  kRunAuthority = 16,         // @ / ? #
  kRunSpecialAuthority = 32,  // @ / \ ? #
  kRunHost = 64,              // : / ? # [ ]
  kRunSpecialHost = 128,      // : / \ ? # [ ]
};

constexpr std::array<std::uint8_t, 256> make_stops() {
  std::array<std::uint8_t, 256> t{};
  auto add = [&](std::uint8_t run, std::string_view chars) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= run;
  };
  add(kRunPath, "/?#");
  add(kRunSpecialPath, "/\\?#");
  add(kRunOpaquePath, "?#");
  add(kRunQuery, "#");
  add(kRunAuthority, "@/?#");
  add(kRunSpecialAuthority, "@/\\?#");
  add(kRunHost, ":/?#[]");
  add(kRunSpecialHost, ":/\\?#[]");
  return t;
}

constexpr auto kStops = make_stops();

// The end of the run of bytes from `from` that holds no stop of `run`.
std::size_t run_end(std::string_view in, std::size_t from, Run run) {
  while (from < in.size() && (kStops[static_cast<unsigned char>(in[from])] & run) == 0) ++from;
  return from;
}

// The path segments that can still come from `in[from, ...)`: one per slash
// (or backslash) before the query or fragment.
std::size_t segments_left(std::string_view in, std::size_t from) {
  std::size_t count = 0;
  for (std::size_t i = from; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '?' || c == '#') break;
    count += c == '/' || c == '\\';
  }
  return count;
}

// Whether every byte is printable ASCII (0x21-0x7E) other than "\\": eight
// bytes at a time, with the zero-byte and less-than word tests.
bool printable_without_backslash(std::string_view in) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; in.size() - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in.data() + i, 8);
    const std::uint64_t del = w ^ (ones * 0x7F), backslash = w ^ (ones * '\\');
    if ((w | ((w - ones * 0x21) & ~w) | ((del - ones) & ~del) | ((backslash - ones) & ~backslash)) & highs)
      return false;
  }
  for (; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b <= 0x20 || b >= 0x7F || b == '\\') return false;
  }
  return true;
}

}  // namespace

// "scheme://host[:port][/path][?query][#fragment]" for a special scheme other
// than file, in printable ASCII without backslashes or credentials, with a
// host that needs no more than lower-casing (or an IP address): read in
// one pass, each component written straight into its place. The result is
// the state machine's for the same input; anything else returns false.
bool detail::UrlParser::plain(std::string_view in, Url& url) {
  const std::size_t n = in.size();
  if (!printable_without_backslash(in)) return false;
  std::size_t i = 0;
  while (i < n &&
         (is_ascii_alpha(in[i]) || (i > 0 && (is_ascii_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.'))))
    ++i;
  if (i == 0 || n - i < 3 || in[i] != ':' || in[i + 1] != '/' || in[i + 2] != '/') return false;
  url.scheme_.resize(i);
  for (std::size_t k = 0; k < i; ++k) url.scheme_[k] = to_lower(in[k]);
  if (!is_special_scheme(url.scheme_) || url.scheme_ == "file") return false;
  url.special_ = true;
  i += 3;

  // The host ends at the first ":" outside brackets.
  const std::size_t host_start = i;
  std::size_t colon = std::string_view::npos;
  bool brackets = false;
  for (; i < n && in[i] != '/' && in[i] != '?' && in[i] != '#'; ++i) {
    if (in[i] == '@') return false;
    if (in[i] == '[') brackets = true;
    if (in[i] == ']') brackets = false;
    if (in[i] == ':' && !brackets && colon == std::string_view::npos) colon = i;
  }
  const std::size_t host_end = colon == std::string_view::npos ? i : colon;
  const std::string_view host_text = in.substr(host_start, host_end - host_start);
  if (!host_text.empty() && host_text.front() == '[') {
    auto host = parse_host(host_text, true);
    if (!host) return false;
    url.host_ = std::move(*host);
  } else if (Host host; parse_plain_domain(host_text, host)) {
    url.host_ = std::move(host);
  } else {
    return false;
  }
  if (colon != std::string_view::npos && colon + 1 < i) {
    std::uint32_t port = 0;
    for (std::size_t k = colon + 1; k < i; ++k) {
      if (!is_ascii_digit(in[k])) return false;
      port = port * 10 + static_cast<std::uint32_t>(in[k] - '0');
      if (port > 65535) return false;
    }
    if (default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
  }

  url.path_.reserve(4);  // most paths; more grow the list
  if (i == n || in[i] != '/') url.path_.emplace_back();
  while (i < n && in[i] == '/') {
    const std::size_t start = ++i;
    while (i < n && in[i] != '/' && in[i] != '?' && in[i] != '#') ++i;
    const std::string_view segment = in.substr(start, i - start);
    // A dot segment that ends the path leaves an empty last segment.
    const bool ends_path = i == n || in[i] != '/';
    if (is_double_dot(segment)) {
      if (!url.path_.empty()) url.path_.pop_back();
      if (ends_path) url.path_.emplace_back();
      continue;
    }
    if (is_single_dot(segment)) {
      if (ends_path) url.path_.emplace_back();
      continue;
    }
    std::string& out = url.path_.emplace_back();
    out.reserve(segment.size());
    append_percent_encoded(out, segment, EncodeSet::path);
  }
  if (i < n && in[i] == '?') {
    const std::size_t start = ++i;
    while (i < n && in[i] != '#') ++i;
    url.query_.emplace().reserve(i - start);
    append_percent_encoded(*url.query_, in.substr(start, i - start), EncodeSet::special_query);
  }
  if (i < n) {  // at "#"
    url.fragment_.emplace().reserve(n - i - 1);
    append_percent_encoded(*url.fragment_, in.substr(i + 1), EncodeSet::fragment);
  }
  return true;
}

std::expected<Url, UrlError> detail::UrlParser::run(std::string_view raw, const Url* base) {
  std::string storage;
  const std::string_view in = clean_input(raw, storage);
  const auto n = static_cast<std::ptrdiff_t>(in.size());

  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::ptrdiff_t host_start = -1;  // where the host state began reading

  auto fail = [](UrlErrorKind kind) { return std::unexpected(UrlError{kind}); };
  auto rest = [&](std::ptrdiff_t from) { return in.substr(static_cast<std::size_t>(std::min(from, n))); };
  auto shorten_path = [&] {
    auto& path = url.path_;
    if (url.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  };
  auto start_query = [&] {
    url.query_.emplace();
    state = State::query;
  };
  auto start_fragment = [&] {
    url.fragment_.emplace();
    state = State::fragment;
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[p]) : kEof;
    // "/" ends an authority or path segment; so does "\" in special URLs.
    const bool slash = c == '/' || (url.special_ && c == '\\');

    switch (state) {
      case State::scheme_start:
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
          buffer.push_back(to_lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (c != kEof && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '+' ||
                          c == '-' || c == '.')) {
          buffer.push_back(to_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          url.special_ = is_special_scheme(url.scheme_);
          if (url.scheme_ == "file") {
            state = State::file;
          } else if (url.special_ && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::special_relative_or_authority;
          } else if (url.special_) {
            state = State::special_authority_slashes;
          } else if (p + 1 < n && in[p + 1] == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path_ = true;
            url.path_.assign(1, std::string());
            state = State::opaque_path;
          }
        } else {
          // Not a scheme after all: read the whole input again as relative.
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        if (base == nullptr || (base->opaque_path_ && c != '#'))
          return fail(UrlErrorKind::missing_scheme_non_relative_url);
        if (base->opaque_path_) {
          url.scheme_ = base->scheme_;
          url.special_ = base->special_;
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          start_fragment();
        } else {
          state = base->scheme_ == "file" ? State::file : State::relative;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && p + 1 < n && in[p + 1] == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        url.scheme_ = base->scheme_;
        url.special_ = base->special_;
        if (c == '/' || (url.special_ && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (url.special_ && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username_ = base->username_;
          url.password_ = base->password_;
          url.host_ = base->host_;
          url.port_ = base->port_;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && p + 1 < n && in[p + 1] == '/') {
          ++p;
        } else {
          --p;
        }
        state = State::special_authority_ignore_slashes;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // Everything so far was credentials; a later "@" belongs to them too.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return fail(UrlErrorKind::host_missing);
          // Read the text after the credentials again, as the host.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          const std::size_t end =
              run_end(in, static_cast<std::size_t>(p), url.special_ ? kRunSpecialAuthority : kRunAuthority);
          buffer.append(in.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)));
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::host: {
        // The host is every byte from where this state began, unchanged: a
        // view of the input, not a copy.
        if (host_start < 0) host_start = p;
        const auto host_text =
            in.substr(static_cast<std::size_t>(host_start), static_cast<std::size_t>(std::min(p, n) - host_start));
        if (c == ':' && !inside_brackets) {
          if (host_text.empty()) return fail(UrlErrorKind::host_missing);
          auto host = parse_host(host_text, url.special_);
          if (!host) return std::unexpected(host.error());
          url.host_ = std::move(*host);
          state = State::port;
        } else if (c == kEof || slash || c == '?' || c == '#') {
          --p;
          if (url.special_ && host_text.empty()) return fail(UrlErrorKind::host_missing);
          auto host = parse_host(host_text, url.special_);
          if (!host) return std::unexpected(host.error());
          url.host_ = std::move(*host);
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          const std::size_t end =
              run_end(in, static_cast<std::size_t>(p) + 1, url.special_ ? kRunSpecialHost : kRunHost);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;
      }

      case State::port:
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return fail(UrlErrorKind::port_out_of_range);
            }
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url.scheme_) == value) {
              url.port_.reset();
            } else {
              url.port_ = value;
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return fail(UrlErrorKind::port_invalid);
        }
        break;

      case State::file:
        url.scheme_ = "file";
        url.special_ = true;
        url.host_ = empty_host();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url.query_.reset();
            // A drive letter starts a path of its own instead of resolving
            // against the base's path.
            if (!starts_with_windows_drive_letter(rest(p))) {
              shorten_path();
            } else {
              url.path_.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(rest(p)) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_.front()))
              url.path_.push_back(base->path_.front());
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment,
            // taken from the buffer by the path state.
            state = State::path;
          } else if (buffer.empty()) {
            url.host_ = empty_host();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::unexpected(host.error());
            if (host->kind == HostKind::domain && host->text == "localhost") *host = empty_host();
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (url.special_) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path_.emplace_back();
          } else {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            // One allocation for the list: at most one segment per slash left.
            if (url.path_.capacity() == 0)
              url.path_.reserve(1 + segments_left(in, static_cast<std::size_t>(std::min(p, n))));
            url.path_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') start_query();
          if (c == '#') start_fragment();
        } else {
          // The rest of the segment in one go; the next round sees its end.
          const std::size_t end = run_end(in, static_cast<std::size_t>(p), url.special_ ? kRunSpecialPath : kRunPath);
          buffer.reserve(buffer.size() + (end - static_cast<std::size_t>(p)));
          append_percent_encoded(buffer, in.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)),
                                 EncodeSet::path);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          const std::size_t end = run_end(in, static_cast<std::size_t>(p), kRunOpaquePath);
          append_percent_encoded(url.path_.front(),
                                 in.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)),
                                 EncodeSet::c0_control);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::query:
        // Encoding as the query is read equals encoding it whole at its end:
        // each byte is encoded on its own.
        if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          const std::size_t end = run_end(in, static_cast<std::size_t>(p), kRunQuery);
          url.query_->reserve(url.query_->size() + (end - static_cast<std::size_t>(p)));
          append_percent_encoded(*url.query_, in.substr(static_cast<std::size_t>(p), end - static_cast<std::size_t>(p)),
                                 url.special_ ? EncodeSet::special_query : EncodeSet::query);
          p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case State::fragment:
        if (c != kEof) {
          url.fragment_->reserve(url.fragment_->size() + static_cast<std::size_t>(n - p));
          append_percent_encoded(*url.fragment_, in.substr(static_cast<std::size_t>(p)), EncodeSet::fragment);
          p = n - 1;
        }
        break;
    }
    if (p >= n) break;
  }
  return url;
}

std::expected<Url, UrlError> parse(std::string_view input, const Url* base) {
  // Built in place (one return object) when the plain reading applies.
  std::expected<Url, UrlError> out(std::in_place);
  if (!detail::UrlParser::plain(input, *out)) out = detail::UrlParser::run(input, base);
  return out;
}

}  // namespace kit::url
