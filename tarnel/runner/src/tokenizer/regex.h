// Regexes on Oniguruma (opened on the first compile), compiled as the
// reference library compiles them: UTF-8, the default syntax, no options. A
// compiled regex is shared by every thread that encodes; each search keeps
// its own region.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel::runner::tokenizer {

class Regex {
 public:
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  // Every non-overlapping match, left to right (an empty match right after
  // the previous one is skipped by one character). Fails when the engine
  // gives up on the text (its retry limit, a stack limit): the matches
  // found up to there are not the pattern's split.
  std::expected<std::vector<std::pair<std::size_t, std::size_t>>, std::string> find_all(std::string_view text) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> re_;
};

}  // namespace tarnel::runner::tokenizer
