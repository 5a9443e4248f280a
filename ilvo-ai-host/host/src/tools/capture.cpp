#include "ilvo/host/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "ilvo/host/observation_render.h"
#include "kit/text/unicode.h"
#include "kit/text/utf8.h"

namespace ilvo::host {
namespace {

using Kind = IlvoToolError::Kind;

constexpr std::array<std::string_view, 5> removed_elements = {"head", "script", "style", "noscript", "template"};
// Elements whose content is text up to their own end tag, never markup.
constexpr std::array<std::string_view, 9> text_elements = {"script",  "style",    "noscript", "xmp",  "iframe",
                                                           "noembed", "noframes", "textarea", "title"};

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// One tag at `at` ('<' then a letter, or "</" then a letter).
struct Tag {
  std::string name;  // lower case
  bool end = false;
  std::size_t stop = 0;  // just past its '>', or the text's end when unclosed
};

std::optional<Tag> tag_at(std::string_view s, std::size_t at) {
  if (at + 1 >= s.size() || s[at] != '<') return std::nullopt;
  std::size_t i = at + 1;
  Tag tag;
  if (s[i] == '/') {
    tag.end = true;
    ++i;
  }
  if (i >= s.size() || !is_letter(s[i])) return std::nullopt;
  while (i < s.size() && !is_space(s[i]) && s[i] != '/' && s[i] != '>') {
    const char c = s[i++];
    tag.name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Attributes: a quoted value may hold '>'.
  char last = 0;
  while (i < s.size() && s[i] != '>') {
    const char c = s[i];
    if ((c == '"' || c == '\'') && last == '=') {
      const auto close = s.find(c, i + 1);
      i = close == std::string_view::npos ? s.size() : close + 1;
      last = c;
      continue;
    }
    if (!is_space(c)) last = c;
    ++i;
  }
  tag.stop = std::min(i + 1, s.size());
  return tag;
}

// Just past the end tag of the text element `name` whose content starts at
// `from`, or the text's end.
std::size_t text_element_end(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 2)) {
    auto tag = tag_at(s, i);
    if (tag && tag->end && tag->name == name) return tag->stop;
  }
  return s.size();
}

// Just past the comment that starts with "<!--" at `at`, as an HTML parser
// ends it: "<!-->" and "<!--->" are whole (empty) comments, and "--!>"
// closes one as "-->" does.
std::size_t comment_end(std::string_view s, std::size_t at) {
  const std::size_t body = at + 4;
  if (s.substr(body, 1) == ">") return body + 1;
  if (s.substr(body, 2) == "->") return body + 2;
  const auto close = s.find("--", body);
  for (auto i = close; i != std::string_view::npos; i = s.find("--", i + 1)) {
    if (s.substr(i + 2, 1) == ">") return i + 3;
    if (s.substr(i + 2, 2) == "!>") return i + 4;
  }
  return s.size();
}

// Just past the end of the removed element `name` whose start tag ends at
// `from`: nested elements of the same name count, text elements and
// comments are skipped whole.
std::size_t removed_element_end(std::string_view s, std::size_t from, std::string_view name) {
  std::size_t depth = 1;
  std::size_t i = from;
  while (i < s.size()) {
    const auto lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    if (s.substr(lt, 4) == "<!--") {
      i = comment_end(s, lt);
      continue;
    }
    auto tag = tag_at(s, lt);
    if (!tag) {
      i = lt + 1;
      continue;
    }
    i = tag->stop;
    if (tag->name == name) {
      if (!tag->end) {
        ++depth;
      } else if (--depth == 0) {
        return i;
      }
    }
    if (!tag->end && tag->name != name && is_one_of(tag->name, text_elements)) i = text_element_end(s, i, tag->name);
  }
  return s.size();
}

// Elements the parser keeps inside <head>; any other start tag, text that is
// not white space, or </body>, </html> or </br> ends the head without its
// end tag.
constexpr std::array<std::string_view, 12> head_elements = {"base",  "basefont", "bgsound",  "link",
                                                            "meta",  "title",    "noscript", "noframes",
                                                            "style", "script",   "template", "head"};

// Where the head whose start tag ends at `from` ends: just past </head>, or
// at what closes it implicitly.
std::size_t head_end(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size()) {
    if (is_space(s[i])) {
      ++i;
      continue;
    }
    if (s[i] != '<') return i;
    if (s.substr(i, 4) == "<!--") {
      i = comment_end(s, i);
      continue;
    }
    auto tag = tag_at(s, i);
    if (!tag) return i;
    if (tag->end) {
      if (tag->name == "head") return tag->stop;
      if (tag->name == "body" || tag->name == "html" || tag->name == "br") return i;
      i = tag->stop;  // any other end tag is ignored there
      continue;
    }
    if (!is_one_of(tag->name, head_elements)) return i;
    if (is_one_of(tag->name, text_elements))
      i = text_element_end(s, tag->stop, tag->name);
    else if (tag->name == "template")
      i = removed_element_end(s, tag->stop, tag->name);
    else
      i = tag->stop;
  }
  return s.size();
}

IlvoToolError incomplete(std::string what) { return IlvoToolError::text(Kind::incomplete_capture, std::move(what)); }

}  // namespace

std::expected<PrivateTempFile, std::error_code> PrivateTempFile::create() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  // The browser writes the page to this path from its own working folder:
  // a relative TMPDIR ("." say) must name the folder we read from.
  dir = std::filesystem::absolute(dir, ec);
  if (ec) return std::unexpected(ec);
  std::string pattern = (dir / "ilvo-capture-XXXXXX").native();
  const int fd = ::mkstemp(pattern.data());  // creates the file 0600
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  ::close(fd);
  return PrivateTempFile(std::filesystem::path(pattern));
}

PrivateTempFile::~PrivateTempFile() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::string compact_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    if (s.substr(lt, 4) == "<!--") {
      i = comment_end(s, lt);
      continue;
    }
    auto tag = tag_at(s, lt);
    if (!tag) {
      out += '<';
      i = lt + 1;
      continue;
    }
    if (tag->name == "html") {
      i = tag->stop;
      continue;
    }
    if (is_one_of(tag->name, removed_elements)) {
      // A stray end tag of a removed element goes too.
      if (tag->end)
        i = tag->stop;
      else if (is_one_of(tag->name, text_elements))
        i = text_element_end(s, tag->stop, tag->name);
      else if (tag->name == "head")
        i = head_end(s, tag->stop);
      else
        i = removed_element_end(s, tag->stop, tag->name);
      continue;
    }
    std::size_t stop = tag->stop;
    if (!tag->end && is_one_of(tag->name, text_elements)) stop = text_element_end(s, stop, tag->name);
    out.append(s.substr(lt, stop - lt));
    i = stop;
  }
  return out;
}

std::expected<RenderedHtml, std::error_code> render_captured_html(const std::filesystem::path& path,
                                                                  std::optional<std::uint64_t> max_chars, bool raw,
                                                                  const std::optional<std::string>& query) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string bytes(captured_html_max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const bool source_cut = got > captured_html_max_bytes;
  bytes.resize(std::min(got, captured_html_max_bytes));
  const std::string text = kit::text::to_utf8_lossy(bytes);
  const std::size_t limit = max_chars ? std::clamp<std::uint64_t>(*max_chars, 512, 32768) : 12000;

  if (raw) {
    auto [html, cut] = bound_text_chars(text, limit);
    return RenderedHtml{std::move(html), source_cut || cut, false};
  }

  std::string compact = compact_html(text);
  bool matched = false;
  bool windowed = false;
  const std::string_view wanted = query ? kit::text::trim(*query) : std::string_view{};
  if (!wanted.empty()) {
    const auto at = kit::text::to_ascii_lower(compact).find(kit::text::to_ascii_lower(wanted));
    if (at != std::string::npos) {
      matched = true;
      const std::size_t total = kit::text::char_count(compact);
      if (total > limit) {
        const std::size_t p = kit::text::char_count(std::string_view(compact).substr(0, at));
        const std::size_t end = (p > limit / 3 ? p - limit / 3 : 0) + limit;
        const std::size_t stop = std::min(total, end);
        const std::size_t begin = stop > limit ? stop - limit : 0;
        const std::string_view head = kit::text::prefix_chars(compact, begin);
        const std::string_view body =
            kit::text::prefix_chars(std::string_view(compact).substr(head.size()), stop - begin);
        std::string window;
        if (begin > 0) window += "<!-- earlier compact HTML omitted -->\n";
        window += body;
        if (end < total) window += "\n<!-- later compact HTML omitted -->";
        compact = std::move(window);
        windowed = true;
      }
    }
  }
  auto [html, cut] = bound_text_chars(compact, limit);
  return RenderedHtml{std::move(html), source_cut || windowed || cut, matched};
}

namespace {

// The path as the browser must receive it; a path that is not UTF-8 would
// reach the browser changed, and the tool would read its own empty file.
std::expected<std::string, IlvoToolError> output_path(const PrivateTempFile& file) {
  const std::string_view path = file.path().native();
  if (!kit::text::is_valid_utf8(path))
    return std::unexpected(IlvoToolError::artifact(std::make_error_code(std::errc::illegal_byte_sequence)));
  return std::string(path);
}

}  // namespace

ToolOperationResult<IlvoCaptureOutput> capture_page(const client::IlvoClient& client, const IlvoCaptureArgs& args,
                                                    const std::optional<std::string>& project_id) {
  auto file = PrivateTempFile::create();
  if (!file) return std::unexpected(IlvoToolError::artifact(file.error()));
  auto path = output_path(*file);
  if (!path) return std::unexpected(std::move(path.error()));

  auto stream = client.capture({.url = args.url,
                                .output = *path,
                                .timeout = args.timeout,
                                .wait = args.wait,
                                .session_id = args.session_id,
                                .project_id = project_id,
                                .profile = args.profile,
                                .proxy = args.proxy});
  if (!stream) return std::unexpected(IlvoToolError::rpc(std::move(stream.error())));
  // The stream is read to its end, but the output needs only the first
  // failed and the first completed event: progress events, however many,
  // are dropped as they arrive.
  std::optional<client::CaptureEvent> failed, completed;
  while (true) {
    auto event = stream->next();
    if (!event) return std::unexpected(IlvoToolError::rpc(std::move(event.error())));
    if (!*event) break;
    client::CaptureEvent& e = **event;
    auto* slot = e.event == "capture.failed" ? &failed : e.event == "capture.completed" ? &completed : nullptr;
    if (slot && !*slot) *slot = std::move(e);
  }
  if (!stream->finished()) return std::unexpected(incomplete("capture.finished"));

  if (failed) {
    if (!failed->error) return std::unexpected(incomplete("capture.failed error"));
    return std::unexpected(IlvoToolError::capture_failed(stream->request_id(), *failed->error));
  }
  if (!completed || !completed->data || !completed->data->is_object())
    return std::unexpected(incomplete("capture.completed"));
  const auto& data = *completed->data;
  const auto* session = data.find("session_id");
  if (!session || !session->is_string()) return std::unexpected(incomplete("capture.completed session_id"));
  const auto* url = data.find("url");
  if (!url || !url->is_string()) return std::unexpected(incomplete("capture.completed url"));
  std::optional<std::uint16_t> status;
  if (const auto* s = data.find("target_http_status"); s && s->is_number()) {
    // Integers only: 200.5 and 200.0 as floating numbers are no status.
    const auto& n = s->as_number();
    if (n.is_u64() && n.u64() < 65536) status = static_cast<std::uint16_t>(n.u64());
  }

  auto rendered = render_captured_html(file->path(), args.max_chars, args.html_mode == IlvoHTMLMode::raw, args.query);
  if (!rendered) return std::unexpected(IlvoToolError::artifact(rendered.error()));
  return IlvoCaptureOutput{stream->request_id(),
                           stream->exit_code().value_or(0),
                           session->as_string(),
                           url->as_string(),
                           status,
                           std::move(rendered->html),
                           rendered->truncated,
                           args.html_mode == IlvoHTMLMode::raw ? "raw" : "compact",
                           rendered->query_matched};
}

ToolOperationResult<IlvoCurrentPageOutput> capture_current_page(const client::IlvoClient& client,
                                                                const IlvoCurrentPageArgs& args,
                                                                const std::optional<std::string>& project_id) {
  // Metadata alone needs no file: an unusable temp folder cannot fail it.
  std::optional<PrivateTempFile> file;
  std::optional<std::string> output;
  if (args.include_html) {
    auto created = PrivateTempFile::create();
    if (!created) return std::unexpected(IlvoToolError::artifact(created.error()));
    file.emplace(std::move(*created));
    auto path = output_path(*file);
    if (!path) return std::unexpected(std::move(path.error()));
    output = std::move(*path);
  }
  auto reply = client.capture_current_page({.project_id = project_id,
                                            .session_id = args.session_id,
                                            .output = output,
                                            .timeout = args.timeout,
                                            .wait = args.wait});
  if (!reply) return std::unexpected(IlvoToolError::rpc(std::move(reply.error())));
  IlvoCurrentPageOutput out{reply->request_id,
                            reply->data.page.session_id,
                            reply->data.page.id,
                            reply->data.page.url,
                            reply->data.capture.target_http_status,
                            std::nullopt,
                            false,
                            std::nullopt,
                            false};
  if (args.include_html) {
    const bool raw = args.html_mode == IlvoHTMLMode::raw;
    auto rendered = render_captured_html(file->path(), args.max_chars, raw, args.query);
    if (!rendered) return std::unexpected(IlvoToolError::artifact(rendered.error()));
    out.html = std::move(rendered->html);
    out.html_truncated = rendered->truncated;
    out.html_mode = raw ? "raw" : "compact";
    out.query_matched = rendered->query_matched;
  }
  return out;
}

}  // namespace ilvo::host
