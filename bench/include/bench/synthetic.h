// Synthetic tool data shared by the benchmarks of long agent conversations.
#pragma once

#include <cstddef>
#include <iterator>
#include <random>
#include <string>

namespace bench {

// Base64 text of random bytes, as a screenshot's data.
inline std::string base64_noise(std::mt19937_64& rng, std::size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(n, 'A');
  for (auto& c : out) c = alphabet[rng() & 63];
  return out;
}

// Page text as tools return it: mostly plain, with the odd quote, line feed
// and non-ASCII letter that the writer must escape or pass through.
inline std::string page_text(std::mt19937_64& rng, std::size_t n) {
  static constexpr const char* words[] = {"price", "Zürich", "button", "\"Sign in\"", "results", "naïve",
                                          "table", "row\n",  "link",   "menu",        "—",       "search"};
  std::string out;
  while (out.size() < n) {
    out += words[rng() % std::size(words)];
    out += ' ';
  }
  return out;
}

}  // namespace bench
