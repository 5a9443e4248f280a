// Small builders for page-read test observations, and the golden-file check.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ilvo/client/observation.h"

namespace page_read_test {

using ilvo::client::ObservationContent;
using ilvo::client::ObservationElement;
using ilvo::client::ObservationOperationData;

// Takes kind and text first because tests nearly always give both, then reorders them to the
// struct's own member order of kind, level, context, text. The braces fill members by position, so
// a change in that order has to be followed here.
inline ObservationContent item(std::string kind, std::string text, std::optional<std::string> context = std::nullopt,
                               std::optional<std::uint8_t> level = std::nullopt) {
  return ObservationContent{std::move(kind), level, std::move(context), std::move(text)};
}

inline ObservationContent heading(std::string text, std::uint8_t level, std::optional<std::string> context = {}) {
  return item("heading", std::move(text), std::move(context), level);
}

inline ObservationElement link(std::string name, std::string destination,
                               std::optional<std::string> context = std::nullopt, bool in_viewport = true) {
  ObservationElement e;
  // The ref comes from the name's length, so it must be built before the name is moved away. Names
  // of equal length share a ref: "Home" and "Docs" both get "e4".
  e.ref = "e" + std::to_string(name.size());
  e.role = "link";
  e.name = std::move(name);
  e.destination = std::move(destination);
  e.context = std::move(context);
  e.in_viewport = in_viewport;
  return e;
}

// Page, ids, capture time and viewport are fixed, so readings differ only by what the test passes
// in and golden files stay stable.
inline ObservationOperationData observation(std::vector<ObservationContent> content,
                                            std::vector<ObservationElement> elements = {},
                                            std::string title = "Test page") {
  ObservationOperationData d;
  d.page = {"page-1", "session-1", "https://example.test/page"};
  d.observation.id = "obs-1";
  d.observation.document_sequence = 3;
  d.observation.captured_at = "2024-05-01T10:00:00Z";
  d.observation.title = std::move(title);
  d.observation.viewport = {1280, 720, 0, 0, 1280, 4000};
  d.observation.content = std::move(content);
  d.observation.elements = std::move(elements);
  return d;
}

// Compares `actual` with tests/data/page_read/<name>. With ILVO_UPDATE_GOLDEN
// set, writes the file instead (review the diff before keeping it).
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(ILVO_CLIENT_TEST_DATA_DIR) + "/page_read/" + name;
  // Only the presence of the variable counts; even an empty value selects writing, and then
  // nothing is compared.
  if (std::getenv("ILVO_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  // Binary mode on both the write and the read keeps line endings untouched, so the comparison is
  // byte for byte.
  std::ifstream in(path, std::ios::binary);
  // A fatal assertion returns from this helper only; the calling test goes on with its remaining
  // checks.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(expected.str(), actual) << "golden file " << path;
}

}  // namespace page_read_test
