// The one error of the decision library. The question parser, the prompt
// layouts and the token encoders report through it; the model runner passes
// it on and shows its text.
//
// Three kinds:
//   invalid           a complete message, shown as it stands (messages about
//                     one question already begin `question "<id>": `);
//   too_many_options  a question's options do not fit a model's option
//                     budget; the question id may be filled in later by
//                     for_question();
//   tokenizer         a tokenizer failure, shown as "tokenizer: <message>".
// Messages are lower-case fragments; callers put their own sentences around.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnel::decision {

struct Error {
  enum class Kind : std::uint8_t { invalid, too_many_options, tokenizer };

  Kind kind = Kind::invalid;
  // invalid: the whole message; tokenizer: the tokenizer's message.
  std::string message;
  // too_many_options: the question id (empty until known), the option count
  // and the budget it exceeds.
  std::string question;
  std::uint64_t options = 0;
  std::uint64_t head_max_len = 0;

  static Error invalid(std::string message);
  static Error too_many_options(std::string question, std::uint64_t options, std::uint64_t head_max_len);
  static Error tokenizer(std::string message);

  // The option-budget error with its question id set to `id`; any other
  // error unchanged.
  Error for_question(std::string_view id) const&;
  Error for_question(std::string_view id) &&;

  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// `question "<id>": <message>`, the id quoted with the project's escapes.
std::string question_message(std::string_view id, std::string_view message);

// A text from a question or a configuration quoted for a message as question
// ids are: double quotes, backslash escapes, \u{hex} for characters that do
// not print; blanks and combining marks stay readable.
std::string quoted_text(std::string_view text);

}  // namespace tarnel::decision
