/*
 * Checks the tables that pair error identifiers with numeric codes, and the two functions that
 * consult them. for_id turns an identifier into its code and falls back to 10999, while is_valid
 * judges a pair that arrived in a reply. Both use the adapter's table unless the caller passes
 * another, so the same pair can be valid under one table and invalid under a larger one.
 */
#include "ilvo/client/error_codes.h"

#include <gtest/gtest.h>

#include <set>

namespace ilvo::client {
namespace {

using rpc_error_codes::for_id;
using rpc_error_codes::is_valid;

// Case, surrounding spaces and partial names all count as unknown. INTERNAL_ERROR gives the same
// 10999 as the fallback, so the result alone does not tell whether an identifier was known.
TEST(RpcErrorCodes, IdentifiersMatchWholeAndExactly) {
  const struct {
    std::string_view id;
    std::uint32_t code;
  } cases[] = {
      {"INVALID_REQUEST", 10000},
      {"OBSERVATION_TOO_LARGE", 10007},
      {"SESSION_NOT_FOUND", 10100},
      {"ACTIVE_PAGE_NOT_FOUND", 10104},
      {"CONFLICT", 10200},
      {"ACTION_TIMEOUT", 10206},
      {"TIMEOUT", 10303},
      {"SEMANTIC_EXTRACTION_FAILED", 10306},
      {"INTERNAL_ERROR", 10999},
      {"session_not_found", 10999},
      {" SESSION_NOT_FOUND", 10999},
      {"SESSION_NOT_FOUND ", 10999},
      {"SESSION", 10999},
      {"", 10999},
      {"PROJECT_NOT_FOUND", 10999},  // known only to the host's table
      {"PROFILE_NOT_FOUND", 10999},
  };
  for (const auto& c : cases) EXPECT_EQ(for_id(c.id), c.code) << c.id;
}

TEST(RpcErrorCodes, TableIsFourBlocksOfDistinctIdentifiersAndCodes) {
  std::set<std::string_view> ids;
  std::set<std::uint32_t> codes;
  for (const auto& e : adapter_error_codes.entries) {
    ids.insert(e.id);
    codes.insert(e.code);
    // Integer division drops the last two digits, so 10206 becomes 102 and then 10200.
    const auto block = e.code / 100 * 100;
    EXPECT_TRUE(block == 10000 || block == 10100 || block == 10200 || block == 10300) << e.id;
    EXPECT_EQ(for_id(e.id), e.code);
  }
  // A set keeps one copy of equal values, so a repeated identifier or code would make its set
  // smaller than the table.
  EXPECT_EQ(ids.size(), adapter_error_codes.entries.size());
  EXPECT_EQ(codes.size(), adapter_error_codes.entries.size());
}

// An identifier in the table is valid only with its own code, and INTERNAL_ERROR only with 10999.
// Any other identifier passes from 10000 upward, so that a newer peer's errors can still be
// accepted.
TEST(RpcErrorCodes, PairsAreValidByTheTableInternalErrorOrAnyHighCode) {
  const struct {
    std::string_view id;
    std::uint32_t code;
    bool valid;
  } cases[] = {
      {"SESSION_NOT_FOUND", 10100, true},
      {"SESSION_NOT_FOUND", 10101, false},
      {"SESSION_NOT_FOUND", 10999, false},
      {"SESSION_NOT_FOUND", 9999, false},
      {"TIMEOUT", 10303, true},
      {"TIMEOUT", 10206, false},
      {"INTERNAL_ERROR", 10999, true},
      {"INTERNAL_ERROR", 10000, false},
      {"INTERNAL_ERROR", 10500, false},
      {"session_not_found", 10000, true},
      {" SESSION_NOT_FOUND", 4294967295u, true},
      {"SOMETHING_NEW", 12345, true},
      {"SOMETHING_NEW", 9999, false},
      {"SOMETHING_NEW", 0, false},
      {"", 10000, true},  // callers refuse a blank identifier before asking
      {"PROJECT_NOT_FOUND", 10999, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.id, c.code), c.valid) << c.id << " " << c.code;
}

// A program with more identifiers passes its own table; the rules stay.
TEST(RpcErrorCodes, AnotherTableAddsIdentifiersUnderTheSameRules) {
  // Listing an identifier makes its check stricter. PROJECT_NOT_FOUND with 10999 passes under the
  // adapter's table as an unknown name, but fails here because the entry demands 10105.
  static constexpr ErrorCodeEntry extended[] = {{"SESSION_NOT_FOUND", 10100}, {"PROJECT_NOT_FOUND", 10105}};
  constexpr ErrorCodeTable table{extended};
  EXPECT_EQ(for_id("PROJECT_NOT_FOUND", table), 10105u);
  EXPECT_TRUE(is_valid("PROJECT_NOT_FOUND", 10105, table));
  EXPECT_FALSE(is_valid("PROJECT_NOT_FOUND", 10999, table));
  EXPECT_FALSE(is_valid("PROJECT_NOT_FOUND", 10100, table));
  EXPECT_TRUE(is_valid("INTERNAL_ERROR", 10999, table));
  EXPECT_FALSE(is_valid("INTERNAL_ERROR", 10500, table));
  EXPECT_TRUE(is_valid("ANYTHING_ELSE", 12345, table));
  EXPECT_FALSE(is_valid("ANYTHING_ELSE", 9999, table));
}

TEST(RpcErrorCodes, HostTableAddsProjectAndProfile) {
  const struct {
    std::string_view id;
    std::uint32_t code;
  } ids[] = {
      {"PROJECT_NOT_FOUND", 10105},     {"PROFILE_NOT_FOUND", 10106},
      {"profile_not_found", 10999},     {" PROFILE_NOT_FOUND", 10999},
      {"ACTIVE_PAGE_NOT_FOUND", 10104}, {"CONFLICT", 10200},
      {"INTERNAL_ERROR", 10999},        {"", 10999},
  };
  for (const auto& c : ids) EXPECT_EQ(for_id(c.id, host_error_codes), c.code) << c.id;
  // Every identifier of the adapter keeps its code.
  for (const auto& e : adapter_error_codes.entries) EXPECT_EQ(for_id(e.id, host_error_codes), e.code) << e.id;
  // The checks above find all adapter identifiers and two more in the host table. A size of
  // exactly two more leaves no room for a further entry or a duplicate.
  EXPECT_EQ(host_error_codes.entries.size(), adapter_error_codes.entries.size() + 2);

  const struct {
    std::string_view id;
    std::uint32_t code;
    bool valid;
  } pairs[] = {
      {"PROJECT_NOT_FOUND", 10105, true}, {"PROJECT_NOT_FOUND", 10999, false}, {"PROJECT_NOT_FOUND", 10100, false},
      {"PROFILE_NOT_FOUND", 10106, true}, {"PROFILE_NOT_FOUND", 10105, false}, {"INTERNAL_ERROR", 10999, true},
      {"INTERNAL_ERROR", 10500, false},   {"NOT_IN_TABLE", 12345, true},       {"NOT_IN_TABLE", 9999, false},
      {"TIMEOUT", 10303, true},           {"TIMEOUT", 10206, false},
  };
  for (const auto& c : pairs) EXPECT_EQ(is_valid(c.id, c.code, host_error_codes), c.valid) << c.id << " " << c.code;
}

}  // namespace
}  // namespace ilvo::client
