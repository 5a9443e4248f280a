// The built program in --models-runtime mode, driven as the application
// drives it: start-up, control lines, stop signals, descriptor exhaustion.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "brask/config/local_models.h"
#include "runtime_session.h"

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
  o.env["ILVO_MODELS_RUNTIME_FAIL_SIGINT_SETUP"] = "1";
  Session s(o);
  auto end = s.wait();
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(end.err, "Ilvo Models: Could not set up the SIGINT handler\n");
}

TEST_F(RuntimeProgram, SurvivesRunningOutOfDescriptors) {
  auto o = options();
  o.open_files = 48;
  o.env["ILVO_MODELS_RUNTIME_ACCEPT_BACKOFF_MS"] = "20";
  Session s(o);
  ASSERT_TRUE(s.announced());
  // Idle connections hold a descriptor each until the table is full; the
  // rest wait in the listener's queue.
  std::vector<int> idle;
  for (int i = 0; i < 80; ++i) {
    const int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  for (const int fd : idle) ::close(fd);
  // Served again once they are gone.
  std::string tags;
  for (int i = 0; i < 100 && !tags.starts_with("HTTP/1.1 200 OK"); ++i) {
    tags = http(s.port, request(s.port, "GET", "/api/tags"));
    if (!tags.starts_with("HTTP/1.1 200 OK")) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(tags.ends_with(R"({"models":[]})")) << tags;
  s.close_input();
  EXPECT_EQ(s.wait().status, 0);
}

}  // namespace
