// The one error of every operation of the browser RPC client.
//
// Six kinds, each rendered in its own way by `to_string()`:
//   Transport  the HTTP client's words for a failure before the reply head
//              (connect, send, or no head within the time limit);
//   Protocol   one of the client's fixed messages (reply checks, capture
//              stream checks, page-reading limits);
//   Rpc        the browser's well-formed failure envelope, as "ID: message";
//   Io         a failure while reading the body after the head arrived (the
//              time limit, the 10 MiB cap, a broken connection, a capture
//              line that is not UTF-8 or is too long);
//   Json       a body that does not decode, with the JSON reader's message;
//   Argument   an argument the client will not put into a request (an id
//              that cannot stay one path segment); nothing was sent.
//
// The Rpc kind keeps its failure envelope in separately allocated storage so
// that a ClientError stays small inside every std::expected that carries it.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "ilvo/client/envelope.h"
#include "kit/json/error.h"

namespace ilvo::client {

class ClientError {
 public:
  enum class Kind { transport, protocol, rpc, io, json, argument };

  struct Transport {
    std::string message;
  };
  struct Protocol {
    std::string message;
  };
  class Rpc {
   public:
    explicit Rpc(RpcFailure failure) : failure_(std::make_unique<RpcFailure>(std::move(failure))) {}
    Rpc(const Rpc& other) : failure_(std::make_unique<RpcFailure>(*other.failure_)) {}
    Rpc& operator=(const Rpc& other) {
      if (this != &other) failure_ = std::make_unique<RpcFailure>(*other.failure_);
      return *this;
    }
    Rpc(Rpc&&) noexcept = default;
    Rpc& operator=(Rpc&&) noexcept = default;
    ~Rpc() = default;

    // The whole failure envelope: status, request id and the error. Not to
    // be called on a moved-from value.
    const RpcFailure& failure() const { return *failure_; }
    const RpcError& error() const { return failure_->error; }

   private:
    std::unique_ptr<RpcFailure> failure_;
  };
  struct Io {
    std::string message;
  };
  struct Json {
    kit::json::Error error;
  };
  struct Argument {
    std::string message;
  };

  ClientError(Transport e) : v_(std::move(e)) {}
  ClientError(Protocol e) : v_(std::move(e)) {}
  ClientError(Rpc e) : v_(std::move(e)) {}
  ClientError(Io e) : v_(std::move(e)) {}
  ClientError(Json e) : v_(std::move(e)) {}
  ClientError(Argument e) : v_(std::move(e)) {}

  static ClientError transport(std::string message) { return Transport{std::move(message)}; }
  static ClientError protocol(std::string message) { return Protocol{std::move(message)}; }
  static ClientError rpc(RpcFailure failure) { return Rpc(std::move(failure)); }
  static ClientError io(std::string message) { return Io{std::move(message)}; }
  static ClientError json(kit::json::Error error) { return Json{std::move(error)}; }
  static ClientError argument(std::string message) { return Argument{std::move(message)}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // The variant when the error is of that kind, else null:
  //   if (const auto* rpc = error.get_if<ClientError::Rpc>()) ...
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  // Transport and Io: the HTTP client's or the reader's description;
  // Protocol and Argument: the message; Rpc: "ID: message"; Json: the JSON
  // error with its position.
  std::string to_string() const;

 private:
  std::variant<Transport, Protocol, Rpc, Io, Json, Argument> v_;
};

}  // namespace ilvo::client
