// Host parsing: IPv6 literals in brackets, opaque hosts of non-special
// schemes, and domains, which go through UTS #46 to ASCII (ICU) and become
// IPv4 addresses when their last label is a number.
#include "kit/url/host.h"

#include <unicode/uidna.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <vector>

#include "char_class.h"
#include "kit/url/percent.h"
#include "plain.h"

namespace kit::url {

namespace {

using detail::is_ascii_digit;
using detail::is_hex;

std::unexpected<UrlError> fail(UrlErrorKind kind) { return std::unexpected(UrlError{kind}); }

// Forbidden host code points: NUL, tab, LF, CR, space, # / : < > ? @ [ \ ] ^ |;
// forbidden domain code points add the C0 controls, % and DEL. One table
// with a bit for each.
constexpr std::uint8_t kForbiddenHost = 1, kForbiddenDomain = 2;
constexpr std::array<std::uint8_t, 256> kForbidden = [] {
  std::array<std::uint8_t, 256> t{};
  for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17))
    t[static_cast<unsigned char>(c)] = kForbiddenHost | kForbiddenDomain;
  for (unsigned b = 0; b <= 0x1F; ++b) t[b] |= kForbiddenDomain;
  t['%'] |= kForbiddenDomain;
  t[0x7F] |= kForbiddenDomain;
  return t;
}();

constexpr bool is_forbidden_host_byte(unsigned char b) { return kForbidden[b] & kForbiddenHost; }
constexpr bool is_forbidden_domain_byte(unsigned char b) { return kForbidden[b] & kForbiddenDomain; }

// ---- IPv6 ----

std::expected<Host, UrlError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) { return i < n ? in[i] : '\0'; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(UrlErrorKind::ipv6_invalid_compression);
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8) return fail(UrlErrorKind::ipv6_too_many_pieces);
    if (in[p] == ':') {
      if (compress) return fail(UrlErrorKind::ipv6_multiple_compression);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < n && is_hex(in[p])) {
      value = value * 0x10 + static_cast<unsigned>(detail::hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < n && in[p] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return fail(UrlErrorKind::ipv4_in_ipv6_invalid_code_point);
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return fail(UrlErrorKind::ipv4_in_ipv6_too_many_pieces);
      int numbers_seen = 0;
      while (p < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail(UrlErrorKind::ipv4_in_ipv6_invalid_code_point);
          }
        }
        if (p >= n || !is_ascii_digit(in[p])) return fail(UrlErrorKind::ipv4_in_ipv6_invalid_code_point);
        while (p < n && is_ascii_digit(in[p])) {
          const int number = in[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail(UrlErrorKind::ipv4_in_ipv6_invalid_code_point);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail(UrlErrorKind::ipv4_in_ipv6_out_of_range_part);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(UrlErrorKind::ipv4_in_ipv6_too_few_parts);
      break;
    }
    if (p < n && in[p] == ':') {
      ++p;
      if (p >= n) return fail(UrlErrorKind::ipv6_invalid_code_point);
    } else if (p < n) {
      return fail(UrlErrorKind::ipv6_invalid_code_point);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(UrlErrorKind::ipv6_too_few_pieces);
  }
  Host host;
  host.kind = HostKind::ipv6;
  host.ipv6 = address;
  host.text.push_back('[');
  host.text += serialize_ipv6(address);
  host.text.push_back(']');
  return host;
}

// ---- IPv4 ----

// A number of an IPv4 address: decimal, octal after "0", hex after "0x".
// Values past 2^32 saturate there: they are out of range either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 32;
  std::uint64_t value = 0;
  for (char c : in) {
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(detail::hex_value(c));
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

// Whether a domain is to be read as an IPv4 address: its last label (a
// trailing dot aside) is all digits or parses as an IPv4 number.
bool ends_in_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') {
    if (domain.size() == 1) return false;
    domain.remove_suffix(1);
  }
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<Host, UrlError> parse_ipv4(std::string_view in) {
  // The parts between dots, without one empty part at the end; only the
  // first four are kept, as more fail anyway.
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = in.find('.', start);
    const std::string_view part =
        in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const bool last = dot == std::string_view::npos;
    if (!(last && part.empty() && count > 0)) {
      if (count == parts.size()) return fail(UrlErrorKind::ipv4_too_many_parts);
      parts[count++] = part;
    }
    if (last) break;
    start = dot + 1;
  }
  std::array<std::uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < count; ++i) {
    auto number = parse_ipv4_number(parts[i]);
    if (!number) return fail(UrlErrorKind::ipv4_non_numeric_part);
    numbers[i] = *number;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return fail(UrlErrorKind::ipv4_out_of_range_part);
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return fail(UrlErrorKind::ipv4_out_of_range_part);
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  Host host;
  host.kind = HostKind::ipv4;
  host.ipv4 = static_cast<std::uint32_t>(address);
  host.text = serialize_ipv4(host.ipv4);
  return host;
}

// ---- Domains ----

struct IdnaDeleter {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// The UTS #46 processor with the options a URL's domain needs: nontransitional
// processing, the bidi and joiner checks, and no STD3 rules (the forbidden
// domain code points are checked afterwards instead). Immutable once open, so
// one instance serves every thread.
const UIDNA* idna() {
  static const std::unique_ptr<UIDNA, IdnaDeleter> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return std::unique_ptr<UIDNA, IdnaDeleter>(U_SUCCESS(status) ? p : nullptr);
  }();
  return instance.get();
}

// UTS #46 errors that a URL's domain tolerates: there is no DNS length check
// and no hyphen check.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Whether the label that starts at `i` is Punycode ("xn--", in any case).
bool punycode_label_at(std::string_view s, std::size_t i) {
  return s.size() - i >= 4 && detail::to_lower(s[i]) == 'x' && detail::to_lower(s[i + 1]) == 'n' && s[i + 2] == '-' &&
         s[i + 3] == '-';
}

bool needs_idna(std::string_view domain) {
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  // An ASCII domain only needs lower-casing, unless a label is Punycode,
  // which must be checked by decoding it.
  for (std::size_t start = 0; start < domain.size();) {
    if (punycode_label_at(domain, start)) return true;
    const std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (!needs_idna(domain)) {
    std::string out(domain);
    for (char& c : out) c = detail::to_lower(c);
    if (out.empty()) return std::nullopt;
    return out;
  }
  const UIDNA* processor = idna();
  // ICU counts in 32-bit lengths; no real domain comes near the limit.
  if (processor == nullptr || domain.size() > (1u << 29)) return std::nullopt;
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(processor, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                               static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    if ((info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// The checks after domain to ASCII; takes the ASCII text as the host's.
std::expected<Host, UrlError> finish_domain(std::string ascii) {
  for (char c : ascii)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return fail(UrlErrorKind::domain_invalid_code_point);
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  Host host;
  host.kind = HostKind::domain;
  host.text = std::move(ascii);
  return host;
}

std::expected<Host, UrlError> parse_domain(std::string_view input) {
  if (Host host; detail::parse_plain_domain(input, host)) return host;
  // Percent-decoded bytes; ill-formed UTF-8 reaches ICU, which treats it as
  // U+FFFD, a disallowed character.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return fail(UrlErrorKind::domain_to_ascii);
  return finish_domain(std::move(*ascii));
}

std::expected<Host, UrlError> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return fail(UrlErrorKind::host_invalid_code_point);
  Host host;
  host.kind = input.empty() ? HostKind::empty : HostKind::opaque;
  append_percent_encoded(host.text, input, EncodeSet::c0_control);
  return host;
}

}  // namespace

bool detail::parse_plain_domain(std::string_view input, Host& out) {
  const std::size_t n = input.size();
  if (n == 0) return false;
  // One pass: what needs_idna and the forbidden-byte check would find sends
  // the host to the full path.
  std::string ascii(n, '\0');
  bool label_start = true;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(input[i]);
    if (b >= 0x80 || is_forbidden_domain_byte(b)) return false;  // "%" among them
    const char c = detail::to_lower(input[i]);
    if (label_start && punycode_label_at(input, i)) return false;  // checked by decoding it
    label_start = c == '.';
    ascii[i] = c;
  }
  if (ends_in_number(ascii)) {
    auto address = parse_ipv4(ascii);
    if (!address) return false;
    out = std::move(*address);
    return true;
  }
  out = Host{};
  out.kind = HostKind::domain;
  out.text = std::move(ascii);
  return true;
}

std::expected<Host, UrlError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(UrlErrorKind::ipv6_unclosed);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) return parse_opaque_host(input);
  return parse_domain(input);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned part = (address >> shift) & 0xFF;
    if (part >= 100) out.push_back(static_cast<char>('0' + part / 100));
    if (part >= 10) out.push_back(static_cast<char>('0' + part / 10 % 10));
    out.push_back(static_cast<char>('0' + part % 10));
    if (shift != 0) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    fmt::format_to(std::back_inserter(out), "{:x}", address[i]);
    if (i != 7) out.push_back(':');
  }
  return out;
}

}  // namespace kit::url
