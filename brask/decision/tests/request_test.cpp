/*
 * Feeds hand-built JSON lines to the harness input reader and checks whether a line reads, what a
 * read request writes back as, and which message validation gives. Reading and validating are
 * separate stages: a request with a blank model or no questions still reads, and only validate()
 * refuses it. The helpers paste raw JSON fragments together, so a case can hold repeated keys or
 * members of the wrong shape. The rules sit in the case tables, and the loops after them compare
 * one outcome per row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brask/decision/request.h"

namespace {

using brask::decision::DecisionRequest;
using brask::decision::HarnessInput;
using brask::decision::parse_harness_input;
using kit::json::Value;

// The fragments go in unescaped. The text in `extra` lands just before the closing brace of the
// outer object, so it must bring its own leading comma, as in ,"apiKey":null.
std::string input_line(const std::string& request, const std::string& backend = R"({"kind":"qeth"})",
                       const std::string& extra = "") {
  return R"({"request":)" + request + R"(,"backend":)" + backend + extra + "}\n";
}

// This request both reads and passes validation, so when a case built on it is refused, the cause
// lies in what surrounds it.
const std::string one_question = R"({"state":"s","model":"m","questions":{"q":{"type":"noul","instructions":"i"}}})";

// Whether a line reads, and what a read request writes back as.
TEST(DecisionRequestReading, LinesReadOrAreRefused) {
  struct Case {
    std::string line;
    bool reads;
  };
  // Strictness differs by level. An unknown member is refused beside the request, in a qeth
  // backend and in modelStore, but accepted in the request and in a question. Repeated field names
  // are refused at the levels tried here: line, backend, request and question. The second row cuts
  // the final newline off with substr and puts "\r\n" in its place, so blanks around the object
  // are accepted, while a line of nothing but a newline is not.
  const std::vector<Case> cases = {
      {input_line(one_question), true},
      {" \t" + input_line(one_question).substr(0, input_line(one_question).size() - 1) + "\r\n", true},
      {input_line(one_question) + "x", false},  // text after the object
      {"\n", false},
      {input_line(one_question, R"({"kind":"qeth"})", R"(,"other":1)"), false},
      {input_line(one_question, R"({"kind":"qeth"})", R"(,"apiKey":"a","apiKey":"b")"), false},
      {input_line(one_question, R"({"kind":"qeth","x":1})"), false},
      {input_line(one_question, R"({"kind":"openai","endpoint":"e","endpoint":"e"})"), false},
      {input_line(one_question, R"({"kind":"qeth","kind":"qeth"})"), false},
      {input_line(one_question, R"({"kind":"tarnel","endpoint":"x"})"), true},
      {input_line(one_question, R"({"kind":"local"})"), false},
      {input_line(one_question, R"({"endpoint":null})"), false},
      {input_line(one_question, R"("qeth")"), false},
      {input_line(one_question, R"({"kind":"tarnel"})", R"(,"modelStore":{"directory":"/m","x":1})"), false},
      {input_line(R"({"state":1,"model":"m","questions":{},"extra":[1]})"), true},
      {input_line(R"({"state":1,"model":"m","model":"m","questions":{}})"), false},
      {input_line(R"({"model":"m","questions":{}})"), false},
      {input_line(R"({"state":1,"model":"m","questions":{"q":{"type":"noul","instructions":1,"more":2}}})"), true},
      {input_line(R"({"state":1,"model":"m","questions":{"q":{"type":"noul","instructions":1,"instructions":2}}})"),
       false},
      {input_line(R"({"state":1,"model":"m","questions":{"q":{"type":"choice","instructions":1,"criteria":[]}}})"),
       false},
      {input_line(R"({"state":1,"model":"m","questions":{"q":{"type":"score","instructions":1,"criteria":{}}}})"),
       false},
      {input_line(R"({"state":1,"model":"m","questions":{"q":{"type":"yesno","instructions":1}}})"), false},
      {input_line(R"({"state":1,"model":"m","questions":{"q":{"instructions":1}}})"), false},
      {input_line(R"({"state":1,"model":"m","questions":{"q":"noul"}})"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_harness_input(c.line).has_value(), c.reads) << c.line;
}

TEST(DecisionRequestReading, NestingLimitIs127Levels) {
  // For depth 127 the state holds 125 nested arrays, which with the two objects makes 127 levels.
  // The depth must be at least 2, since a negative count would turn into a huge string length.
  auto nested = [](int depth) {  // the line's object and the request's object count as two levels
    return input_line(R"({"state":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') +
                      R"(,"model":"m","questions":{}})");
  };
  EXPECT_TRUE(parse_harness_input(nested(127)).has_value());
  EXPECT_FALSE(parse_harness_input(nested(128)).has_value());
}

TEST(DecisionRequestWriting, WrittenFormsKeepByteOrderAndLastValues) {
  // The line mixes what reading must sort out: an explicit null criteria, members out of order,
  // the label "yes" and the question "10" given twice, an unknown request member, and an endpoint
  // on a tarnel backend.
  const auto input = parse_harness_input(input_line(
      R"({"state":{"b":1,"a":2.50},"model":"m","questions":{"Z":{"criteria":null,"type":"noul","instructions":"i"},)"
      R"("a":{"type":"choice","instructions":"i","criteria":{"yes":"Y","no":null,"yes":"last"}},)"
      R"("9":{"type":"score","instructions":[],"criteria":["low","mid"]},"10":{"type":"noul","instructions":"first"},)"
      R"("10":{"type":"noul","instructions":"again","criteria":{"true":"yes"}}},"ignored":true})",
      R"({"kind":"tarnel","endpoint":"x"})", R"(,"modelStore":{"directory":"/m"})"));
  ASSERT_TRUE(input) << input.error().to_string();
  // Five question members were given, but "10" appears twice and the later one replaces the
  // earlier, which leaves four.
  EXPECT_EQ(input->request.questions.size(), 4u);
  // Questions and choice labels come out in byte order, while the state keeps its own order, b
  // before a, with 2.50 written as 2.5. The null criteria of "Z" and the unknown member are
  // dropped. Of the two "10" questions only the second is left, and "yes" keeps its last value.
  EXPECT_EQ(input->request.to_json_text(),
            R"({"state":{"b":1,"a":2.5},"model":"m","questions":{)"
            R"("10":{"type":"noul","instructions":"again","criteria":{"true":"yes"}},)"
            R"("9":{"type":"score","instructions":[],"criteria":["low","mid"]},)"
            R"("Z":{"type":"noul","instructions":"i"},)"
            R"("a":{"type":"choice","instructions":"i","criteria":{"no":null,"yes":"last"}}}})");
  // The Value form has to agree with the text form, so a change to one writer needs the same
  // change in the other.
  EXPECT_EQ(input->request.to_json_value(), kit::json::from_text<Value>(input->request.to_json_text()).value());
  const std::string written = kit::json::to_text(*input);
  // The endpoint "x" read with the tarnel backend is not written back. An absent key is written as
  // null, and the store gains an empty modelDirectories. The last brace of the pattern closes the
  // whole line, so nothing may follow the store.
  EXPECT_NE(written.find(
                R"("backend":{"kind":"tarnel"},"apiKey":null,"modelStore":{"directory":"/m","modelDirectories":{}}})"),
            std::string::npos)
      << written;
  // Without a store the modelStore member is left out altogether, unlike apiKey and endpoint,
  // which are written as null when unset.
  EXPECT_NE(kit::json::to_text(HarnessInput{input->request, brask::decision::QethBackend{"https://q"}, "k", {}})
                .find(R"("backend":{"kind":"qeth","endpoint":"https://q"},"apiKey":"k"})"),
            std::string::npos);
  EXPECT_NE(kit::json::to_text(HarnessInput{input->request, brask::decision::OpenaiBackend{}, {}, {}})
                .find(R"("backend":{"kind":"openai","endpoint":null},"apiKey":null})"),
            std::string::npos);
}

// A request whose compact text is exactly `size` bytes, the state a string
// padded to fit; the input line itself is spaced out.
std::string request_of_size(std::size_t size) {
  // The frame is 77 bytes with an empty state, so a size of 2,000,000 gets 1,999,923 x characters.
  // A size below 77 would wrap the unsigned subtraction. The returned text has extra spaces and is
  // longer than `size`, so the row that passes at exactly 2,000,000 shows that the limit applies
  // to the compact form and not to the text as received.
  const std::string frame = R"({"state":"","model":"m","questions":{"q":{"type":"noul","instructions":"i"}}})";
  return R"({ "state" : ")" + std::string(size - frame.size(), 'x') +
         R"(" ,  "model":"m", "questions" : { "q" : {"type":"noul","instructions":"i"} } })";
}

TEST(DecisionRequestValidation, RulesInOrder) {
  auto q = [](const std::string& id, const std::string& body) { return "\"" + id + "\":" + body; };
  const std::string noul = R"({"type":"noul","instructions":"i"})";
  auto many = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + q("q" + std::to_string(i), noul);
    return out;
  };
  auto options = [](int n) {
    std::string out;
    // The inner parentheses make a std::string first; without them two character pointers would be
    // added, which does not compile.
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + ("\"o" + std::to_string(i) + "\":null");
    return R"({"type":"choice","instructions":"i","criteria":{)" + out + "}}";
  };
  auto levels = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += i ? ",0" : "0";
    return R"({"type":"score","instructions":"i","criteria":[)" + out + "]}";
  };
  // The arguments are JSON text: state and model carry their own quotes, and questions is a bare
  // member list without braces.
  auto request = [](const std::string& state, const std::string& model, const std::string& questions) {
    return R"({"state":)" + state + R"(,"model":)" + model + R"(,"questions":{)" + questions + "}}";
  };
  const std::string count = "Supply state and between 1 and 64 decision questions.";
  struct Case {
    std::string request;
    std::string message;  // empty: passes
  };
  // The first row breaks several rules at once and gets the model message, so the model is checked
  // before the state and the question count. A no-break space counts as blank. Only a null state
  // is missing; false, 0, "" and {} pass. Instructions may be an empty array or object, but not
  // null or blank text. A blank label spoils a choice even when it has two options. With several
  // bad questions, the first in byte order is named, not the first written: a before b.
  const std::vector<Case> cases = {
      {request("null", R"(" \t")", ""), "Choose a decision model."},
      {request("1", "\"\u00a0\"", many(1)), "Choose a decision model."},
      {request("null", R"("m")", many(1)), count},
      {request("1", R"("m")", ""), count},
      {request("1", R"("m")", many(64)), ""},
      {request("1", R"("m")", many(65)), count},
      {request("false", R"("m")", many(1)), ""},
      {request("0", R"("m")", many(1)), ""},
      {request(R"("")", R"("m")", many(1)), ""},
      {request("{}", R"("m")", many(1)), ""},
      {request_of_size(2'000'000), ""},
      {request_of_size(2'000'001), "Decision request exceeds its size limit."},
      {request(
           "1", R"("m")",
           q("b", R"({"type":"noul","instructions":null})") + "," + q("a", R"({"type":"noul","instructions":"   "})")),
       "Decision question a needs instructions."},
      {request("1", R"("m")", q("a", R"({"type":"noul","instructions":null})") + "," + q("", noul)),
       "Decision question IDs cannot be empty."},
      {request("1", R"("m")",
               q("a", R"({"type":"noul","instructions":[]})") + "," + q("b", R"({"type":"noul","instructions":{}})")),
       ""},
      {request("1", R"("m")", q("c", R"({"type":"choice","instructions":"i","criteria":{"x":1}})")),
       "Decision choice c needs 2 to 255 named options."},
      {request("1", R"("m")", q("c", options(255))), ""},
      {request("1", R"("m")", q("c", options(256))), "Decision choice c needs 2 to 255 named options."},
      {request("1", R"("m")", q("c", R"({"type":"choice","instructions":"i","criteria":{"x":1," ":2}})")),
       "Decision choice c needs 2 to 255 named options."},
      {request("1", R"("m")", q("s", levels(10))), ""},
      {request("1", R"("m")", q("s", levels(11))), "Decision score s needs 2 to 10 levels."},
      {request("1", R"("m")", q("s", levels(1))), "Decision score s needs 2 to 10 levels."},
      // Byte order: "10" before "9" before "Z" before "a".
      {request("1", R"("m")",
               q("a", levels(1)) + "," + q("Z", levels(1)) + "," + q("9", levels(1)) + "," + q("10", levels(1))),
       "Decision score 10 needs 2 to 10 levels."},
      {request("1", R"("m")", q("q", R"({"type":"noul","instructions":"i","criteria":[1,{"x":null}]})")), ""},
  };
  for (const auto& c : cases) {
    const auto text = kit::json::from_text<DecisionRequest>(c.request);
    ASSERT_TRUE(text) << c.request.substr(0, 200) << ": " << text.error().to_string();
    // The same request is read again through a Value, and both routes must give equal records.
    // Only the record read from text is validated after that.
    const auto value = kit::json::from_value<DecisionRequest>(kit::json::from_text<Value>(c.request).value());
    ASSERT_TRUE(value);
    EXPECT_EQ(*text, *value);
    const auto checked = text->validate();
    // A passing check is turned into an empty string so that one comparison covers both outcomes.
    // The text shown is cut to 200 bytes because the size rows run to two million.
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.message) << c.request.substr(0, 200);
  }
}

TEST(HarnessInputValidation, PairsBackendKeyAndStore) {
  // This request reads but fails its own validation. Paired with an API key a tarnel backend may
  // not have, it shows that the request's message comes before the pairing rules.
  const std::string blank_model = R"({"state":1,"model":" ","questions":{}})";
  const std::string store = R"(,"modelStore":{"directory":"/models"})";
  struct Case {
    std::string line;
    std::string message;
  };
  // A null apiKey counts as absent, but an empty string counts as given and is refused for a
  // tarnel backend. The store goes the other way round: tarnel must have one and qeth and openai
  // must not. Its directory must be an absolute path, and a blank name in modelDirectories is
  // refused even when its path is absolute.
  const std::vector<Case> cases = {
      {input_line(one_question), ""},
      {input_line(one_question, R"({"kind":"qeth"})", R"(,"apiKey":null)"), ""},
      {input_line(one_question, R"({"kind":"qeth"})", store), "Remote decisions do not use a local modelStore."},
      {input_line(one_question, R"({"kind":"openai"})", store), "Remote decisions do not use a local modelStore."},
      {input_line(one_question, R"({"kind":"tarnel"})", store), ""},
      {input_line(one_question, R"({"kind":"tarnel"})", R"(,"apiKey":null)" + store), ""},
      {input_line(one_question, R"({"kind":"tarnel"})", R"(,"apiKey":"")" + store),
       "Local decision models do not use an API key."},
      {input_line(one_question, R"({"kind":"tarnel"})"), "Local decisions require an explicit modelStore."},
      {input_line(one_question, R"({"kind":"tarnel"})", R"(,"modelStore":{"directory":"models"})"),
       "Local decision models require absolute host-owned model directories."},
      {input_line(one_question, R"({"kind":"tarnel"})",
                  R"(,"modelStore":{"directory":"/m","modelDirectories":{" ":"/x"}})"),
       "Local decision models require absolute host-owned model directories."},
      {input_line(blank_model, R"({"kind":"tarnel"})", R"(,"apiKey":"k")"), "Choose a decision model."},
  };
  for (const auto& c : cases) {
    const auto input = parse_harness_input(c.line);
    // The line must read even in the rows that expect a message, since validate() is called on the
    // parsed input.
    ASSERT_TRUE(input) << c.line << input.error().to_string();
    const auto checked = input->validate();
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.message) << c.line;
  }
}

}  // namespace
