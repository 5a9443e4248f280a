/*
 * Reads one full record and one tagged union and writes them back: the absent `tags` comes out as
 * an empty array, and a tag found after another key is written first.
 */
#include <gtest/gtest.h>

#include "fixtures.h"

using namespace kit::json;

TEST(JsonSmoke, ReadsAndWritesOuter) {
  auto r = from_text<fixtures::Outer>(
      R"({"id":"x","code":1,"small":2,"neg":-3,"wide":4,"count":5,"ratio":1.5,"flag":true,"note":null,"data":{"k":[1,2]},"mode":"hybrid"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(to_text(*r),
            R"({"id":"x","code":1,"small":2,"neg":-3,"wide":4,"count":5,"ratio":1.5,"flag":true,"note":null,"data":{"k":[1,2]},"mode":"hybrid","tags":[]})");
  auto s = from_text<fixtures::Shape>(R"({"w":1,"kind":"rect","h":2})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(to_text(*s), R"({"kind":"rect","w":1,"h":2})");
}
