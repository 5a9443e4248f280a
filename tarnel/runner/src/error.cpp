/*
 * Builds the runner's errors by kind and renders them as text, with a prefix naming the source for
 * runtime and model-file errors.
 */
#include "tarnel/runner/error.h"

#include <utility>

namespace tarnel::runner {

Error Error::decision(tarnel::decision::Error error) {
  Error e;
  e.kind = Kind::decision;
  e.cause = std::move(error);
  return e;
}

Error Error::onnx(int code, std::string text) {
  Error e;
  e.kind = Kind::onnx;
  e.onnx_code = code;
  e.message = std::move(text);
  return e;
}

Error Error::files(std::string message) {
  Error e;
  e.kind = Kind::files;
  e.message = std::move(message);
  return e;
}

Error Error::cancelled() {
  Error e;
  e.kind = Kind::cancelled;
  return e;
}

std::string Error::to_string() const {
  switch (kind) {
    case Kind::decision:
      // Decision errors keep their text in the cause, not in the message field, and get no prefix
      // here.
      return cause.to_string();
    case Kind::onnx:
      return "onnx runtime: " + message;
    case Kind::files:
      return "model files: " + message;
    case Kind::cancelled:
      return "the model run was cancelled";
  }
  // A kind not handled above falls back to the bare message.
  return message;
}

}  // namespace tarnel::runner
