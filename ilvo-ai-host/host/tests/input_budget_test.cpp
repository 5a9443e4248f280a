// The input-token estimate: text and framing, image pricing by family and
// by header size, calibration from reported usage, and the diagnostic lines.
#include <gtest/gtest.h>

#include "host_events_text.h"

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "ilvo/host/input_budget.h"
#include "kit/json/json.h"
#include "kit/text/base64.h"
#include "test_support/run_process.h"

namespace ilvo::host::input_budget {
namespace {

using testing::parse_json;

namespace h = brask::harness;
namespace json = kit::json;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The message id stays empty, so each prompt a test builds carries just its parts.
h::Message user(std::vector<h::Part> parts) { return h::Message{h::Role::user, std::nullopt, std::move(parts)}; }
h::ImageItem base64_image(std::string bytes) {
  // The media type is fixed to PNG even when the bytes are another format, as with the JPEG in the
  // process test below. Sizes asserted through this helper therefore have to come from the image
  // header, not from the label.
  return {h::ImageItem::Form::base64, kit::text::base64_encode(bytes), "image/png"};
}
std::string png(std::uint32_t w, std::uint32_t hgt) {
  // Every sample has the same value because only the dimensions matter to the tests; the encoder's
  // result is dereferenced unchecked.
  kit::image::Image img{w, hgt, kit::image::Channels::rgb, std::vector<std::uint8_t>(std::size_t{w} * hgt * 3, 7)};
  return *kit::image::encode_png(img);
}

// Bundles an estimator with its configuration and collects the diagnostic lines it emits. Member
// order matters: config is built before the estimator that receives it, and lines before the
// callback that appends to it. The callback captures this, so a Budget must stay where it was
// constructed and not be copied or moved.
struct Budget {
  std::vector<std::string> lines;
  std::shared_ptr<const Configuration> config;
  Estimator estimator;

  explicit Budget(bool openai = false, std::string model = "m", std::vector<h::native::ToolDefinition> tools = {},
                  std::optional<json::Object> parameters = std::nullopt)
      : config(Configuration::create("pre", std::move(tools), openai, std::move(model), parameters)),
        estimator(config, [this](std::string_view l) { lines.emplace_back(l); }) {}

  // With no history and zero preamble bytes, the result reflects just the prompt, the active tools
  // and whatever calibration the estimator has gathered so far.
  Estimate prompt_only(const h::Message& prompt, std::vector<std::string> active = {}) {
    return estimator.estimate({}, prompt, 0, active);
  }
};

TEST(InputBudget, TextBytesFramingAndTools) {
  Budget empty;
  const Estimate e = empty.prompt_only(user({}));
  // One message costs 8 tokens on top of a fixed 16, which gives 24 even when the message has no
  // parts.
  EXPECT_EQ(e.framing_tokens, 24u);
  EXPECT_EQ(e.estimated_input_tokens, 24u);
  EXPECT_EQ(e.text_tokens, 0u);
  // Text is counted in UTF-8 bytes and divided by four, rounding up. The two accented letters take
  // 4 bytes and make 1 token; the extra x makes 5 bytes and so 2 tokens.
  for (const auto& [text, tokens] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"a", 1}, {"abcd", 1}, {"abcde", 2}, {"\xc3\xa9\xc3\xa9", 1}, {"\xc3\xa9\xc3\xa9x", 2}}) {
    EXPECT_EQ(empty.prompt_only(user({h::TextPart{text}})).text_tokens, tokens) << text;
  }

  const h::native::ToolDefinition find{"ilvo_find", "Find \"it\".", parse_json(R"({"type":"object"})")};
  const h::native::ToolDefinition read{"ilvo_read", "Read.", parse_json(R"({ "type" : "object" })")};
  Budget tools(false, "m", {find, read});
  // The spaced JSON arguments check that sizes are taken from compact serialization. The expected
  // sum below also shows that roles, the message id and the tool names in calls and results add no
  // bytes to the history.
  const auto history = std::vector<h::MessagePtr>{
      h::text_message(h::Role::system, "sys"),
      std::make_shared<const h::Message>(h::Message{
          h::Role::assistant,
          "a1",
          {h::TextPart{"ok"}, h::ToolCallPart{"call-1", "prov-1", "ilvo_find", parse_json(R"({ "q" : "x" })")}}}),
      std::make_shared<const h::Message>(user({h::ToolResultPart{
          "call-1", std::nullopt, "ilvo_find", {h::TextItem{"found"}, h::JsonItem{parse_json(R"({"n": [1, 2]})")}}}})),
  };
  // A repeated name must count once and a name without a definition must be ignored. ilvo_read is
  // defined but not listed, so its schema must add nothing either.
  const std::vector<std::string> active = {"ilvo_find", "ilvo_find", "unknown"};
  const Estimate t = tools.estimator.estimate(history, user({h::TextPart{"next"}}), 7, active);
  // sys 3; ok 2, call-1 6, prov-1 6, {"q":"x"} 9; call-1 6, found 5, {"n":[1,2]} 11.
  EXPECT_EQ(t.history_text_bytes, 48u);
  EXPECT_EQ(t.prompt_text_bytes, 4u);
  EXPECT_EQ(t.preamble_bytes, 7u);
  // The schema is measured as this compact JSON object, with the quotes in the description
  // escaped; it comes to 80 bytes.
  const std::string schema = R"({"name":"ilvo_find","description":"Find \"it\".","parameters":{"type":"object"}})";
  EXPECT_EQ(t.active_schema_bytes, schema.size());
  EXPECT_EQ(t.active_tool_count, 1u);
  // The byte counts are added first and rounded up once: 48 + 4 + 7 + 80 = 139 bytes, which is 35
  // tokens.
  EXPECT_EQ(t.text_tokens, (48 + 4 + 7 + schema.size() + 3) / 4);
  // Three history messages plus the prompt cost 8 each, the fixed part is 16 and the one active
  // tool adds 12, for 60 in total.
  EXPECT_EQ(t.framing_tokens, 8u * 4 + 16 + 12);
  EXPECT_EQ(t.estimated_input_tokens, t.text_tokens + t.framing_tokens);
}

TEST(InputBudget, ImageTokensMatchTheRulesComputedInDouble) {
  std::ifstream table(ILVO_HOST_TEST_DATA_DIR "/input_budget/image_tokens.txt");
  ASSERT_TRUE(table);
  std::string model, detail, tokens;
  std::uint32_t w = 0, hgt = 0;
  std::size_t rows = 0;
  while (table >> model >> detail >> w >> hgt >> tokens) {
    // A detail word other than low or high is read as auto, so a misspelling in the table would
    // not be reported here.
    const Detail d = detail == "low" ? Detail::low : detail == "high" ? Detail::high : Detail::auto_;
    const auto ours = documented_image_tokens(model, {w, hgt}, d);
    // A dash marks a model for which no documented rule applies; the function must then return an
    // empty optional, not zero.
    if (tokens == "-")
      EXPECT_FALSE(ours) << model;
    else
      EXPECT_EQ(ours, std::optional<std::uint64_t>(std::stoull(tokens)))
          << model << " " << detail << " " << w << "x" << hgt;
    ++rows;
  }
  // Extraction stops quietly at a malformed row or on an empty table, so this floor keeps the test
  // from passing without having compared much.
  EXPECT_GT(rows, 1000u);
  // 1000 pixels need 32 patches of 32 pixels per side, so 1024 patches; 1229 is that count times
  // 1.2, rounded up.
  EXPECT_EQ(documented_image_tokens("gpt-5.4", {1000, 1000}, Detail::high), 1229u);
  // The image is scaled to fit 2048x1024, then to a short side of 768, giving 1536x768. That is
  // 3x2 tiles of 512 pixels: 6 * 170 + 85 = 1105. Low detail skips the tiles and leaves the flat
  // base charge.
  EXPECT_EQ(documented_image_tokens("gpt-4o", {4096, 2048}, Detail::auto_), 1105u);
  EXPECT_EQ(documented_image_tokens("gpt-4o", {4096, 2048}, Detail::low), 85u);
  EXPECT_EQ(documented_image_tokens("gpt-4o-mini", {4096, 2048}, Detail::low), 2833u);
  // Partial patches round up on each side: 64x64 is 2x2 patches at 4 tokens, while 65x1 is 3x1
  // patches and so 12.
  EXPECT_EQ(provisional_image_tokens({64, 64}), 16u);
  EXPECT_EQ(provisional_image_tokens({65, 1}), 12u);
  // The largest sides give 2^27 patches each and 2^56 tokens in all, which needs 64 bits. Rounding
  // up must be done in 64 bits too, since adding 31 to the largest 32-bit side would wrap.
  EXPECT_EQ(
      provisional_image_tokens({std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()}),
      4ull * 134217728 * 134217728);
}

TEST(InputBudget, ImagesInMessagesAreSizedFromTheirHeaders) {
  const std::string big = png(1000, 1000);
  const std::string small = png(64, 64);
  const std::string url = "https://example.test/shot.png";
  // Two images have readable headers, one of them inside a tool result. The other three have no
  // size to read: a URL, text that is not valid base64 and an unknown form.
  const h::Message prompt = user({
      h::ImagePart{base64_image(big)},
      h::ImagePart{h::ImageItem{h::ImageItem::Form::url, url, std::nullopt}},
      h::ToolResultPart{"c", std::nullopt, "t", {h::ImageItem{h::ImageItem::Form::bytes, small, "image/png"}}},
      h::ImagePart{h::ImageItem{h::ImageItem::Form::base64, "not base64!", "image/png"}},
      h::ImagePart{h::ImageItem{h::ImageItem::Form::unknown, "opaque", std::nullopt}},
  });
  // The dated name must still be priced as gpt-5.4, while the loop below shows that gpt-4o-audio
  // is not taken for gpt-4o.
  Budget openai(true, "gpt-5.4-2025-01-01");
  const Estimate e = openai.prompt_only(prompt);
  EXPECT_EQ(e.image_count, 5u);
  // Transport size is the payload as held: base64 text at its encoded length, the URL string, raw
  // bytes undecoded. The invalid base64 still counts its 11 characters, and the unknown form adds
  // nothing.
  EXPECT_EQ(e.image_transport_bytes, kit::text::base64_encode(big).size() + url.size() + small.size() + 11);
  EXPECT_EQ(e.documented_image_count, 2u);
  EXPECT_EQ(e.provisional_image_count, 3u);
  // Images of unknown size are also counted as provisional, so documented plus provisional equals
  // the image count. Each is charged a flat 32768 tokens, for 1229 + 5 + 98304 = 99538 here.
  EXPECT_EQ(e.unknown_dimension_image_count, 3u);
  // 1000x1000 auto under gpt-5.4: 1229; 64x64: 4 patches, 5 tokens; three unknown sizes.
  EXPECT_EQ(e.image_tokens, 1229u + 5 + 3 * 32768);
  EXPECT_EQ(e.estimated_input_tokens, e.text_tokens + e.framing_tokens + e.image_tokens);

  // Without the OpenAI flag, or for a model outside the families: 4 tokens per 32-pixel patch.
  for (auto [flag, model] : {std::pair{false, "gpt-5.4"}, std::pair{true, "gpt-4o-audio"}}) {
    Budget other(flag, model);
    const Estimate p = other.prompt_only(user({h::ImagePart{base64_image(small)}}));
    EXPECT_EQ(p.image_tokens, 16u) << model;
    EXPECT_EQ(p.provisional_image_count, 1u);
    EXPECT_EQ(p.documented_image_count, 0u);
  }
}

// Screenshots written by Pillow and ImageMagick, sized by `identify`.
TEST(ProcessInputBudgetImages, CommonFormatsAreSizedWithinTheDecodedPrefix) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("ilvo_budget_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto run =
      test_support::run_process({"/usr/bin/python3", ILVO_HOST_TEST_DATA_DIR "/input_budget/images.py", dir.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream listing(run.out);
  std::string name;
  std::uint32_t w = 0, hgt = 0;
  std::size_t files = 0;
  // The default budget has the OpenAI flag off, so every image with a readable size is priced by
  // the provisional patch rule.
  Budget budget;
  while (listing >> name >> w >> hgt) {
    std::ifstream f(dir / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const Estimate e = budget.prompt_only(user({h::ImagePart{base64_image(bytes)}}));
    // The 60 kB EXIF block pushes the frame header past the 48 KiB decoded.
    const std::uint64_t expected = name == "exif_60k.jpg" ? 32768 : provisional_image_tokens({w, hgt});
    EXPECT_EQ(e.image_tokens, expected) << name;
    EXPECT_EQ(e.unknown_dimension_image_count, name == "exif_60k.jpg" ? 1u : 0u) << name;
    ++files;
  }
  // The listing loop ends at the first line it cannot parse, so the exact count shows that every
  // expected format was really checked.
  EXPECT_EQ(files, 10u);
  std::filesystem::remove_all(dir);
}

TEST(InputBudget, EffortLabelFromTheRequestParameters) {
  // A nested reasoning.effort wins over the flat reasoning_effort as soon as it is present, even
  // with a wrong type: the number 3 gives provider_default and the flat "low" is not consulted. An
  // empty reasoning object does fall through. Matching is case-sensitive, and unlisted strings
  // become other_explicit, so arbitrary text does not reach the label.
  const struct {
    std::optional<std::string> parameters;
    std::string label;
  } cases[] = {
      {std::nullopt, "provider_default"},
      {R"({"store":false})", "provider_default"},
      {R"({"reasoning":{"effort":"xhigh"}})", "xhigh"},
      {R"({"reasoning":{"effort":"High"}})", "other_explicit"},
      {R"({"reasoning":{"effort":3},"reasoning_effort":"low"})", "provider_default"},
      {R"({"reasoning":{},"reasoning_effort":"minimal"})", "minimal"},
      {R"({"reasoning_effort":"turbo"})", "other_explicit"},
      {R"({"reasoning_effort":null})", "provider_default"},
  };
  for (const auto& c : cases) {
    std::optional<json::Object> p;
    if (c.parameters) p = parse_json(*c.parameters).as_object();
    EXPECT_EQ(Configuration::create("", {}, true, "m", p)->reasoning_effort_setting(), c.label)
        << c.parameters.value_or("none");
  }
}

TEST(InputBudget, PositiveGapsCalibrateForFourSamples) {
  Budget b;
  Estimate planned;
  // The estimate is filled in by hand to make the gap a round number: 12000 reported minus 10000
  // planned gives a calibration of 2000.
  planned.estimated_input_tokens = 10000;
  b.estimator.record_estimate(1, planned, 4096);
  b.estimator.record_usage(1, h::TokenUsage{.input_tokens = 12000});
  EXPECT_EQ(b.estimator.calibration(), 2000u);
  Estimate next = b.prompt_only(user({}));
  EXPECT_EQ(next.calibration_tokens, 2000u);
  EXPECT_EQ(next.estimated_input_tokens, 24u + 2000);
  // The calibration is the largest gap among the last four samples, not their average. It stays at
  // 2000 while the window holds 2000, 76, 76, 76 and falls only once the fourth 76 pushes the
  // first sample out.
  for (int call = 2; call <= 5; ++call) {
    EXPECT_EQ(b.estimator.calibration(), 2000u) << call;
    // This estimate is 2024 with 2000 of calibration inside. Compared whole, a report of 100 would
    // look like an overestimate; less the calibration it is 24, leaving a gap of 76.
    b.estimator.record_estimate(call, b.prompt_only(user({})), 0);
    // The calibration itself is taken off before comparing: 100 < 24.
    b.estimator.record_usage(call, h::TokenUsage{.input_tokens = 100});
  }
  // The samples were 76 each (100 - 24), and the 2000 left the window.
  EXPECT_EQ(b.estimator.calibration(), 76u);

  // A usage without a pending estimate writes nothing; an unreported one
  // writes its line but adds no sample.
  const std::size_t before = b.lines.size();
  // Usage is matched to its estimate by call number, and call 6 never recorded one.
  b.estimator.record_usage(6, h::TokenUsage{.input_tokens = 99999});
  EXPECT_EQ(b.lines.size(), before);
  EXPECT_EQ(b.estimator.calibration(), 76u);
  b.estimator.record_estimate(7, b.prompt_only(user({})), 0);
  b.estimator.record_usage(7, h::TokenUsage{});
  // One line comes from recording the estimate and one from the usage, even though that usage has
  // no counts.
  EXPECT_EQ(b.lines.size(), before + 2);
  EXPECT_EQ(b.estimator.calibration(), 76u);
}

TEST(InputBudget, DiagnosticLinesKeepTheirMemberOrder) {
  Budget b(true, "gpt-5.5", {}, parse_json(R"({"reasoning":{"effort":"low"}})").as_object());
  // Five bytes round up to 2 tokens; with 24 of framing the estimate is the 26 that both lines
  // repeat.
  const Estimate e = b.prompt_only(user({h::TextPart{"hello"}}));
  b.estimator.record_estimate(3, e, 4096);
  // Only two counters are set so that the second line shows both cases: reported counts as
  // numbers, missing ones as null rather than zero.
  b.estimator.record_usage(3, h::TokenUsage{.input_tokens = 40, .reasoning_tokens = 5});
  // Stops the test before the indexing below if a line is missing.
  ASSERT_EQ(b.lines.size(), 2u);
  EXPECT_EQ(
      b.lines[0],
      "ilvo_input_budget "
      R"({"model_call":3,"kind":"planning_estimate","text_method":"utf8_bytes_div_4_with_positive_usage_calibration",)"
      R"("undocumented_image_method":"provisional_four_tokens_per_32px_patch_without_resize",)"
      R"("reasoning_effort_setting":"low","output_reserve_tokens":4096,"components":{"history_text_bytes":0,)"
      R"("prompt_text_bytes":5,"preamble_bytes":0,"active_schema_bytes":0,"active_tool_count":0,"text_tokens":2,)"
      R"("framing_tokens":24,"image_count":0,"image_transport_bytes":0,"image_tokens":0,"documented_image_count":0,)"
      R"("provisional_image_count":0,"unknown_dimension_image_count":0,"opaque_reasoning_count":0,)"
      R"("unknown_opaque_reasoning_count":0,"opaque_reasoning_bytes":0,"opaque_reasoning_reserve_tokens":0,)"
      R"("other_media_count":0,"other_media_reserve_tokens":0,"calibration_tokens":0,"estimated_input_tokens":26}})"
      "\n");
  // The whole string is compared, so renaming or reordering a member, or dropping the trailing
  // newline, fails the test.
  EXPECT_EQ(b.lines[1],
            "ilvo_input_budget "
            R"({"model_call":3,"kind":"reported_usage","reported":true,"estimated_input_tokens":26,)"
            R"("reported_input_tokens":40,"reported_output_tokens":null,"reported_reasoning_tokens":5,)"
            R"("reported_cached_input_tokens":null})"
            "\n");
}

TEST(InputBudget, CountsSaturateInsteadOfWrapping) {
  Budget b;
  // 3 prompt bytes + the largest preamble would wrap to 2 bytes.
  const Estimate e = b.estimator.estimate({}, user({h::TextPart{"abc"}}), u64_max, {});
  // The byte sum stays at the maximum, and the rounding up must not wrap either: adding 3 before
  // dividing would overflow. The maximum leaves a remainder of 3, hence the extra token.
  EXPECT_EQ(e.text_tokens, u64_max / 4 + 1);
  EXPECT_EQ(e.estimated_input_tokens, u64_max / 4 + 1 + 24);
  // An all-zero estimate turns the entire reported count into the gap, which drives the
  // calibration to its maximum.
  b.estimator.record_estimate(1, Estimate{}, 0);
  b.estimator.record_usage(1, h::TokenUsage{.input_tokens = u64_max});
  EXPECT_EQ(b.estimator.calibration(), u64_max);
  EXPECT_EQ(b.prompt_only(user({})).estimated_input_tokens, u64_max);
  // The pending estimate minus its calibration is what the gap is taken from.
  b.estimator.record_estimate(2, b.prompt_only(user({})), 0);
  b.estimator.record_usage(2, h::TokenUsage{.input_tokens = 30});
  // The new gap is at most 30, so the first sample, still inside the window of four, remains the
  // largest.
  EXPECT_EQ(b.estimator.calibration(), u64_max);
}

}  // namespace
}  // namespace ilvo::host::input_budget
