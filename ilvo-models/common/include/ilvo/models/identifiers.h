// Group and session record identifiers. The canonical forms are "Group" and
// "Session" followed by a positive decimal number without sign or leading
// zeros (Group3, Session12). Readers accept a looser form: white space around
// it, the prefix in any ASCII case, a sign and leading zeros (" GROUP007 ",
// "group+5").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ilvo/models/error.h"

namespace ilvo::models {

// The positive number of a group or session identifier in any accepted form,
// or nullopt. Never fails.
std::optional<std::int64_t> parse_group_number(std::string_view text);
std::optional<std::int64_t> parse_session_number(std::string_view text);

// The canonical form, or Usage "group_id must use the Group<number> format"
// (respectively "session_id must use the Session<number> format").
Result<std::string> normalize_group_id(std::string_view text);
Result<std::string> normalize_session_id(std::string_view text);

}  // namespace ilvo::models
