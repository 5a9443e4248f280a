// Every id stays the one path segment it names, in every operation that puts
// an id into its path: whatever the id holds, the request the browser gets
// has the path's fixed segments around exactly one more, and that segment
// decodes back to the id. "." and ".." cannot stay a segment under any
// encoding (URL parsers read "%2E" as a dot too), nor can an empty id (a
// router merges "//" and strips a trailing "/"), so they are refused before
// anything is sent.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "kit/url/percent.h"

namespace ilvo::client {
namespace {

using test::describe;

// One operation with the id in one of its path slots: the path's fixed
// segments before and after that slot, and the call.
struct IdSlot {
  std::string name;
  std::string what;  // the id's name in the refusal
  std::vector<std::string> before, after;
  std::function<std::string(const IlvoClient&, const std::string&)> call;
};

const std::vector<IdSlot>& id_slots() {
  static const std::vector<IdSlot> slots = {
      {"observe_page",
       "page id",
       {"v1", "pages"},
       {"observe"},
       [](auto& c, auto& id) { return describe(c.observe_page(id, {})); }},
      {"perform_page_action",
       "page id",
       {"v1", "pages"},
       {"actions"},
       [](auto& c, auto& id) { return describe(c.perform_page_action(id, {.action = ClickAction{}})); }},
      {"take_page_screenshot",
       "page id",
       {"v1", "pages"},
       {"screenshot"},
       [](auto& c, auto& id) { return describe(c.take_page_screenshot(id, {})); }},
      {"perform_observation_action",
       "observation id",
       {"v1", "observations"},
       {"actions"},
       [](auto& c, auto& id) { return describe(c.perform_observation_action(id, {})); }},
      {"find_in_observation",
       "observation id",
       {"v1", "observations"},
       {"find"},
       [](auto& c, auto& id) { return describe(c.find_in_observation(id, {})); }},
      {"get_observation",
       "observation id",
       {"v1", "observations"},
       {},
       [](auto& c, auto& id) { return describe(c.get_observation(id)); }},
      {"delete_session",
       "session id",
       {"v1", "sessions"},
       {},
       [](auto& c, auto& id) { return describe(c.delete_session(id)); }},
      {"ping_session",
       "session id",
       {"v1", "sessions"},
       {"ping"},
       [](auto& c, auto& id) { return describe(c.ping_session(id)); }},
      {"session_trace",
       "session id",
       {"v1", "sessions"},
       {"trace"},
       [](auto& c, auto& id) { return describe(c.session_trace(id, "a/../b", 5)); }},
      {"debug_state",
       "session id",
       {"v1", "sessions"},
       {"debug-state"},
       [](auto& c, auto& id) { return describe(c.debug_state(id)); }},
      {"debug_bundle",
       "session id",
       {"v1", "sessions"},
       {"debug-bundle"},
       [](auto& c, auto& id) { return describe(c.debug_bundle(id, std::nullopt, false, false)); }},
      {"network_capture_configure",
       "session id",
       {"v1", "sessions"},
       {"network-capture"},
       [](auto& c, auto& id) { return describe(c.network_capture_configure(id, nullptr)); }},
      {"network_request (session)",
       "session id",
       {"v1", "sessions"},
       {"network-requests", "n1"},
       [](auto& c, auto& id) { return describe(c.network_request(id, "n1")); }},
      {"network_request (request)",
       "network request id",
       {"v1", "sessions", "s1", "network-requests"},
       {},
       [](auto& c, auto& id) { return describe(c.network_request("s1", id)); }},
  };
  return slots;
}

// Hostile ids by hand (dot segments in every spelling a URL parser knows,
// separators of paths, queries and fragments, escapes, bytes that are not
// text), then seeded random ones over an alphabet of the same pieces.
std::vector<std::string> hostile_ids() {
  // clang-format off
  std::vector<std::string> ids = {
      "", ".", "..", "...", "....", "%2e", "%2E", "%2e%2E", ".%2e", "%2e.", "./", "../", "/..", "a/..", "../x",
      "..\\", "\\", "a\\b", "a?b", "a#b", "?", "#", "a;b", ";..", "@", ":", " ", "é", "\xC3", "\xFF",
      std::string("a\0b", 3), "\t..", ".. ", "a%2Fb"};
  // clang-format on
  // clang-format off
  const std::vector<std::string> pieces = {".", ".", "/", "\\", "%", "2", "e", "E", "?", "#", ";", " ", "a", "~",
                                           "-", "_", std::string(1, '\0'), "\n", "é", "\xE2\x80\xAE"};
  // clang-format on
  std::mt19937 random(59);
  std::uniform_int_distribution<std::size_t> length(1, 6), piece(0, pieces.size() - 1);
  for (int i = 0; i < 60; ++i) {
    std::string id;
    for (std::size_t n = length(random); n > 0; --n) id += pieces[piece(random)];
    ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;  // after the leading '/'
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

class ClientIdSegments : public test::FakeBrowserTest {};

TEST_F(ClientIdSegments, EveryIdIsExactlyOneSegmentThatDecodesBackOrIsRefused) {
  const auto ids = hostile_ids();
  for (const auto& slot : id_slots()) {
    SCOPED_TRACE(slot.name);
    fake.reset();
    std::vector<std::string> sent;
    for (const auto& id : ids) {
      const std::string outcome = slot.call(client, id);
      if (id.empty() || id == "." || id == "..") {
        EXPECT_EQ(outcome, "Argument: Ilvo RPC " + slot.what + R"( cannot be empty, "." or "..")");
        continue;
      }
      // Nothing is scripted: the fake answers in plain text, after it has
      // recorded the request.
      EXPECT_NE(outcome.rfind("Argument", 0), 0u) << outcome;
      sent.push_back(id);
    }
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(testing::PrintToString(sent[i]));
      const auto got = segments(seen[i].path);
      ASSERT_EQ(got.size(), slot.before.size() + 1 + slot.after.size()) << seen[i].path;
      for (std::size_t k = 0; k < slot.before.size(); ++k) EXPECT_EQ(got[k], slot.before[k]);
      EXPECT_EQ(kit::url::percent_decode(got[slot.before.size()]), sent[i]) << seen[i].path;
      for (std::size_t k = 0; k < slot.after.size(); ++k) EXPECT_EQ(got[slot.before.size() + 1 + k], slot.after[k]);
    }
  }
}

TEST(IdPathSegment, EncodesAsOneSegmentAndRefusesTheEmptyAndTheTwoDotSegments) {
  const struct {
    std::string_view id, want;
  } cases[] = {
      {"", "Argument: Ilvo RPC page id cannot be empty, \".\" or \"..\""},
      {"p1", "p1"},
      {"...", "..."},
      {"a.b", "a.b"},
      {".a", ".a"},
      {"%2e", "%252e"},
      {"a/..", "a%2F.."},
      {".", "Argument: Ilvo RPC page id cannot be empty, \".\" or \"..\""},
      {"..", "Argument: Ilvo RPC page id cannot be empty, \".\" or \"..\""},
  };
  for (const auto& c : cases) {
    const auto got = id_path_segment("page id", c.id);
    EXPECT_EQ(got ? *got : describe(got.error()), c.want) << c.id;
  }
}

}  // namespace
}  // namespace ilvo::client
