/*
 * Looks up RPC error ids in a table and checks that an id and a code agree; if an id is listed
 * twice, the first entry wins.
 */
#include "ilvo/client/error_codes.h"

namespace ilvo::client::rpc_error_codes {

namespace {
const ErrorCodeEntry* find(std::string_view id, const ErrorCodeTable& table) {
  for (const auto& e : table.entries)
    if (e.id == id) return &e;
  return nullptr;
}
}  // namespace

std::uint32_t for_id(std::string_view id, const ErrorCodeTable& table) {
  const auto* e = find(id, table);
  return e ? e->code : unknown_code;
}

bool is_valid(std::string_view id, std::uint32_t code, const ErrorCodeTable& table) {
  if (code < lowest_code) return false;
  if (const auto* e = find(id, table)) return code == e->code;
  // Unlisted ids pass with any code from lowest_code up, except this one, which must carry
  // unknown_code.
  if (id == internal_error_id) return code == unknown_code;
  return true;
}

}  // namespace ilvo::client::rpc_error_codes
