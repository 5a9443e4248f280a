// The chat command's lines. Each input line is read as a request line, and
// also used as text for the event lines the chat writes.
// Properties: a request the reader accepts keeps its call limit in range and
// reads back equal from the line the writer makes of it; every event line
// written through ChatOutput (progress lines escaped incrementally as the
// answer grows, or shrinks when a new model call starts) has the same bytes
// as the line written whole, and for valid UTF-8 it is one JSON object that
// reads back as the event it came from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "check.h"
#include "ilvo/host/chat_protocol.h"
#include "kit/json/json.h"
#include "kit/text/utf8.h"
#include "lines.h"
#include "memfd.h"

namespace {

using namespace ilvo::host;

void check_request(std::string_view line) {
  const auto request = parse_chat_request(line);
  if (!request) {
    FUZZ_CHECK(!request.error().empty(), line);
    return;
  }
  if (const auto* prompt = std::get_if<chat_request::Prompt>(&*request); prompt && prompt->response_call_limit)
    FUZZ_CHECK(*prompt->response_call_limit >= 1 && *prompt->response_call_limit <= max_response_call_limit, line);
  const auto written = kit::json::to_text(*request);
  const auto again = parse_chat_request(written);
  FUZZ_CHECK(again.has_value(), written + " | " + again.error());
  FUZZ_CHECK(kit::json::to_text(*again) == written, written);
}

// Writes through the chat's own output and checks the bytes against the
// line written whole.
class Writer {
 public:
  void host(const HostEvent& event) {
    file_.clear();
    FUZZ_CHECK(output_.write_host_event(event).has_value(), "write");
    std::string whole;
    append_host_event_line(whole, event);
    std::string via_chat_event;
    append_chat_event_line(via_chat_event, chat_event_of(event));
    FUZZ_CHECK(whole == via_chat_event, whole + " | " + via_chat_event);
    check_written(whole, chat_event_of(event));
  }
  void chat(const ChatEvent& event) {
    file_.clear();
    FUZZ_CHECK(output_.write_line(event).has_value(), "write");
    std::string whole;
    append_chat_event_line(whole, event);
    check_written(whole, event);
  }

 private:
  void check_written(const std::string& whole, const ChatEvent& event) {
    const auto written = file_.contents();
    FUZZ_CHECK(written == whole, written + " | " + whole);
    FUZZ_CHECK(!whole.empty() && whole.back() == '\n' && whole.find('\n') == whole.size() - 1, whole);
    if (!kit::text::is_valid_utf8(whole)) return;
    fuzz::for_each_reply(whole, [&](std::string_view line, const kit::json::Object&) {
      const auto read = kit::json::from_text<ChatEvent>(line);
      FUZZ_CHECK(read.has_value(), std::string(line) + " | " + read.error().to_string());
      FUZZ_CHECK(*read == event, line);
    });
  }

  fuzz::MemFile file_;
  ChatOutput output_{file_.fd()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Writer writer;
  std::string answer;
  // Each progress line repeats the whole answer: a bounded number of lines
  // keeps one input's work linear in its size.
  int lines = 0;
  fuzz::for_each_line(input, [&](std::string_view line) {
    if (++lines > 64) return;
    check_request(line);
    // A line starting with '-' starts a new model call: the answer so far is
    // replaced instead of extended, so the cached escaped text must not be
    // reused.
    if (line.starts_with('-'))
      answer.assign(line.substr(1));
    else
      answer.append(line);
    writer.host(AssistantText{answer});
    writer.chat(chat_event::Error{std::string(line)});
    writer.chat(chat_event::ActionEvent{
        ChatAction{.id = std::string(line), .tool_name = "read", .status = "success", .arguments = answer}});
    writer.host(AssistantText{answer.substr(0, answer.size() / 2)});
  });
  return 0;
}
