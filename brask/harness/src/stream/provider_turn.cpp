/*
 * Runs one model turn from request to recorded reply. A session without a native form goes to its
 * local model; otherwise run_provider_turn sets the tools, builds and authenticates the request,
 * streams the response through a ReplyReader that holds the host's sink, and appends the finished
 * turn to the session. A failure before that last step records no assistant turn. The URL helpers
 * build the endpoint, which for Gemini carries the model name in its path.
 */
#include "brask/harness/stream/provider_turn.h"

#include "brask/harness/local_turn.h"
#include "brask/harness/stream/reply_reader.h"
#include "kit/url/percent.h"
#include "kit/url/url.h"

namespace brask::harness {

namespace {

using K = StreamError::Kind;

// The kind is dropped here: callers of the turn get the finished message text in a general error.
std::unexpected<Error> turn_error(const StreamError& e) { return std::unexpected(Error::other(e.to_string())); }
std::unexpected<Error> turn_error(K kind, std::string detail = {}) {
  return turn_error(StreamError::of(kind, std::move(detail)));
}

void append_path_segment(std::string& out, std::string_view segment) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char c : segment) {
    // Where char is signed, a byte above 127 would be negative and index outside the hex table
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    // Escaping slash and percent as well keeps the text one path segment and its percent signs
    // literal: "a/b" becomes "a%2Fb", and "50%" becomes "50%25".
    if (b == '/' || b == '%' || kit::url::in_encode_set(b, kit::url::EncodeSet::path)) {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::expected<std::string, StreamError> provider_request_url(config::ProviderKind kind, std::string_view base_url,
                                                             std::string_view path, std::string_view model_id) {
  std::string text(base_url);
  text += '/';
  text += path;
  auto url = kit::url::parse(text);
  if (!url) return std::unexpected(StreamError::of(K::component, url.error().to_string()));
  // For Gemini the parse above serves only as a check of the base and path; the real URL is built
  // separately below.
  if (kind != config::ProviderKind::gemini) return url->href();

  // The method name shares the model's segment, so model "m1" ends in
  // /models/m1:streamGenerateContent?alt=sse, which asks for server-sent events.
  return model_resource_url(base_url, std::string(model_id) + ":streamGenerateContent", "alt=sse");
}

std::expected<std::string, StreamError> model_resource_url(std::string_view base_url, std::string_view segment,
                                                           std::string_view extra_query) {
  auto models = kit::url::parse(std::string(base_url) + "/models/");
  if (!models) return std::unexpected(StreamError::of(K::component, models.error().to_string()));
  // A URL such as mailto:x has no path segments to which a model could be added.
  if (models->has_opaque_path()) return std::unexpected(StreamError::of(K::invalid_endpoint));
  std::string out = models->protocol();
  if (models->host()) {
    out += "//";
    if (models->includes_credentials()) {
      out += models->username();
      if (!models->password().empty()) out += ":" + models->password();
      out += '@';
    }
    out += models->host_port();
  }
  std::string pathname = models->pathname();
  // "/v1/models/" becomes "/v1/models" and gets its slash back before the segment, so the path
  // never holds an empty segment in between.
  if (pathname.ends_with('/')) pathname.pop_back();  // the trailing empty segment
  out += pathname;
  out += '/';
  append_path_segment(out, segment);
  const auto& query = models->query();
  const bool has_query = query && !query->empty();
  // A query a=b with alt=sse gives ?a=b&alt=sse; if either side is empty, no stray separator is
  // left.
  if (has_query || !extra_query.empty()) out += '?';
  if (has_query) out += *query;
  if (has_query && !extra_query.empty()) out += '&';
  out += extra_query;
  // Parsing the assembled text again reports a broken result and returns it in the parser's normal
  // form.
  auto built = kit::url::parse(out);
  if (!built) return std::unexpected(StreamError::of(K::component, built.error().to_string()));
  return built->href();
}

namespace detail {

std::expected<TurnOutput, Error> run_provider_turn(Session& session, std::span<const native::ToolDefinition> tools,
                                                   const ReplySink& host, const ProviderTurnSettings& settings,
                                                   std::stop_token stop) {
  native::Session* native = session.native();
  if (!native) {
    if (!session.local()) return turn_error(K::no_native_session);
    // An installed local model: its turn sends its notices through the same
    // host calls as a remote stream does.
    const LocalEventSink sink = [&host](const kit::json::Value& event) {
      const auto* type = event.find("type");
      // An event without a string type, or with a type not named below, is dropped without ending
      // the turn.
      if (!type || !type->is_string()) return;
      if (type->as_string() == "delta") {
        if (const auto* text = event.find("text"); text && text->is_string()) host.text(host.target, text->as_string());
      } else if (type->as_string() == "usage") {
        if (const auto* usage = event.find("usage")) host.usage(host.target, *usage);
      }
    };
    return local_model_turn(session, tools, sink, stop);
  }
  if (auto set = native->set_tools(tools); !set) return std::unexpected(Error::native(set.error()));

  // The request text is made after set_tools, so that it can reflect this turn's tools, and its
  // size is checked before anything is sent.
  std::string body = native->request_text();
  if (body.size() > native->request_byte_limit()) return turn_error(K::request_too_large);

  const auto kind = session.connection().provider;
  auto base = session.connection().request_base_url();
  if (!base) {
    // Prepared sessions passed this check; one built otherwise still gets
    // the parser's words for a text that is no URL.
    if (auto parsed = kit::url::parse(session.connection().effective_base_url()); !parsed)
      return turn_error(K::component, parsed.error().to_string());
    return turn_error(K::component, base.error().to_string());
  }
  auto url = provider_request_url(kind, *base, native->path(), session.model_id());
  if (!url) return turn_error(url.error());

  auto request = provider::json_post(std::move(*url), std::move(body), settings.client);
  if (auto auth = provider::authenticate(request, kind, session.api_key()); !auth)
    return turn_error(K::component, auth.error().to_string());

  auto response = provider::send_with_rate_limit_retry(request, settings.retry, stop);
  if (!response) return turn_error(K::component, response.error().to_string());

  ReplyReader reader(kind, host);
  for (;;) {
    // Each call has three outcomes: an error, an empty optional at the end of the body, or bytes
    // for the reader.
    auto chunk = response->next_chunk();
    if (!chunk) {
      // The size limit gets a message of its own; other transport errors keep the client's text.
      if (chunk.error().kind == kit::http::ErrorKind::too_large) return turn_error(K::response_too_large);
      return turn_error(K::component, chunk.error().message);
    }
    if (!*chunk) break;
    if (auto pushed = reader.push(**chunk); !pushed) return turn_error(pushed.error());
  }
  // The end of the body does not prove a whole answer. Each of these checks must pass before calls
  // are taken from the round, so a reply that was cut off gives an error instead of calls to run.
  if (auto ended = reader.end(); !ended) return turn_error(ended.error());
  if (!reader.finished()) return turn_error(K::connection_ended);
  if (!reader.round().complete()) return turn_error(K::incomplete_turn);
  auto finished = std::move(reader.round()).finish(session.native()->kind());
  if (!finished) return turn_error(finished.error());

  // Built before the append because append_assistant_turn fills missing IDs into output.calls; the
  // caller thus gets the same IDs the session recorded.
  TurnOutput output{std::move(reader.text()), std::move(finished->calls)};
  if (auto appended = session.append_assistant_turn(output.text, output.calls, std::move(finished->items)); !appended)
    return std::unexpected(appended.error());
  return output;
}

}  // namespace detail

}  // namespace brask::harness
