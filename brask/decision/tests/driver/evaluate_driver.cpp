// Runs the evaluate worker as `ilvo-ai-host evaluate` does, so process tests
// can drive it through pipes.
#include <csignal>

#include "brask/decision/harness.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  namespace h = brask::decision::harness;
  auto done = h::run_worker(h::settings_from_environment());
  if (done) return 0;
  kit::json::Object line;
  line.push_back_unchecked("type", kit::json::Value("error"));
  line.push_back_unchecked("message", kit::json::Value(done.error().message));
  h::emit(kit::json::Value(std::move(line)));
  return 1;
}
