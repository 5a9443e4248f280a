// tarnel_tokenize TOKENIZER_JSON: reads one JSON string a line from
// standard input and writes, per line, {"ids":[...],"offsets":[[s,e],...]}
// or {"error":"..."}; a file that does not load exits 2 with the reason.
// tarnel_tokenize TOKENIZER_JSON --special: writes the special added texts
// as one JSON array.
// A line is read as the reference's callers pass their text (json_line.h).
#include <cstdio>
#include <iostream>
#include <string>

#include "json_line.h"
#include "kit/json/json.h"
#include "tarnel/runner/tokenizer.h"

int main(int argc, char** argv) {
  const bool special = argc == 3 && std::string(argv[2]) == "--special";
  if (argc != 2 && !special) {
    std::cerr << "usage: tarnel_tokenize TOKENIZER_JSON [--special]\n";
    return 64;
  }
  auto t = tarnel::runner::tokenizer::Tokenizer::from_file(argv[1]);
  if (!t) {
    std::cerr << t.error() << "\n";
    return 2;
  }
  if (special) {
    std::cout << kit::json::to_text(t->special_texts()) << "\n";
    return 0;
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    auto text = tarnel::runner::tool::read_text_line(line);
    out.clear();
    if (!text) {
      out = "{\"error\":" + kit::json::to_text(text.error().to_string()) + "}";
    } else if (auto e = t->encode(*text); !e) {
      out = "{\"error\":" + kit::json::to_text(e.error()) + "}";
    } else {
      out = "{\"ids\":[";
      for (std::size_t i = 0; i < e->ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(e->ids[i]);
      }
      out += "],\"offsets\":[";
      for (std::size_t i = 0; i < e->offsets.size(); ++i) {
        if (i) out += ',';
        out += '[' + std::to_string(e->offsets[i].first) + ',' + std::to_string(e->offsets[i].second) + ']';
      }
      out += "]}";
    }
    out += '\n';
    std::cout << out;
  }
  return 0;
}
