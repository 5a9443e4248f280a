// A streamed answer as the chat writes it: 32 KiB of text arriving in 4-byte
// deltas, so 8192 "assistant_progress" events each carrying the whole text
// so far (about 128 MiB of lines), written through `forward_host_event` to
// /dev/null, against writing the very same output bytes, already made, to
// /dev/null with one copy and one write per line. Same run, median of several.
//
// The answer is Markdown-shaped prose: a line feed every 70-140 bytes (list
// items, paragraphs), a quoted phrase now and then, non-ASCII letters. Page
// text as tools return it (a quote or a line feed every ~27 bytes) is shown
// beside it: that density is what costs, one escape at a time.
//
// usage: bench_chat_events [runs]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/median.h"
#include "bench/synthetic.h"
#include "ilvo/host/chat_protocol.h"

namespace {

using ilvo::host::AssistantText;
using ilvo::host::HostEvent;

constexpr std::size_t answer_bytes = 32 * 1024;

std::string answer_text(std::mt19937_64& rng) {
  static constexpr const char* words[] = {"the",   "price", "of",      "Zürich", "plans",   "is",    "listed",
                                          "under", "Pro",   "naïve",   "search", "results", "show",  "a",
                                          "table", "with",  "monthly", "and",    "yearly",  "costs", "—"};
  std::string out;
  std::size_t line_start = 0;
  std::size_t line_length = 70 + rng() % 71;
  while (out.size() < answer_bytes) {
    if (out.size() == line_start && rng() % 3 == 0) out += "- ";
    out += rng() % 40 == 0 ? "\"Sign in\"" : words[rng() % std::size(words)];
    if (out.size() - line_start < line_length) {
      out += ' ';
      continue;
    }
    out += '\n';
    line_start = out.size();
    line_length = 70 + rng() % 71;
  }
  out.resize(answer_bytes);
  return out;
}

std::size_t escapes(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  return n;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::exit(1);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void measure(const char* name, const std::string& answer, int null_fd, int runs) {
  // The events as the stream report sends them: the whole text so far.
  std::vector<HostEvent> events;
  for (std::size_t at = 4; at <= answer.size(); at += 4) events.emplace_back(AssistantText{answer.substr(0, at)});
  // The peer's input: every line exactly as the chat writes it.
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (const auto& e : events) {
    std::string line;
    ilvo::host::append_host_event_line(line, e);
    total += line.size();
    lines.push_back(std::move(line));
  }

  ilvo::host::ChatOutput output(null_fd);
  const double chat = bench::median_ns(runs, [&] {
    for (const auto& e : events)
      if (!ilvo::host::forward_host_event(output, e)) std::exit(1);
  });
  std::string buffer;
  const double copy = bench::median_ns(runs, [&] {
    for (const auto& line : lines) {
      buffer.assign(line);
      write_all(null_fd, buffer.data(), buffer.size());
    }
  });
  std::printf(
      "%-12s %zu events, %.1f MiB of lines (%zu escapes in the whole answer): forward_host_event %.1f ms, "
      "copying the same bytes %.1f ms, ratio %.2f\n",
      name, events.size(), static_cast<double>(total) / (1 << 20), escapes(answer), chat / 1e6, copy / 1e6,
      chat / copy);
  if (name[0] == 'a') std::printf("goal: ratio <= 2: %s\n", chat / copy <= 2 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd < 0) return 1;
  std::mt19937_64 rng(7);
  measure("answer", answer_text(rng), null_fd, runs);
  measure("page text", bench::page_text(rng, answer_bytes).substr(0, answer_bytes), null_fd, runs);
}
