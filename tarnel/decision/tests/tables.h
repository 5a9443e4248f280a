// Reading the reference tables in tests/data (written by tests/data/generate.py).
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "kit/json/reader.h"
#include "kit/json/value.h"

namespace tables {

inline std::string path(const std::string& name) { return std::string(TARNEL_DECISION_TEST_DATA_DIR) + "/" + name; }

// One Value per line of a .jsonl table; fails the test when the table is missing or empty.
inline std::vector<kit::json::Value> jsonl(const std::string& name) {
  std::ifstream in(path(name));
  std::vector<kit::json::Value> rows;
  std::string line;
  while (std::getline(in, line)) {
    kit::json::Value v;
    kit::json::Error e;
    if (!kit::json::parse(line, v, e)) {
      ADD_FAILURE() << name << ":" << rows.size() + 1 << ": " << e.to_string();
      continue;
    }
    rows.push_back(std::move(v));
  }
  EXPECT_FALSE(rows.empty()) << "no rows in " << path(name);
  return rows;
}

// Whitespace-separated lines of a .txt table.
inline std::vector<std::vector<std::string>> words(const std::string& name) {
  std::ifstream in(path(name));
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> row;
    std::size_t i = 0;
    while (i < line.size()) {
      const std::size_t j = line.find(' ', i);
      row.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
    rows.push_back(std::move(row));
  }
  EXPECT_FALSE(rows.empty()) << "no rows in " << path(name);
  return rows;
}

inline double from_bits(const std::string& hex) { return std::bit_cast<double>(std::stoull(hex, nullptr, 16)); }

}  // namespace tables
