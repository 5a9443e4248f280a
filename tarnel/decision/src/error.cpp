/*
 * Makes the error values of the decision layouts and turns them into text. Each factory fills in
 * only the fields that its kind prints, and the text is put together late, in to_string, so
 * for_question can still add a question's id after the error was made.
 */
#include "tarnel/decision/error.h"

#include <fmt/format.h>

#include <utility>

#include "kit/text/quoted.h"

namespace tarnel::decision {

Error Error::invalid(std::string message) {
  Error e;
  e.kind = Kind::invalid;
  e.message = std::move(message);
  return e;
}

Error Error::too_many_options(std::string question, std::uint64_t options, std::uint64_t head_max_len) {
  Error e;
  e.kind = Kind::too_many_options;
  e.question = std::move(question);
  e.options = options;
  e.head_max_len = head_max_len;
  return e;
}

Error Error::tokenizer(std::string message) {
  Error e;
  e.kind = Kind::tokenizer;
  e.message = std::move(message);
  return e;
}

Error Error::for_question(std::string_view id) const& { return Error(*this).for_question(id); }

Error Error::for_question(std::string_view id) && {
  // Only this kind prints its question field, and the gliclass and melvar encoders create it with
  // an empty one. The other kinds come back unchanged, so a caller can apply this to any error.
  if (kind == Kind::too_many_options) question.assign(id);
  return std::move(*this);
}

std::string Error::to_string() const {
  switch (kind) {
    case Kind::invalid:
      return message;
    case Kind::too_many_options:
      return question_message(question, fmt::format("{} options exceed the model's option budget (head_max_len={})",
                                                    options, head_max_len));
    case Kind::tokenizer:
      return "tokenizer: " + message;
  }
  return message;
}

std::string question_message(std::string_view id, std::string_view message) {
  std::string out = "question ";
  out += quoted_text(id);
  out += ": ";
  out += message;
  return out;
}

std::string quoted_text(std::string_view text) {
  // Letters, marks and blanks of any script stay readable.
  return kit::text::quoted(text, {.escape_blanks = false, .escape_marks = false});
}

}  // namespace tarnel::decision
