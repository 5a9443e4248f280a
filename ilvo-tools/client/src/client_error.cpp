/*
 * Turns a client error into text, choosing by its kind. The kind must match the alternative held
 * in `v_`, because std::get throws on any other.
 */
#include "ilvo/client/client_error.h"

namespace ilvo::client {

std::string ClientError::to_string() const {
  switch (kind()) {
    case Kind::transport:
      return std::get<Transport>(v_).message;
    case Kind::protocol:
      return std::get<Protocol>(v_).message;
    case Kind::rpc:
      return ilvo::client::to_string(std::get<Rpc>(v_).error());
    case Kind::io:
      return std::get<Io>(v_).message;
    case Kind::json:
      return std::get<Json>(v_).error.to_string();
    case Kind::argument:
      return std::get<Argument>(v_).message;
  }
  return {};
}

}  // namespace ilvo::client
