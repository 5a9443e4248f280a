// The one error of the model runner. Four kinds:
//   decision   an error of the decision library (layouts, question parser,
//              token encoders), shown unchanged;
//   onnx       an ONNX Runtime failure: its error code and text, shown
//              "onnx runtime: <text>";
//   files      a model-files failure, shown "model files: <message>";
//   cancelled  a run stopped through its stop token; the model stays usable.
#pragma once

#include <cstdint>
#include <string>

#include "tarnel/decision/error.h"

namespace tarnel::runner {

struct Error {
  enum class Kind : std::uint8_t { decision, onnx, files, cancelled };

  Kind kind = Kind::files;
  // decision: the decision library's error.
  tarnel::decision::Error cause;
  // onnx: ONNX Runtime's error code (OrtErrorCode).
  int onnx_code = 0;
  // onnx: ONNX Runtime's text; files: the message.
  std::string message;

  static Error decision(tarnel::decision::Error error);
  static Error onnx(int code, std::string text);
  static Error files(std::string message);
  static Error cancelled();

  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// The codes of OrtErrorCode the runner raises itself, kept here so that
// callers need no ONNX Runtime header.
inline constexpr int onnx_fail = 1;
inline constexpr int onnx_invalid_argument = 2;
inline constexpr int onnx_no_such_file = 3;

}  // namespace tarnel::runner
