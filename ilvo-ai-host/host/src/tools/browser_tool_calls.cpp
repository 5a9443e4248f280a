// The call wrappers: parse, check in the tool's order, pin, copy the tool
// state, run the operation on its own worker, map a failure through
// tool_error_json. A failed check sends nothing to the browser.
#include <string>
#include <utility>

#include "ilvo/host/browser_tools.h"
#include "ilvo/host/tool_calls.h"
#include "ilvo/host/tool_error.h"
#include "tool_texts.h"

namespace ilvo::host {

namespace tk = brask::harness::toolkit;

namespace {

// For typed errors. Errors from parse_tool_arguments do not come through here; the calls below
// return them as they are.
tk::ToolResult failed(IlvoToolError error) { return std::unexpected(tool_error_json(std::move(error))); }

// Catalog values carry no operations and are never called; a call on one
// fails instead of reaching a null pointer.
IlvoToolError no_operations() { return IlvoToolError::text(IlvoToolError::Kind::join, "the tool has no operations"); }

// Runs `method` of the operations on a worker with the inputs moved in; the
// worker holds the operations for as long as it runs.
template <class Inputs, class Method>
tk::ToolResult run(const std::shared_ptr<const ToolOperations>& ops, Method method, Inputs inputs,
                   std::stop_token stop) {
  // Covers the tools that go straight to run. A call that uses operations_ or scope_ earlier has
  // to make this check itself.
  if (!ops) return failed(no_operations());
  // The lambda copies the shared pointer, which keeps the operations alive on the worker. It is
  // mutable because it moves its inputs out, so it is good for one run. The stop token goes to the
  // runner, not to the method.
  auto out = run_tool_operation(
      [ops, method, in = std::move(inputs)]() mutable { return ((*ops).*method)(std::move(in)); }, std::move(stop));
  if (!out) return failed(std::move(out.error()));
  // An operation that already builds a ToolOutput has it passed through; any other result type is
  // turned into one by write_tool_output.
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*out)>, tk::ToolOutput>)
    return std::move(*out);
  else
    return write_tool_output(*out);
}

// The seconds check every tool with timeout and wait makes first.
template <class Args>
std::expected<void, IlvoToolError> seconds(const Args& args) {
  // A template because the argument structs are unrelated types that share just the two field
  // names.
  return validate_tool_seconds(args.timeout, args.wait);
}

// True when the arguments ask for more than metadata. The mere presence of max_chars or query
// counts, whereas an html_mode other than raw does not.
bool asks_for_page_content(const IlvoCurrentPageArgs& a) {
  return a.include_html || a.max_chars || a.query || a.html_mode == IlvoHTMLMode::raw;
}

}  // namespace

// The constructors take just the parts of the state that a tool needs for its description, schema
// and inputs. Current page and capture hold no scope, for example, so they have no reading session
// to prepare.
BeginTaskTool::BeginTaskTool(const BrowserToolState& s)
    : profile_(s.profile), client_(s.client), pinned_(s.pinned_session), scope_(s.scope), operations_(s.operations) {}
IlvoCurrentPageTool::IlvoCurrentPageTool(const BrowserToolState& s)
    : client_(s.client), pinned_(s.pinned_session), operations_(s.operations) {}
IlvoCaptureTool::IlvoCaptureTool(const BrowserToolState& s)
    : client_(s.client), pinned_(s.pinned_session), operations_(s.operations) {}
IlvoNavigateTool::IlvoNavigateTool(const BrowserToolState& s)
    : profile_(s.profile), client_(s.client), pinned_(s.pinned_session), scope_(s.scope), operations_(s.operations) {}
IlvoReadTool::IlvoReadTool(const BrowserToolState& s)
    : client_(s.client), pinned_(s.pinned_session), scope_(s.scope), operations_(s.operations) {}
IlvoRecallTool::IlvoRecallTool(const BrowserToolState& s)
    : client_(s.client), pinned_(s.pinned_session), scope_(s.scope), operations_(s.operations) {}
IlvoRecallVisualTool::IlvoRecallVisualTool(const BrowserToolState& s)
    : profile_(s.profile), client_(s.client), pinned_(s.pinned_session), scope_(s.scope), operations_(s.operations) {}
IlvoObserveTool::IlvoObserveTool(const BrowserToolState& s)
    : profile_(s.profile), client_(s.client), pinned_(s.pinned_session), scope_(s.scope), operations_(s.operations) {}
// Holds no pinned session: a find names an observation, not a session, so there is nothing to
// override in its arguments or schema.
IlvoFindTool::IlvoFindTool(const BrowserToolState& s) : client_(s.client), scope_(s.scope), operations_(s.operations) {}
IlvoActionTool::IlvoActionTool(const BrowserToolState& s)
    : profile_(s.profile), client_(s.client), pinned_(s.pinned_session), scope_(s.scope), operations_(s.operations) {}
IlvoWaitAndActTool::IlvoWaitAndActTool(const BrowserToolState& s)
    : profile_(s.profile), client_(s.client), pinned_(s.pinned_session), scope_(s.scope), operations_(s.operations) {}

std::string BeginTaskTool::description() const {
  // The middle part is the JSON name of the profile's image support value, so the description
  // differs between model profiles and must be built at each call.
  return std::string(texts::begin_task_description_head) +
         std::string(kit::json::enumeration<CapabilitySupport>.name_of(profile_.image_tool_results)) +
         std::string(texts::begin_task_description_tail);
}
std::string_view IlvoCurrentPageTool::description() const { return texts::current_page_description; }
std::string_view IlvoCaptureTool::description() const { return texts::capture_description; }
std::string_view IlvoNavigateTool::description() const { return texts::navigate_description; }
std::string_view IlvoReadTool::description() const { return texts::read_description; }
std::string_view IlvoRecallTool::description() const { return texts::recall_description; }
std::string_view IlvoRecallVisualTool::description() const { return texts::recall_visual_description; }
std::string_view IlvoObserveTool::description() const { return texts::observe_description; }
std::string_view IlvoFindTool::description() const { return texts::find_description; }
std::string_view IlvoActionTool::description() const { return texts::action_description; }
std::string_view IlvoWaitAndActTool::description() const { return texts::wait_and_act_description; }

// Calls the operation directly instead of through run, so the operation itself receives the stop
// token and no worker is started here. Its result is returned without write_tool_output.
tk::ToolResult BeginTaskTool::call(std::string_view arguments, std::stop_token stop) const {
  auto args = parse_tool_arguments<BeginTaskArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  // Needed here because run, which holds the same check, is bypassed.
  if (!operations_) return failed(no_operations());
  // The session_id in the arguments is left as written; the pinned session travels beside it for
  // the operation to use.
  auto out =
      operations_->begin_task(BeginTaskInputs{std::move(*args), profile_, client_, pinned_, scope_}, std::move(stop));
  if (!out) return failed(std::move(out.error()));
  return std::move(*out);
}

// Accepts the arguments in stages: parse, seconds, the metadata-only rule, then the pin. The first
// failure ends the call, so its order decides which error is reported when several apply.
tk::ToolResult IlvoCurrentPageTool::call(std::string_view arguments, std::stop_token stop) const {
  auto args = parse_tool_arguments<IlvoCurrentPageArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  if (auto ok = seconds(*args); !ok) return failed(std::move(ok.error()));
  if (asks_for_page_content(*args))
    return failed(IlvoToolError::text(IlvoToolError::Kind::action_arguments, std::string(texts::metadata_only)));
  // A pinned session replaces whatever session_id the arguments carry, so a call cannot leave it.
  if (pinned_) args->session_id = pinned_;
  return run(operations_, &ToolOperations::current_page, CurrentPageInputs{std::move(*args), client_}, std::move(stop));
}

tk::ToolResult IlvoCaptureTool::call(std::string_view arguments, std::stop_token stop) const {
  auto args = parse_tool_arguments<IlvoCaptureArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  if (auto ok = seconds(*args); !ok) return failed(std::move(ok.error()));
  if (pinned_) {
    args->session_id = pinned_;
    // The pinned schema never offers a proxy; one written anyway must not
    // re-route the user's pinned session.
    args->proxy.reset();
  }
  // Must follow the pin. With a pinned session, session_id is set by now, so a profile in the
  // arguments is refused. The URL counts as present because the tool's schema requires one.
  if (auto ok = task::validate_profile_selection(args->profile, true, args->session_id); !ok)
    return failed(std::move(ok.error()));
  return run(operations_, &ToolOperations::capture, CaptureInputs{std::move(*args), client_}, std::move(stop));
}

tk::ToolResult IlvoNavigateTool::call(std::string_view arguments, std::stop_token stop) const {
  auto args = parse_tool_arguments<IlvoNavigateArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  if (auto ok = seconds(*args); !ok) return failed(std::move(ok.error()));
  // Unlike capture, a profile written for a pinned session is dropped without an error, and no
  // profile check follows.
  if (pinned_) {
    args->session_id = pinned_;
    args->profile.reset();
    args->proxy.reset();  // as for capture: a pinned session keeps its own route
  }
  // The inputs carry the pinned session as well as the overwritten session_id, so the operation
  // can tell a pinned session from one that was merely named.
  return run(operations_, &ToolOperations::navigate,
             NavigateInputs{std::move(*args), profile_, client_, pinned_, scope_}, std::move(stop));
}

tk::ToolResult IlvoReadTool::call(std::string_view arguments, std::stop_token stop) const {
  auto args = parse_tool_arguments<IlvoReadArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  if (auto ok = seconds(*args); !ok) return failed(std::move(ok.error()));
  // Must come before the profile check, which looks at session_id: a pinned session together with
  // a profile is refused.
  if (pinned_) args->session_id = pinned_;
  // Reading the current page has no URL, so a profile is refused there even without a session_id.
  if (auto ok = task::validate_profile_selection(args->profile, args->url.has_value(), args->session_id); !ok)
    return failed(std::move(ok.error()));
  // Checked before the scope is used, so a catalog value fails here instead of dereferencing
  // scope_. The check in run would come too late.
  if (!operations_) return failed(no_operations());
  // Runs on the calling thread before the worker starts, with the session_id as it stands after
  // pinning.
  scope_->prepare_reading_session(args->session_id);
  return run(operations_, &ToolOperations::read, ReadInputs{std::move(*args), client_, pinned_, scope_},
             std::move(stop));
}

// There is no seconds check and no session_id to override; the pinned session and the scope go to
// the operation with the evidence request.
tk::ToolResult IlvoRecallTool::call(std::string_view arguments, std::stop_token stop) const {
  auto args = parse_tool_arguments<IlvoRecallArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  return run(operations_, &ToolOperations::recall, RecallInputs{std::move(*args), client_, pinned_, scope_},
             std::move(stop));
}

// Follows the same path as recall, with the model profile added to the inputs.
tk::ToolResult IlvoRecallVisualTool::call(std::string_view arguments, std::stop_token stop) const {
  auto args = parse_tool_arguments<IlvoRecallVisualArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  return run(operations_, &ToolOperations::recall_visual,
             RecallVisualInputs{std::move(*args), profile_, client_, pinned_, scope_}, std::move(stop));
}

// Takes the same path as read, without the profile check.
tk::ToolResult IlvoObserveTool::call(std::string_view arguments, std::stop_token stop) const {
  auto args = parse_tool_arguments<IlvoObserveArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  if (auto ok = seconds(*args); !ok) return failed(std::move(ok.error()));
  if (pinned_) args->session_id = pinned_;
  // As in read, this must come before scope_ is used.
  if (!operations_) return failed(no_operations());
  scope_->prepare_reading_session(args->session_id);
  return run(operations_, &ToolOperations::observe, ObserveInputs{std::move(*args), profile_, client_, pinned_, scope_},
             std::move(stop));
}

tk::ToolResult IlvoFindTool::call(std::string_view arguments, std::stop_token stop) const {
  auto args = parse_tool_arguments<IlvoFindArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  return run(operations_, &ToolOperations::find, FindInputs{std::move(*args), client_, scope_}, std::move(stop));
}

// The arguments are not overwritten with the pinned session; it is passed next to them in the
// inputs.
tk::ToolResult IlvoActionTool::call(std::string_view arguments, std::stop_token stop) const {
  auto args = parse_tool_arguments<IlvoActionArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  if (auto ok = seconds(*args); !ok) return failed(std::move(ok.error()));
  return run(operations_, &ToolOperations::action, ActionInputs{std::move(*args), profile_, client_, pinned_, scope_},
             std::move(stop));
}

// The general seconds check runs first, so a timeout that both checks would refuse is reported by
// that one. The later check adds the lengths, the poll interval and the rules for each action
// kind.
tk::ToolResult IlvoWaitAndActTool::call(std::string_view arguments, std::stop_token stop) const {
  auto args = parse_tool_arguments<IlvoWaitAndActArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  if (auto ok = seconds(*args); !ok) return failed(std::move(ok.error()));
  if (pinned_) args->session_id = pinned_;
  // Covers what the schema cannot express, such as a type action without text, before a worker is
  // started.
  if (auto ok = validate_wait_and_act_args(*args); !ok) return failed(std::move(ok.error()));
  return run(operations_, &ToolOperations::wait_and_act,
             WaitAndActInputs{std::move(*args), profile_, client_, pinned_, scope_}, std::move(stop));
}

namespace delegate {

BrowserTool::BrowserTool(const BrowserToolState& s, std::optional<std::string> selected_profile)
    : client_(s.client),
      selected_profile_(std::move(selected_profile)),
      pinned_(s.pinned_session),
      scope_(s.scope),
      operations_(s.operations) {
  // The profiles are read once, at construction, and then used for both the description and the
  // call. Without a scope the list stays empty.
  if (scope_) profiles_ = scope_->delegate_configs.get();
  // Constructing the tool has a side effect: it records in the shared scope whether there is a
  // profile to delegate to. With several tools on one scope, the last one constructed decides the
  // value.
  if (scope_) scope_->delegate_enabled.store(!profiles_.empty());
}

// Lists the profile names after the fixed head, in the map's own order. Two profiles named "a" and
// "b" add "a, b"; with none, the head stands alone.
std::string BrowserTool::description() const {
  std::string text(texts::delegate_description_head);
  bool first = true;
  for (const auto& [name, profile] : profiles_) {
    if (!first) text += ", ";
    text += name;
    first = false;
  }
  return text;
}

// Like begin_task, this hands the stop token to the operation and bypasses run, so it makes its
// own check for operations.
tk::ToolResult BrowserTool::call(std::string_view arguments, std::stop_token stop) const {
  auto args = parse_tool_arguments<Args>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  if (!operations_) return failed(no_operations());
  // The inputs take a copy of the profiles because call is const and the tool can be called again.
  return operations_->delegate_browser(
      DelegateInputs{std::move(*args), client_, selected_profile_, pinned_, scope_, profiles_}, std::move(stop));
}

}  // namespace delegate

// The register functions take the tool by value and move it into the entry, which then owns it.
// The caller's state is not needed for the entry afterwards.
tk::ToolEntry register_begin_task_tool(BeginTaskTool tool) { return tk::ToolEntry::make(std::move(tool)); }
tk::ToolEntry register_current_page_tool(IlvoCurrentPageTool tool) { return tk::ToolEntry::make(std::move(tool)); }
tk::ToolEntry register_capture_tool(IlvoCaptureTool tool) { return tk::ToolEntry::make(std::move(tool)); }
tk::ToolEntry register_navigate_tool(IlvoNavigateTool tool) { return tk::ToolEntry::make(std::move(tool)); }
tk::ToolEntry register_read_tool(IlvoReadTool tool) { return tk::ToolEntry::make(std::move(tool)); }
tk::ToolEntry register_recall_tool(IlvoRecallTool tool) { return tk::ToolEntry::make(std::move(tool)); }
tk::ToolEntry register_recall_visual_tool(IlvoRecallVisualTool tool) { return tk::ToolEntry::make(std::move(tool)); }
tk::ToolEntry register_observe_tool(IlvoObserveTool tool) { return tk::ToolEntry::make(std::move(tool)); }
tk::ToolEntry register_find_tool(IlvoFindTool tool) { return tk::ToolEntry::make(std::move(tool)); }
tk::ToolEntry register_action_tool(IlvoActionTool tool) { return tk::ToolEntry::make(std::move(tool)); }
tk::ToolEntry register_wait_and_act_tool(IlvoWaitAndActTool tool) { return tk::ToolEntry::make(std::move(tool)); }
// Registers the delegating tool in the same way; its constructor has already set delegate_enabled
// by the time it gets here.
tk::ToolEntry register_delegate_browser_tool(delegate::BrowserTool tool) {
  return tk::ToolEntry::make(std::move(tool));
}

}  // namespace ilvo::host
