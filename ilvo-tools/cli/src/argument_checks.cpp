/*
 * Turns argument records that were already read into the requests the client sends, adding the
 * rules that span several fields and so cannot be judged one field at a time. A record comes in by
 * value, is tested for forbidden combinations, has its `output_uri` turned into a local path where
 * it has one, and is then moved field by field into the request. The first rule broken ends the
 * conversion with a ToolError, so the order of the tests decides which fault a caller sees.
 * Nothing here contacts the browser or touches the file system itself, and no state is kept
 * between calls.
 */
#include "ilvo/mcp/argument_checks.h"

#include <utility>

#include "kit/json/json.h"
#include "kit/text/quoted.h"
#include "kit/text/utf8.h"
#include "kit/url/file_path.h"
#include "kit/url/url.h"

namespace ilvo::mcp {

namespace {

// Returning `std::unexpected` instead of a full `expected` lets functions with different success
// types return it directly, as it converts to each of them.
std::unexpected<ToolError> fail(std::string_view code, std::string message) {
  return std::unexpected(ToolError{std::string(code), std::move(message)});
}

// Shared texts, so that the same forbidden combination reads the same from each tool that refuses
// it.
constexpr std::string_view profile_with_session = "profile cannot be combined with session_id";
constexpr std::string_view page_with_scope = "session_id and project_id cannot be combined with page_id";

}  // namespace

// Only the success of the reading matters; the record itself is dropped. It reports failures
// through `invalid_tool_arguments`, so they look like those of tools that do take arguments.
std::expected<void, ToolError> check_empty_arguments(const kit::json::Value& arguments) {
  auto record = kit::json::from_value<EmptyArguments>(arguments);
  if (!record) return std::unexpected(invalid_tool_arguments(record.error().message));
  return {};
}

// There are three outcomes: no URI gives an empty optional, which is a success; a usable URI gives
// its path; anything else is an error under INVALID_OUTPUT_URI. Callers must therefore test the
// `expected` first and pass the inner optional on as it is.
std::expected<std::optional<std::string>, ToolError> output_uri_path(const std::optional<std::string>& output_uri) {
  if (!output_uri) return std::nullopt;
  const std::string& text = *output_uri;
  auto url = kit::url::parse(text);
  if (!url)
    return fail(invalid_output_uri_code,
                "Invalid output_uri " + kit::text::quoted(text) + ": " + url.error().to_string());
  // The scheme alone would let "FILE:///", "file:/x" and "file://host/x"
  // through the parser; the written prefix holds the client to one form.
  if (url->scheme() != "file" || !text.starts_with("file:///"))
    return fail(invalid_output_uri_code, "output_uri must be an absolute file:/// URI");
  // The prefix test does not settle that the URL names a local path, so the conversion can still
  // refuse it. The UTF-8 test follows on the converted path, since an escape such as %FF stands
  // for a byte that is not valid UTF-8 although the URI is plain ASCII.
  auto path = kit::url::file_url_to_path(*url);
  if (!path) return fail(invalid_output_uri_code, "output_uri is not a local file URI: " + text);
  if (!kit::text::is_valid_utf8(*path)) return fail(invalid_output_uri_code, "output_uri path must be valid UTF-8");
  return std::move(*path);
}

// The combination is judged before the output, so a call wrong in both gets INVALID_ARGUMENTS.
// `project_id` may accompany either `profile` or `session_id`.
std::expected<client::CaptureRequest, ToolError> try_from(CaptureArguments a) {
  if (a.profile && a.session_id) return fail(invalid_arguments_code, std::string(profile_with_session));
  auto output = output_uri_path(a.output_uri);
  if (!output) return std::unexpected(std::move(output.error()));
  // Designated initialisers must follow the order in which the request declares its members. That
  // is why `output` stands second here but after `proxy` in the attach request below.
  return client::CaptureRequest{.url = std::move(a.url),
                                .output = std::move(*output),
                                .timeout = a.timeout,
                                .wait = a.wait,
                                .actions = std::move(a.actions),
                                .session_id = std::move(a.session_id),
                                .project_id = std::move(a.project_id),
                                .profile = std::move(a.profile),
                                .proxy = std::move(a.proxy),
                                .retry = a.retry,
                                .retry_delay = a.retry_delay};
}

std::expected<client::PageAttachRequest, ToolError> try_from(PageAttachArguments a) {
  if (a.profile && a.session_id) return fail(invalid_arguments_code, std::string(profile_with_session));
  auto output = output_uri_path(a.output_uri);
  if (!output) return std::unexpected(std::move(output.error()));
  return client::PageAttachRequest{.url = std::move(a.url),
                                   .session_id = std::move(a.session_id),
                                   .project_id = std::move(a.project_id),
                                   .profile = std::move(a.profile),
                                   .proxy = std::move(a.proxy),
                                   .output = std::move(*output),
                                   .timeout = a.timeout,
                                   .wait = a.wait};
}

// A reading has no output file, so only combinations can fail. Without `url`, a `session_id` or
// `project_id` is still accepted, but a `profile` or `proxy` is not. With `profile` and
// `session_id` and no `url`, the first test answers.
std::expected<client::PageReadRequest, ToolError> try_from(PageReadArguments a) {
  if (a.profile && a.session_id) return fail(invalid_arguments_code, std::string(profile_with_session));
  if (!a.url && (a.profile || a.proxy))
    return fail(invalid_arguments_code, "profile and proxy require url when reading a page");
  return client::PageReadRequest{.url = std::move(a.url),
                                 .query = std::move(a.query),
                                 .max_chars = a.max_chars,
                                 .max_sections = a.max_sections,
                                 .session_id = std::move(a.session_id),
                                 .project_id = std::move(a.project_id),
                                 .profile = std::move(a.profile),
                                 .proxy = std::move(a.proxy),
                                 .timeout = a.timeout,
                                 .wait = a.wait};
}

// The page id travels beside the request, not inside it. No combination is tested here, so a bad
// `output_uri` is the only way to fail.
std::expected<PageActionCall, ToolError> page_action_request(PageActionArguments a) {
  auto output = output_uri_path(a.output_uri);
  if (!output) return std::unexpected(std::move(output.error()));
  return PageActionCall{
      .page_id = std::move(a.page_id),
      .request = {.action = std::move(a.action), .output = std::move(*output), .timeout = a.timeout, .wait = a.wait}};
}

std::expected<ScreenshotRequest, ToolError> screenshot_request(ScreenshotArguments a) {
  // The output is judged before the scope.
  auto output = output_uri_path(a.output_uri);
  if (!output) return std::unexpected(std::move(output.error()));
  // The presence of `page_id` picks the alternative of the result. Without it, session and project
  // narrow down the current page; with it they are refused, as the page is already named.
  if (!a.page_id)
    return client::CurrentPageScreenshotRequest{.session_id = std::move(a.session_id),
                                                .project_id = std::move(a.project_id),
                                                .output = std::move(*output),
                                                .format = a.format,
                                                .quality = a.quality,
                                                .full_page = a.full_page,
                                                .timeout = a.timeout,
                                                .wait = a.wait};
  if (a.session_id || a.project_id) return fail(invalid_arguments_code, std::string(page_with_scope));
  // Dereferencing `page_id` is valid because the branch above returned when it was absent.
  return PageScreenshotCall{.page_id = std::move(*a.page_id),
                            .request = {.output = std::move(*output),
                                        .format = a.format,
                                        .quality = a.quality,
                                        .full_page = a.full_page,
                                        .timeout = a.timeout,
                                        .wait = a.wait}};
}

// The same split as in `screenshot_request`, without an output to judge first.
std::expected<ObservationRequest, ToolError> observation_request(ObservationArguments a) {
  if (!a.page_id)
    return client::CurrentPageObserveRequest{.session_id = std::move(a.session_id),
                                             .project_id = std::move(a.project_id),
                                             .mode = a.mode,
                                             .timeout = a.timeout,
                                             .wait = a.wait};
  if (a.session_id || a.project_id) return fail(invalid_arguments_code, std::string(page_with_scope));
  return PageObservationCall{.page_id = std::move(*a.page_id),
                             .request = {.mode = a.mode, .timeout = a.timeout, .wait = a.wait}};
}

// Built from the record's own JSON form, so a field added to the record reaches the body without a
// change here. Absent values are left out instead of sent as null: of a `session_id`, a null field
// and a field holding 5, only the last remains. False, 0 and "" are not null and stay.
kit::json::Value network_capture_body(const NetworkCaptureArguments& arguments) {
  kit::json::Value record = kit::json::to_value(arguments);
  // A reference into `record`, which must outlive the loop below; the loop moves members out,
  // leaving `record` unfit for further reading.
  kit::json::Object& members = record.as_object();
  members.erase("session_id");
  kit::json::Object body;
  for (auto& [key, value] : members)
    if (!value.is_null()) body.push_back_unchecked(std::move(key), std::move(value));
  return body;
}

}  // namespace ilvo::mcp
