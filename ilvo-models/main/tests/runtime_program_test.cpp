// The built program in --models-runtime mode, driven as the application
// drives it: start-up, control lines, stop signals, descriptor exhaustion.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

#include "brask/config/local_models.h"
#include "runtime_session.h"
#include "test_support/eventually.h"

namespace {

using namespace runtime_test;

class RuntimeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("ilvo-runtime-test-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "models");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Options options() { return {.models = root_ / "models", .data = root_ / "data"}; }
  // A file where the model's GGUF belongs: enough to be listed and asked for.
  void install(const brask::local::models::Manifest& row) {
    std::ofstream(root_ / "models" / row.file) << "not a gguf";
  }

  std::filesystem::path root_;
};

const brask::local::models::Manifest& row() { return brask::local::models::catalog().back(); }

// The model list, asked for until the runtime has room to serve it.
std::string listed_once_free(Session& s) {
  std::string tags;
  test_support::eventually([&] {
    tags = http(s.port, request(s.port, "GET", "/api/tags"));
    return tags.starts_with("HTTP/1.1 200 OK");
  });
  return tags;
}

TEST_F(RuntimeProgram, AnnouncesServesAndEndsWithItsInput) {
  Session s(options());
  ASSERT_TRUE(s.announced());
  EXPECT_TRUE(s.address.starts_with("http://127.0.0.1:"));
  EXPECT_NE(s.port, 0);
  EXPECT_EQ(s.listening_line, "Brask local model API listening on " + s.address);
  EXPECT_EQ(s.announcement, R"({"type":"service","address":")" + s.address + R"("})");
  EXPECT_EQ(http(s.port, request(s.port, "GET", "/api/tags")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\nCache-Control: "
            "no-store\r\nConnection: close\r\n\r\n{\"models\":[]}");
  s.close_input();
  auto end = s.wait();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.out, "");
}

// Settings past their bounds keep the production values: a connection
// limit that would overflow its deadline still serves, and a thread count
// that wraps at 32 bits is not taken.
TEST_F(RuntimeProgram, SettingsPastTheirBoundsAreIgnored) {
  for (const std::string value : {"18446744073709551615", "9223372036854775807", "4294967297"}) {
    SCOPED_TRACE(value);
    auto o = options();
    for (const char* name : {"ILVO_MODELS_RUNTIME_CONNECTION_LIMIT_MS", "ILVO_MODELS_RUNTIME_ACCEPT_BACKOFF_MS",
                             "ILVO_MODELS_RUNTIME_THREADS"})
      o.env[name] = value;
    Session s(o);
    ASSERT_TRUE(s.announced());
    EXPECT_TRUE(http(s.port, request(s.port, "GET", "/api/tags")).ends_with("\r\n\r\n{\"models\":[]}"));
    s.close_input();
    EXPECT_EQ(s.wait().status, 0);
  }
}

TEST_F(RuntimeProgram, InputAlreadyClosedAtStart) {
  auto o = options();
  o.in = kit::sys::Stdio::null;
  Session s(o);
  ASSERT_TRUE(s.announced());
  EXPECT_EQ(s.wait().status, 0);
}

TEST_F(RuntimeProgram, FatalControlLines) {
  const std::string padded_stop = R"({"action":"stop","modelId":"m"})";
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"action":"start","modelId":"m","extra":1})"
       "\n",
       "Invalid model service command"},
      {R"({"action":"Start","modelId":"m"})"
       "\n",
       "Unknown model service command"},
      {"\n", "Invalid model service command"},
      {padded_stop + std::string(8193 - padded_stop.size() - 1, ' ') + "\n", "Protocol line exceeded its size limit."},
      {padded_stop, "Protocol ended in an incomplete line."},
      {"\xff\n", "Protocol line is not valid UTF-8: invalid UTF-8 sequence of 1 byte at byte offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Session s(options());
    ASSERT_TRUE(s.announced());
    s.control(c.input);
    s.close_input();
    auto end = s.wait();
    EXPECT_EQ(end.status, 1);
    EXPECT_TRUE(end.err.ends_with("Ilvo Models: " + c.message + "\n")) << end.err;
  }
}

TEST_F(RuntimeProgram, LongestControlLineIsAccepted) {
  Session s(options());
  ASSERT_TRUE(s.announced());
  const std::string stop = R"({"action":"stop","modelId":"m"})";
  s.control(stop + std::string(8192 - stop.size() - 1, ' ') + "\n");
  EXPECT_EQ(s.next_line(), R"({"type":"model","modelId":"m","status":"stopped"})");
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

TEST_F(RuntimeProgram, StopSignalsEndCleanlyWhileARequestWaits) {
  install(row());
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Session s(options());
    ASSERT_TRUE(s.announced());
    const int fd = connect_to(s.port);
    send_all(fd, request(s.port, "POST", "/api/chat",
                         R"({"model":")" + row().id + R"(","messages":[{"role":"user","content":"x"}]})"));
    EXPECT_EQ(s.next_line(), R"({"type":"loadRequested","modelId":")" + row().id + R"("})");
    s.signal(signal);
    EXPECT_EQ(read_to_end(fd), "");  // closed without an answer
    auto end = s.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.out, "");
  }
}

TEST_F(RuntimeProgram, FailedInterruptSetUpIsAStartUpError) {
  auto o = options();
  o.program = ILVO_MODELS_TEST_SWITCHES_PROGRAM;
  o.env["ILVO_MODELS_RUNTIME_FAIL_SIGINT_SETUP"] = "1";
  Session s(o);
  auto end = s.wait();
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(end.err, "Ilvo Models: Could not set up the SIGINT handler\n");
}

TEST_F(RuntimeProgram, TheShippedProgramHasNoFailureSwitches) {
  auto o = options();
  o.env["ILVO_MODELS_RUNTIME_FAIL_SIGINT_SETUP"] = "1";
  Session s(o);
  ASSERT_TRUE(s.announced());
  s.signal(SIGINT);
  EXPECT_EQ(s.wait().status, 0);
}

TEST_F(RuntimeProgram, SurvivesRunningOutOfDescriptors) {
  auto o = options();
  o.open_files = 48;
  o.env["ILVO_MODELS_RUNTIME_ACCEPT_BACKOFF_MS"] = "20";
  Session s(o);
  ASSERT_TRUE(s.announced());
  // Idle connections hold a descriptor each until the table is full; the
  // rest wait in the listener's queue to be told there is none, one at a
  // time.
  std::vector<int> idle;
  for (int i = 0; i < 80; ++i) {
    const int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  for (const int fd : idle) ::close(fd);
  // Served again once they are gone.
  const auto tags = listed_once_free(s);
  EXPECT_TRUE(tags.ends_with(R"({"models":[]})")) << tags;
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

// The runtime's threads are those running when it announces itself (it
// starts them all first) and one per open connection, which goes a little
// after its connection has: served once, the count is back where it was.
bool settled(Session& s, std::size_t own) {
  const bool served = http(s.port, request(s.port, "GET", "/api/tags")).starts_with("HTTP/1.1 200 OK");
  return served && test_support::eventually([&] { return thread_count(s.pid()) == own; });
}

TEST_F(RuntimeProgram, AnIdleConnectionHoldsOneThread) {
  Session s(options());
  ASSERT_TRUE(s.announced());
  const auto own = thread_count(s.pid());
  ASSERT_TRUE(settled(s, own));
  const auto before = thread_count(s.pid());
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(connect_to(s.port));
  ASSERT_TRUE(test_support::eventually([&] { return thread_count(s.pid()) >= before + 20; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(thread_count(s.pid()), before + 20);
  for (const int fd : idle) ::close(fd);
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

TEST_F(RuntimeProgram, ConnectionsWithoutAThreadAreRefusedAndServingGoesOn) {
  Session s(options());
  ASSERT_TRUE(s.announced());
  ASSERT_TRUE(settled(s, thread_count(s.pid())));
  // Room for a few more thread stacks, not for sixty.
  rlimit limit{};
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_AS, nullptr, &limit), 0);
  const auto unlimited = limit;
  limit.rlim_cur = address_space(s.pid()) + (40u << 20);
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_AS, &limit, nullptr), 0);

  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(connect_to(s.port));
  // Those that got no thread are answered at once.
  std::vector<pollfd> waiting;
  for (const int fd : idle) waiting.push_back({fd, POLLIN, 0});
  ASSERT_GT(::poll(waiting.data(), waiting.size(), -1), 0);
  std::size_t refused = 0;
  for (const auto& w : waiting) {
    if (!(w.revents & POLLIN)) continue;
    const auto answer = read_to_end(::dup(w.fd));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
    EXPECT_EQ(body_of(answer), R"({"error":"Could not serve this request: Resource temporarily unavailable"})");
    ++refused;
  }
  EXPECT_GT(refused, 0u);
  for (const int fd : idle) ::close(fd);

  // Still under the limit, the next request is served once the idle
  // connections' threads are gone.
  const auto tags = listed_once_free(s);
  EXPECT_TRUE(tags.ends_with(R"({"models":[]})")) << tags;
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_AS, &unlimited, nullptr), 0);
  s.close_input();
  const auto end = s.wait();
  EXPECT_EQ(end.status, 0) << end.err;
}

// Nothing is announced before what serving needs has started: where no
// thread can start, the start-up fails unannounced.
TEST_F(RuntimeProgram, AThreadShortageAtStartIsAnUnannouncedFailure) {
  auto o = options();
  // Every new thread wants a 1 TiB stack in a 64 GiB address space.
  o.limits = {"-s 1073741824", "-v 67108864"};
  Session s(o);
  EXPECT_FALSE(s.announced());
  const auto end = s.wait();
  EXPECT_EQ(end.status, 1);
  // The first standard-error line is the failure's, not the listening one.
  EXPECT_EQ(s.listening_line + end.err, "Ilvo Models: Could not start the local model API");
  EXPECT_EQ(end.out, "");
}

// Nothing is announced unless a connection can be had: at every descriptor
// limit the runtime either fails unannounced with a reason, or announces and
// answers its first request (whatever the answer, nobody is left waiting).
TEST_F(RuntimeProgram, ADescriptorShortageAtStartIsAnUnannouncedFailure) {
  const std::string no_connection = "Ilvo Models: Could not accept a connection: Too many open files";
  bool checked = false;
  for (int limit = 4; limit <= 16; ++limit) {
    SCOPED_TRACE("open files " + std::to_string(limit));
    auto o = options();
    o.open_files = limit;
    Session s(o);
    if (s.announced()) {
      const auto answer = http_unless_left_waiting(s.port, request(s.port, "GET", "/api/tags"));
      ASSERT_TRUE(answer) << "no answer, no close";
      EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK") || answer->starts_with("HTTP/1.1 500 ")) << *answer;
      s.close_input();
      EXPECT_EQ(s.wait().status, 0);
      continue;
    }
    const auto end = s.wait();
    const auto err = s.listening_line + end.err;
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.out, "");
    EXPECT_TRUE(err.starts_with("Ilvo Models: Could not ")) << err;
    checked = checked || err == no_connection;
  }
  EXPECT_TRUE(checked) << "no limit was stopped by the connection check";
}

// Out of descriptors while serving: a connection that finds none is told so
// at once, whether the table filled with the runtime's own (the limit
// lowered to what it holds) or with idle connections, and serving goes on
// once there is room.
TEST_F(RuntimeProgram, ADescriptorShortageMidRunIsAnswered) {
  install(row());
  Session s(options());
  ASSERT_TRUE(s.announced());
  // Once a served connection's thread has gone, its descriptors have too;
  // then the runtime's are numbered from 0 without a gap, so a soft limit
  // of their count leaves none.
  const auto own = thread_count(s.pid());
  ASSERT_TRUE(settled(s, own));
  const auto fds = open_descriptors(s.pid());
  const auto held = fds.size();
  ASSERT_EQ(fds.back() + 1, static_cast<int>(held));
  rlimit unlimited{};
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, nullptr, &unlimited), 0);
  const auto set_soft = [&](rlim_t soft) {
    rlimit limit = unlimited;
    limit.rlim_cur = soft;
    ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  };
  const auto chat = request(s.port, "POST", "/api/chat",
                            R"({"model":")" + row().id + R"(","messages":[{"role":"user","content":"x"}]})");
  const std::string refused = R"({"error":"Could not serve this request: Too many open files"})";
  const auto told_none_left = [&](const std::string& bytes) {
    const auto answer = http_unless_left_waiting(s.port, bytes);
    ASSERT_TRUE(answer) << "no answer, no close";
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *answer;
    EXPECT_EQ(body_of(*answer), refused);
  };

  ASSERT_NO_FATAL_FAILURE(set_soft(held));
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(told_none_left(request(s.port, "GET", "/api/tags")));
    ASSERT_NO_FATAL_FAILURE(told_none_left(chat));
  }
  ASSERT_NO_FATAL_FAILURE(set_soft(unlimited.rlim_cur));
  ASSERT_TRUE(settled(s, own));
  EXPECT_EQ(open_descriptors(s.pid()).size(), held);

  // Room for two connections: two idle ones take it, the third is told.
  ASSERT_NO_FATAL_FAILURE(set_soft(held + 2));
  std::vector<int> idle = {connect_to(s.port), connect_to(s.port)};
  const auto answer = answer_unless_left_waiting(connect_to(s.port));
  ASSERT_TRUE(answer) << "no answer, no close";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *answer;
  EXPECT_EQ(body_of(*answer), refused);
  ASSERT_NO_FATAL_FAILURE(told_none_left(chat));
  for (const int fd : idle) ::close(fd);
  ASSERT_NO_FATAL_FAILURE(set_soft(unlimited.rlim_cur));
  const auto tags = listed_once_free(s);
  EXPECT_TRUE(tags.starts_with("HTTP/1.1 200 OK")) << tags;
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

// With the descriptor table full, refused clients that keep their ends open
// (silent, or sending a byte of a request now and then) hold up nobody: each
// newcomer behind a dozen of them is answered while they all still hold
// their sockets, inside the limit a live loopback reply always meets (behind
// a runtime that waited on each refused peer, the answer came seconds later
// for every one queued before it).
TEST_F(RuntimeProgram, RefusedClientsThatKeepTheirEndsOpenHoldUpNoNewcomer) {
  Session s(options());
  ASSERT_TRUE(s.announced());
  const auto own = thread_count(s.pid());
  ASSERT_TRUE(settled(s, own));
  const auto held = open_descriptors(s.pid()).size();
  rlimit unlimited{};
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, nullptr, &unlimited), 0);
  rlimit full = unlimited;
  full.rlim_cur = held;
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, &full, nullptr), 0);

  const std::string refused = R"({"error":"Could not serve this request: Too many open files"})";
  // Every byte up to the runtime's close, unless the limit passes first;
  // `fd` itself stays open.
  const auto answer_inside_limit = [](int fd) {
    return answer_unless_left_waiting(::dup(fd), test_support::kLiveReplyLimit);
  };
  std::vector<int> holders;
  const auto hold_more = [&](int count) {
    // Queued all at once; half of them send the first byte of a request.
    for (int i = 0; i < count; ++i) {
      holders.push_back(connect_to(s.port));
      ASSERT_GE(holders.back(), 0);
      if (i % 2) send_all(holders.back(), "G");
    }
  };
  for (const int round : {6, 12}) {
    SCOPED_TRACE(std::to_string(round) + " holders ahead");
    const std::size_t ahead = holders.size();
    ASSERT_NO_FATAL_FAILURE(hold_more(round));
    const int newcomer = connect_to(s.port);
    ASSERT_GE(newcomer, 0);
    send_all(newcomer, request(s.port, "GET", "/api/tags"));
    const auto answer = answer_unless_left_waiting(newcomer, test_support::kLiveReplyLimit);
    ASSERT_TRUE(answer) << "the newcomer waited on the clients ahead of it";
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *answer;
    EXPECT_EQ(body_of(*answer), refused);
    // Those ahead were told too, and still hold their ends.
    for (std::size_t i = ahead; i < holders.size(); ++i) {
      const auto told = answer_inside_limit(holders[i]);
      ASSERT_TRUE(told) << "holder " << i;
      EXPECT_EQ(body_of(*told), refused) << "holder " << i;
    }
  }
  for (const int fd : holders) ::close(fd);
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, &unlimited, nullptr), 0);
  ASSERT_TRUE(settled(s, own));
  EXPECT_EQ(open_descriptors(s.pid()).size(), held);
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

// A client that hangs up while the application is asked for its model gives
// the generation slot back: the next request is asked for in its turn.
TEST_F(RuntimeProgram, AClientThatHangsUpDuringTheLoadWaitFreesTheSlot) {
  install(row());
  Session s(options());
  ASSERT_TRUE(s.announced());
  const auto chat = request(s.port, "POST", "/api/chat",
                            R"({"model":")" + row().id + R"(","messages":[{"role":"user","content":"x"}]})");
  const auto asked = R"({"type":"loadRequested","modelId":")" + row().id + R"("})";
  const int first = connect_to(s.port);
  send_all(first, chat);
  ASSERT_EQ(s.next_line(), asked);
  ::close(first);

  // The hang-up is complete before the next request is sent, which finds it
  // and is asked for in its turn.
  const int second = connect_to(s.port);
  send_all(second, chat);
  const auto line = s.next_line_or_readable(second);
  ASSERT_TRUE(line) << read_to_end(::dup(second));
  EXPECT_EQ(*line, asked);
  s.control(R"({"action":"deny","modelId":")" + row().id + "\"}\n");
  EXPECT_EQ(body_of(read_to_end(second)), R"({"error":"Model start was cancelled"})");
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

TEST_F(RuntimeProgram, ABadRememberedFolderIsAnsweredWithItsMessage) {
  install(row());
  Session s(options());
  ASSERT_TRUE(s.announced());
  // The first listing makes the agent database.
  ASSERT_TRUE(http(s.port, request(s.port, "GET", "/api/tags")).starts_with("HTTP/1.1 200 OK"));
  const auto database = root_ / "data" / "Ilvo" / "Data" / "ilvo-data.sqlite3";
  const auto inserted = test_support::run_process(
      {"sqlite3", database.string(), "INSERT INTO model_locations VALUES ('" + row().id + "', 'relative/folder');"});
  ASSERT_EQ(inserted.status, 0) << inserted.err;

  const std::string expected =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 80\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n"
      R"({"error":"The saved model location is invalid. Choose a download folder again."})";
  EXPECT_EQ(http(s.port, request(s.port, "GET", "/api/tags")), expected);
  EXPECT_EQ(http(s.port, request(s.port, "POST", "/api/chat",
                                 R"({"model":")" + row().id + R"(","messages":[{"role":"user","content":"x"}]})")),
            expected);
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

}  // namespace
