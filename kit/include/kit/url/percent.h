// Percent-encoding and decoding over bytes. The encode sets are those of the
// WHATWG URL Standard, each a superset of the one before it in this order:
// c0_control < fragment, c0_control < query < special_query,
// query < path < userinfo < component.
// Encoding works byte by byte: every byte above 0x7E is in every set, so the
// UTF-8 bytes of a non-ASCII character are always encoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kit::url {

enum class EncodeSet : std::uint8_t {
  c0_control,     // 0x00-0x1F and above 0x7E
  fragment,       // c0_control, space " < > `
  query,          // c0_control, space " # < >
  special_query,  // query and '
  path,           // query and ? ` { }
  userinfo,       // path and / : ; = @ [ \ ] ^ |
  component       // userinfo and $ % & + ,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `bytes` to `out` with every byte of `set` written as %XX (upper-case hex).
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set);
std::string percent_encode(std::string_view bytes, EncodeSet set);

// Replaces each "%" followed by two hex digits with that byte; any other "%"
// stays as it is. The result is bytes and need not be UTF-8.
std::string percent_decode(std::string_view input);

}  // namespace kit::url
