// The request loop over pipes with a method table of slow and failing methods.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support/read_line.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "brask/models_service/agent.h"
#include "platform/secret_store.h"

namespace {

using namespace brask::models_service;

// "slow" runs until stopped; "boom" throws; anything else is unknown.
ServiceResult<std::optional<kit::json::Value>> table(std::string_view method, const ModelsService&,
                                                     const kit::json::Value&, std::stop_token stop, std::string_view,
                                                     OutputQueue&) {
  if (method == "slow") {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
    return kit::json::Value("slow done");
  }
  if (method == "boom") throw std::runtime_error("boom");
  return std::nullopt;
}

class RequestLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    input_ = in[1];
    output_ = ::fdopen(out[0], "r");
    auto credentials =
        brask::config::CredentialStore::create("ilvo-test", std::make_shared<platform::MemorySecretStore>());
    ASSERT_TRUE(credentials);
    service_ = std::make_unique<ModelsService>(ModelsService{std::move(*credentials), "/tmp/models"});
    loop_ = std::thread([this, in0 = in[0], out1 = out[1]] {
      ended_ = run_models_agent(*service_, in0, out1, table);
      ::close(in0);
      ::close(out1);
    });
  }
  void TearDown() override {
    end_input();
    if (loop_.joinable()) loop_.join();
    std::fclose(output_);
  }

  void send(std::string_view line) { ASSERT_EQ(::write(input_, line.data(), line.size()), ssize_t(line.size())); }
  void end_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  std::string next_line() { return test_support::read_line(output_); }
  // Input ended: the loop returns and nothing more is written.
  void expect_clean_end() {
    end_input();
    EXPECT_EQ(next_line(), "");
    loop_.join();
    EXPECT_TRUE(ended_.has_value());
  }

  int input_ = -1;
  FILE* output_ = nullptr;
  std::unique_ptr<ModelsService> service_;
  std::thread loop_;
  ServiceResult<void> ended_;
};

TEST_F(RequestLoop, CancelWritesCancelledLineBeforeItsOwnResult) {
  send(R"({"id":"1","method":"slow"})"
       "\n");
  send(R"({"id":"2","method":"cancel","params":{"requestId":"1"}})"
       "\n");
  EXPECT_EQ(next_line(), R"({"id":"1","type":"cancelled"})"
                         "\n");
  EXPECT_EQ(next_line(), R"({"id":"2","type":"result","result":{}})"
                         "\n");
  // Cancelled and removed: the id is free at once.
  send(R"({"id":"1","method":"other"})"
       "\n");
  EXPECT_EQ(next_line(), R"({"id":"1","type":"error","message":"Unknown Models method"})"
                         "\n");
  expect_clean_end();
}

TEST_F(RequestLoop, RunningIdIsRefusedEvenForCancel) {
  send(R"({"id":"1","method":"slow"})"
       "\n");
  send(R"({"id":"1","method":"slow"})"
       "\n");
  EXPECT_EQ(next_line(), R"({"id":"1","type":"error","message":"Request ID is already active."})"
                         "\n");
  send(R"({"id":"1","method":"cancel","params":{"requestId":"1"}})"
       "\n");
  EXPECT_EQ(next_line(), R"({"id":"1","type":"error","message":"Request ID is already active."})"
                         "\n");
  // End of input stops the running task without a line for it.
  expect_clean_end();
}

TEST_F(RequestLoop, TaskThatThrowsWritesNothingAndCanBeCancelled) {
  send(R"({"id":"b","method":"boom"})"
       "\n");
  send(R"({"id":"x","method":"other"})"
       "\n");
  EXPECT_EQ(next_line(), R"({"id":"x","type":"error","message":"Unknown Models method"})"
                         "\n");
  send(R"({"id":"c","method":"cancel","params":{"requestId":"b"}})"
       "\n");
  // Its entry is freed when the next line is read after it ended, so a
  // cancelled line may come first; never a final line of its own.
  auto line = next_line();
  if (line == R"({"id":"b","type":"cancelled"})"
              "\n")
    line = next_line();
  EXPECT_EQ(line, R"({"id":"c","type":"result","result":{}})"
                  "\n");
  expect_clean_end();
}

}  // namespace
