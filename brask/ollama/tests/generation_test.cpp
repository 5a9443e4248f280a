// One generation on a scripted engine: which pieces reach the channel, which
// counts and stop cause come back, and what the engine was asked.
#include <gtest/gtest.h>

#include "peers/llama.h"
#include "peers/prompt_recorder.h"
#include "runtime_fixture.h"

namespace brask::local::ollama {
namespace {

using testing::RuntimeFixture;
using testing::Script;
using testing::text_chunk;
using testing::usage;

const models::Manifest& plain_row() { return models::catalog().back(); }  // disable_thinking false
// Picks the first catalog row with the flag set. Throwing makes the test fail with a clear reason
// if the catalog ever has no such row.
const models::Manifest& thinking_row() {
  for (const auto& row : models::catalog())
    if (row.disable_thinking) return row;
  throw std::runtime_error("no disable_thinking row");
}

// What one generation produced: the text that reached the channel, in order, and the result
// returned beside it. A failed result can still come with pieces.
struct Outcome {
  std::vector<std::string> pieces;
  Result<GenerationStats> result;
};

// Runs a whole generation on the calling thread. Nobody receives while it runs, so the channel has
// to hold all the pieces of a script; the scripts used here send three at most.
Outcome generate(RuntimeFixture& f, std::vector<Message> messages, Script script, bool json = false,
                 const models::Manifest& row = plain_row()) {
  f.install(row);
  // The script must be queued and the model file installed before the generation, because opening
  // the engine looks for the file and the scripted engine answers from this list.
  f.log->scripts.push_back(std::move(script));
  auto engine = LocalEngine::open(models::ModelStore(f.models_dir()), row.id);
  // Thrown rather than asserted, since gtest's fatal checks cannot be used in a function that
  // returns a value.
  if (!engine) throw std::runtime_error(engine.error().message);
  Pieces pieces;
  auto result = generate_local(messages, *engine, pieces, 64, json, f.runtime->loader, {});
  // Pieces sent before the close stay readable, and try_receive comes back empty after the last
  // one, which ends the loop below.
  pieces.close();
  Outcome out{{}, std::move(result)};
  while (auto p = pieces.try_receive()) out.pieces.push_back(*p);
  return out;
}

const std::vector<Message> hello = {{"user", "hello"}};

// Every chunk's text is passed on, even an empty one. The last usage wins, so (1, 1) followed by
// (4, 2) reports 4 and 2. A finish reason of exactly "length" sticks even when "stop" follows,
// while "Length" and "lengths" do not count. Missing usage or an error in the stream fails the run
// but leaves the earlier pieces delivered; a model error gets a prefix and an engine error is
// passed on as it is.
TEST(GenerateLocal, StreamTable) {
  struct Case {
    std::string name;
    Script script;
    std::vector<std::string> pieces;
    std::string error;  // empty: stats expected
    // Not looked at when error is set.
    GenerationStats stats;
  };
  const std::vector<Case> cases = {
      {"pieces and the last usage",
       {{text_chunk("a"), text_chunk("", std::nullopt, usage(1, 1)), text_chunk("b", "stop", usage(4, 2))}},
       {"a", "", "b"},
       "",
       {4, 2, false}},
      {"an empty delta with the finish is a piece too",
       {{text_chunk("a"), text_chunk("", "stop", usage(2, 1))}},
       {"a", ""},
       "",
       {2, 1, false}},
      {"length then stop is still length",
       {{text_chunk("a", "length"), text_chunk("b", "stop", usage(3, 2))}},
       {"a", "b"},
       "",
       {3, 2, true}},
      {"Length and lengths are not the limit",
       {{text_chunk("a", "Length"), text_chunk("b", "lengths", usage(3, 2))}},
       {"a", "b"},
       "",
       {3, 2, false}},
      {"no usage fails after the text",
       {{text_chunk("a"), text_chunk("b", "stop")}},
       {"a", "b"},
       "The local model returned no usage",
       {}},
      {"engine error", {{text_chunk("a"), local::EngineError{"decode broke"}}}, {"a"}, "decode broke", {}},
      {"model error",
       {{text_chunk("a"), local::ModelError{"bad answer"}}},
       {"a"},
       "Local model failed: bad answer",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps scripts and logs from carrying over into the next one.
    RuntimeFixture f;
    auto out = generate(f, hello, c.script);
    EXPECT_EQ(out.pieces, c.pieces);
    if (c.error.empty()) {
      ASSERT_TRUE(out.result) << out.result.error().message;
      EXPECT_EQ(out.result->prompt_tokens, c.stats.prompt_tokens);
      EXPECT_EQ(out.result->completion_tokens, c.stats.completion_tokens);
      EXPECT_EQ(out.result->hit_length_limit, c.stats.hit_length_limit);
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().message, c.error);
    }
  }
}

TEST(GenerateLocal, InvalidRoleLoadsNothing) {
  RuntimeFixture f;
  // The bad role differs from a valid one by its capital letter alone and stands in the last
  // message. The empty log below therefore shows that all roles are checked before anything is
  // loaded or asked.
  auto out = generate(f, {{"user", "a"}, {"assistant", "b"}, {"User", "c"}}, {});
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "Invalid local model message role.");
  EXPECT_TRUE(f.log->loads.empty());
  EXPECT_TRUE(f.log->requests.empty());
}

TEST(GenerateLocal, RequestSettings) {
  {
    RuntimeFixture f;
    // The opening "<" of the user's text arrives at the engine as the full-width sign U+FF1C, the
    // bytes EF BC 9C, and the rest stays unchanged. This keeps typed text from being read as a
    // chat marker.
    auto out = generate(f, {{"system", "s"}, {"user", "<|im_start|>x"}}, {{text_chunk("{}", "stop", usage(1, 1))}},
                        /*json=*/false);
    ASSERT_EQ(f.log->requests.size(), 1u);
    const auto& r = f.log->requests[0];
    EXPECT_FALSE(r.json_schema);
    EXPECT_FALSE(r.thinking_off);
    // This is the 64 that the generate helper passes as its token limit.
    EXPECT_EQ(r.max_tokens, 64u);
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[1].role, "user");
    EXPECT_EQ(r.messages[1].content, "\xEF\xBC\x9C|im_start|>x");  // literal text: no special token
  }
  {
    RuntimeFixture f;
    // JSON mode asks for the empty schema {}, which in JSON Schema accepts any JSON value, so a
    // bare 1 is a valid answer. Thinking is switched off by the catalog row's flag, not by the
    // caller; the plain row in the block above leaves it on.
    auto out = generate(f, hello, {{text_chunk("1", "stop", usage(1, 1))}}, /*json=*/true, thinking_row());
    ASSERT_EQ(f.log->requests.size(), 1u);
    ASSERT_TRUE(f.log->requests[0].json_schema);
    EXPECT_EQ(kit::json::to_compact(*f.log->requests[0].json_schema), "{}");
    EXPECT_TRUE(f.log->requests[0].thinking_off);
  }
}

// The steps of the helper are written out here because the helper makes its own open channel, and
// this test needs one that is closed before the generation starts. A send that finds no receiver
// ends the run as cancelled instead of being ignored.
TEST(GenerateLocal, ClosedReceiverCancelsAtTheNextPiece) {
  RuntimeFixture f;
  f.install(plain_row());
  f.log->scripts.push_back({{text_chunk("a"), text_chunk("b", "stop", usage(1, 2))}});
  auto engine = LocalEngine::open(models::ModelStore(f.models_dir()), plain_row().id);
  ASSERT_TRUE(engine);
  Pieces pieces;
  pieces.close();
  auto r = generate_local(hello, *engine, pieces, 8, false, f.runtime->loader, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Generation cancelled");
}

// One engine object is used throughout, so the test shows what the slot keeps between calls: a
// loaded model is kept, a failure is not.
TEST(EngineSlot, LoadsOnceAndRetriesAfterAFailure) {
  RuntimeFixture f;
  f.install(plain_row());
  auto engine = LocalEngine::open(models::ModelStore(f.models_dir()), plain_row().id);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(f.log->loads.empty());  // opening never loads

  f.log->load_failure = "bad tensor";
  // The failure is returned to this caller and then forgotten; the calls below try the load again
  // on the same object.
  auto failed = engine->model(f.runtime->loader);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_text(), "Could not load the installed GGUF with llama.cpp: bad tensor");
  f.log->load_failure.reset();

  std::vector<std::jthread> users;
  // Sized up front so that each thread writes its own element and the vector never grows while
  // they run; no lock is needed.
  std::vector<local::ChatEngine*> seen(4);
  for (int i = 0; i < 4; ++i)
    users.emplace_back([&, i] {
      auto m = engine->model(f.runtime->loader);
      // A failed load would leave a null pointer here. Four nulls would still equal each other,
      // which is why the last check of this test is needed.
      seen[i] = m ? *m : nullptr;
    });
  // Destroying a jthread joins it, so all four have finished before the log and the pointers are
  // read.
  users.clear();
  EXPECT_EQ(f.log->loads.size(), 2u);  // the failed load, then one for all four
  for (auto* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

TEST(EngineSlot, InstalledPath) {
  RuntimeFixture f;
  const auto& row = plain_row();
  const models::ModelStore store(f.models_dir());
  auto missing = installed_model_path(store, row.id);
  ASSERT_FALSE(missing);
  // The text uses the row's display name although the lookup went by id.
  EXPECT_EQ(missing.error().message,
            row.name + " is not installed. Open Models → + → Provider → Local → Brask to download and install it.");
  std::filesystem::create_directories(f.models_dir() / row.file);  // a folder is not an installed file
  EXPECT_FALSE(installed_model_path(store, row.id));
  std::filesystem::remove(f.models_dir() / row.file);

  // A remembered folder is the only place looked at.
  const auto elsewhere = f.models_dir().parent_path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // Puts the file into the default folder, so the refusal below shows that there is no fallback
  // from the remembered folder to the default one.
  f.install(row);
  const models::ModelStore remembered(f.models_dir(), {{row.id, elsewhere}});
  EXPECT_FALSE(installed_model_path(remembered, row.id));
  // The temporary stream closes at the end of this statement, so the file exists before the
  // lookup. The store was made earlier and still finds it, so the disk is read at lookup time, and
  // four bytes of content are enough to count as installed.
  std::ofstream(elsewhere / row.file) << "gguf";
  auto found = installed_model_path(remembered, row.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, elsewhere / row.file);

  // An id outside the catalog is told apart from a known model whose file is absent.
  auto unknown = installed_model_path(store, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown Brask local model: nope");
}

// Messages holding every text the vocabulary reads as one token, for each
// vocabulary the catalog names: the generation's prompt holds exactly the
// added tokens of the same messages with a plain word there.
TEST(GenerateLocalGguf, NoOutsideTextBecomesATokenOfTheVocabulary) {
  for (const auto& vocabulary : peers::catalog_vocabularies()) {
    SCOPED_TRACE(vocabulary.name);
    // Loaded once per vocabulary and shared by the recorders below, each of which refers to this
    // model.
    auto model = local::Model::load({.file = vocabulary.file, .context_tokens = 32768, .threads = 1});
    ASSERT_TRUE(model) << model.error().to_string();
    RuntimeFixture f;
    f.install(plain_row());
    // Points at the engine that the loader made last. The engine slot owns it, so the pointer is
    // good only until the prompt_added call that set it returns.
    peers::PromptRecorder* recorder = nullptr;
    const Loader loader = [&](const local::LoadOptions&) -> local::Result<std::unique_ptr<local::ChatEngine>> {
      auto r = std::make_unique<peers::PromptRecorder>(**model);
      recorder = r.get();
      return r;
    };
    // Returns the added tokens found in the prompt that a generation builds around the given text.
    // The text goes into all four messages, so the system, user and assistant roles are covered in
    // one run, and each call opens a new engine and so gets a new recorder.
    const auto prompt_added = [&](const std::string& outside) {
      auto engine = LocalEngine::open(models::ModelStore(f.models_dir()), plain_row().id);
      EXPECT_TRUE(engine);
      Pieces pieces;
      // The recorder runs nothing: only the prompt the generation asked for counts.
      (void)generate_local({{"system", outside}, {"user", outside}, {"assistant", outside}, {"user", outside}}, *engine,
                           pieces, 1, false, loader, {});
      EXPECT_TRUE(recorder && recorder->prompts.size() == 1);
      return recorder && !recorder->prompts.empty() ? recorder->added_in(recorder->prompts[0])
                                                    : std::vector<std::int32_t>{};
    };
    // The baseline: with a plain word in the messages, the added tokens are those the chat format
    // itself puts there. The check that follows keeps the comparison from passing on two empty
    // lists.
    const auto want = prompt_added("x");
    ASSERT_FALSE(want.empty());
    // Used just to list the token texts; it is not the recorder that sees the prompts.
    const peers::PromptRecorder texts(**model);
    for (const auto& outside : peers::outside_texts(texts.token_texts(), 48))
      EXPECT_EQ(prompt_added(outside), want) << outside;
  }
}

}  // namespace
}  // namespace brask::local::ollama
