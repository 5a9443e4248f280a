// A streamed answer as the chat writes it: 32 KiB of text arriving in 4-byte
// deltas, so 8192 "assistant_progress" events each carrying the whole text
// so far (about 128 MiB of lines), written through `forward_host_event` to
// /dev/null, against writing the very same output bytes, already made, to
// /dev/null with one write per line. Same run, median of several.
//
// usage: bench_chat_events [runs]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/median.h"
#include "bench/synthetic.h"
#include "ilvo/host/chat_protocol.h"

namespace {

using ilvo::host::AssistantText;
using ilvo::host::HostEvent;

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::exit(1);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  std::mt19937_64 rng(7);
  const std::string answer = bench::page_text(rng, 32 * 1024).substr(0, 32 * 1024);
  // The events as the stream report sends them: the whole text so far.
  std::vector<HostEvent> events;
  for (std::size_t at = 4; at <= answer.size(); at += 4) events.emplace_back(AssistantText{answer.substr(0, at)});
  // The peer's input: every line exactly as the chat writes it.
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (const auto& e : events) {
    std::string line;
    ilvo::host::append_chat_event_line(line, ilvo::host::chat_event_of(e));
    total += line.size();
    lines.push_back(std::move(line));
  }

  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd < 0) return 1;
  ilvo::host::ChatOutput output(null_fd);
  const double chat = bench::median_ns(runs, [&] {
    for (const auto& e : events)
      if (!ilvo::host::forward_host_event(output, e)) std::exit(1);
  });
  // Copying the bytes into a line buffer, then one write, as the chat does.
  std::string buffer;
  const double copy = bench::median_ns(runs, [&] {
    for (const auto& line : lines) {
      buffer.assign(line);
      write_all(null_fd, buffer.data(), buffer.size());
    }
  });
  std::printf("%zu events, %.1f MiB of lines: forward_host_event %.1f ms, copying the same bytes %.1f ms, ratio %.2f\n",
              events.size(), static_cast<double>(total) / (1 << 20), chat / 1e6, copy / 1e6, chat / copy);
  std::printf("goal: ratio <= 2: %s\n", chat / copy <= 2 ? "met" : "NOT met");
}
