/*
 * Checks how the success envelope, the failure envelope and the error object are read from JSON
 * and written back. Each case feeds a text to a reader and compares one string, which is either
 * "ok: " and the value written out again, or the exact error message. Reading from text reports a
 * line and column, while reading from an already parsed value gives no position. The envelopes
 * ignore keys they do not know, but the error object refuses them.
 */
#include <gtest/gtest.h>

#include "ilvo/client/envelope.h"
#include "outcome.h"

namespace ilvo::client {
namespace {

using test::Case;
using test::read_text;
using test::read_value;

// Left without its closing brace so that a case can add more keys; a tail passed to error_with
// must supply the brace. The text is 67 bytes long, which puts the end of a following ,"hint" at
// column 74.
constexpr std::string_view kError = R"({"id":"PAGE_NOT_FOUND","code":10101,"message":"m","retryable":false)";

std::string error_with(std::string_view tail) { return std::string(kError) + std::string(tail); }

// A struct can be read from an object or from an array that lists its fields in order. A repeated
// envelope key is an error, whereas inside the free-form data the last value wins and keeps the
// first position.
TEST(Envelope, SuccessBodies) {
  const Case cases[] = {
      // An extra key beside the three is dropped.
      {R"({"status":"ok","request_id":"r","data":{"a":1},"error":{}})",
       R"(ok: {"status":"ok","request_id":"r","data":{"a":1}})"},
      // `data` must be present even when the payload is any JSON value; null is a payload.
      {R"({"status":"ok","request_id":"r"})", "missing field `data` at line 1 column 32"},
      {R"({"status":"ok","request_id":"r","data":null})", R"(ok: {"status":"ok","request_id":"r","data":null})"},
      {R"({"status":"ok","status":"ok","request_id":"r","data":1})", "duplicate field `status` at line 1 column 23"},
      {R"({"status":"ok","request_id":"r","data":1} {"x":1})", "trailing characters at line 1 column 43"},
      {"{\"status\":\"ok\",\"request_id\":\"r\",\"data\":1}\n  2", "trailing characters at line 2 column 3"},
      {R"({"data":1,"request_id":"r"})", "missing field `status` at line 1 column 27"},
      // Carried values keep their number kinds and first key positions.
      {R"({"status":"ok","request_id":"r","data":{"b":1,"a":-2,"b":3.0}})",
       R"(ok: {"status":"ok","request_id":"r","data":{"b":3.0,"a":-2}})"},
      {R"(["ok","r",[1,2.5,-3]])", R"(ok: {"status":"ok","request_id":"r","data":[1,2.5,-3]})"},
      {R"(["ok","r"])", "invalid length 2, expected struct RpcResponse with 3 elements at line 1 column 10"},
      {R"(["ok","r",1,2])", "trailing characters at line 1 column 13"},
      {R"("ok")", "invalid type: string \"ok\", expected struct RpcResponse at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<RpcResponse<kit::json::Value>>(c.text), c.want) << c.text;
  // The same array fails differently by source. The text reader takes three elements and trips
  // over the fourth at column 13, while a parsed array has a known length and reports 4.
  EXPECT_EQ(read_value<RpcResponse<kit::json::Value>>(R"(["ok","r",1,2])"),
            "invalid length 4, expected fewer elements in array");
}

// A payload of the wrong shape gives an error for the whole envelope, never a partly filled one.
// Null passes above where the payload is any JSON value, but not here, where a struct is expected.
// An empty array counts as the positional form with no elements.
TEST(Envelope, TypedPayloadFailsTheWholeBody) {
  const Case cases[] = {
      {R"({"status":"ok","request_id":"r","data":{"deleted_id":"s1","x":[1]}})",
       R"(ok: {"status":"ok","request_id":"r","data":{"deleted_id":"s1"}})"},
      {R"({"status":"ok","request_id":"r","data":{}})", "missing field `deleted_id` at line 1 column 41"},
      {R"({"status":"ok","request_id":"r","data":null})",
       "invalid type: null, expected struct DeletedData at line 1 column 43"},
      {R"({"status":"ok","request_id":"r","data":[]})",
       "invalid length 0, expected struct DeletedData with 1 element at line 1 column 41"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text<RpcResponse<DeletedData>>(c.text), c.want) << c.text;
}

TEST(Envelope, ErrorObject) {
  const std::string every_key = "one of `id`, `code`, `message`, `retryable`, `details`";
  // The code must be a whole number from 0 to 4294967295. The largest value is accepted, as its
  // case fails only later at `retryable`, and one more is refused. 10000.0 is refused for being
  // written as a floating point number. In the array form all five elements are needed, so details
  // must be given as null there, although the object form may leave the key out.
  const std::pair<std::string, std::string> cases[] = {
      {error_with(R"(,"hint":1})"), "unknown field `hint`, expected " + every_key + " at line 1 column 74"},
      // Keys are matched with their letter case.
      {R"({"ID":"A","code":1,"message":"m","retryable":false})",
       "unknown field `ID`, expected " + every_key + " at line 1 column 5"},
      {R"({"id":"A","code":-1,"message":"m","retryable":false})",
       "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"id":"A","code":4294967296,"message":"m","retryable":false})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"id":"A","code":10000.0,"message":"m","retryable":false})",
       "invalid type: floating point `10000.0`, expected u32 at line 1 column 24"},
      {R"({"id":"A","code":4294967295,"message":"m","retryable":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 55"},
      // Absent and null details are both left out when written.
      {error_with("}"), "ok: " + error_with("}")},
      {error_with(R"(,"details":null})"), "ok: " + error_with("}")},
      {error_with(R"(,"details":{"z":1,"a":[1.0,2]}})"), "ok: " + error_with(R"(,"details":{"z":1,"a":[1.0,2]}})")},
      {R"(["A",1,"m",true,null])", R"(ok: {"id":"A","code":1,"message":"m","retryable":true})"},
      {R"(["A",1,"m",true])", "invalid length 4, expected struct RpcError with 5 elements at line 1 column 16"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_text<RpcError>(text), want) << text;
  // The message matches the text case except that the line and column are gone.
  EXPECT_EQ(read_value<RpcError>(error_with(R"(,"hint":1})")), "unknown field `hint`, expected " + every_key);
  EXPECT_EQ(read_value<RpcError>(error_with(R"(,"details":null})")), "ok: " + error_with("}"));
}

TEST(Envelope, FailureBodies) {
  // An unknown key is dropped beside `error` but refused inside it. Columns count from the start
  // of the whole body: 43 bytes come before the error object and `hint` ends at its column 74,
  // which gives 117.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":"error","request_id":"r","error":)" + error_with("}") + R"(,"extra":[{}]})",
       R"(ok: {"status":"error","request_id":"r","error":)" + error_with("}") + "}"},
      {R"(["error","r",)" + error_with("}") + "]",
       R"(ok: {"status":"error","request_id":"r","error":)" + error_with("}") + "}"},
      {R"(["error","r"])", "invalid length 2, expected struct RpcFailure with 3 elements at line 1 column 13"},
      {R"({"status":"error","request_id":"r","error":null})",
       "invalid type: null, expected struct RpcError at line 1 column 47"},
      // The nested error still refuses unknown keys.
      {R"({"status":"error","request_id":"r","error":)" + error_with(R"(,"hint":1})") + "}",
       "unknown field `hint`, expected one of `id`, `code`, `message`, `retryable`, `details` at line 1 column 117"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_text<RpcFailure>(text), want) << text;
}

TEST(Envelope, WritesKeysInOrderAndRendersTheError) {
  // The initializer is positional, so the values must follow the declared field order. Details
  // hold a JSON null here, which differs from no details when writing. Reading does not keep that
  // difference: a null read back becomes absent.
  RpcFailure failure{"error", "r1", {"TIMEOUT", 10303, "Timed out \"now\"\n", true, kit::json::Value(nullptr)}};
  // A present details value is written even when it is the JSON null.
  const std::string want =
      R"({"status":"error","request_id":"r1","error":{"id":"TIMEOUT","code":10303,"message":"Timed out \"now\"\n","retryable":true,"details":null}})";
  EXPECT_EQ(kit::json::to_text(failure), want);
  // Going through a parsed value must give the same text as writing directly, so both ways keep
  // the key order.
  EXPECT_EQ(kit::json::to_compact(kit::json::to_value(failure)), want);
  // The rendered form is for people: identifier and message only, with the quotes and line break
  // left unescaped.
  EXPECT_EQ(to_string(failure.error), "TIMEOUT: Timed out \"now\"\n");
}

}  // namespace
}  // namespace ilvo::client
