/*
 * Formats an RPC error as its id, a colon and its message.
 */
#include "ilvo/client/envelope.h"

namespace ilvo::client {

std::string to_string(const RpcError& error) { return error.id + ": " + error.message; }

}  // namespace ilvo::client
