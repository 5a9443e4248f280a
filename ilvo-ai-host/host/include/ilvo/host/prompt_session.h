// One prompt answered by the browser agent (`run_prompt_session`), and the
// `run` command that builds everything a single prompt needs around it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "brask/harness/local_turn.h"
#include "brask/harness/session.h"
#include "brask/harness/stream/provider_turn.h"
#include "brask/provider/payload.h"
#include "ilvo/host/browser_host.h"
#include "ilvo/host/errors.h"
#include "ilvo/host/flow_settings.h"
#include "ilvo/host/host_events.h"
#include "ilvo/host/input_budget.h"
#include "ilvo/host/prompt_run.h"
#include "ilvo/host/run_options.h"
#include "ilvo/host/session_preparation.h"
#include "ilvo/host/stream_report.h"
#include "ilvo/host/tool_bodies.h"

namespace ilvo::host {

struct PromptRunSettings {
  FlowSettings flow;
  StoreSource stores;  // the local models of `ilvo`
  brask::harness::ProviderTurnSettings turn;
  brask::harness::LocalLoader loader;
  input_budget::LineSink estimate_lines = input_budget::standard_error_lines();
  BodySettings bodies;    // the browser tool bodies of each prompt's host
  ProgressPace progress;  // how often the streamed text is reported
};

// What a session built from a chat's history starts with: the last message
// (the prompt) and before it the newest whole user/assistant exchanges that
// fit one request with it (at most `max_chat_messages` messages and
// `content_byte_limit` bytes of content). Older exchanges are left out of
// the request, never out of the chat's own history, so a long chat goes on.
std::vector<brask::provider::Message> newest_exchanges(std::vector<brask::provider::Message> conversation);

// Runs the agent loop for one prompt over `host`: the session comes from
// `slot` or is prepared from `conversation`; events are written with `write`
// as they arrive (its newest exchanges, see above). Only a successful run puts
// the session back into `slot`.
std::expected<std::string, RunError> run_prompt_session(
    std::vector<brask::provider::Message> conversation, const RunOptions& options,
    const std::shared_ptr<BrowserHost>& host, const std::string& pinned_text, const EventWriter& write,
    HostEventReceiver& events, std::optional<brask::harness::Session>& slot, const PromptRunSettings& settings = {},
    std::stop_token stop = {});

struct RunCommandSettings {
  PromptRunSettings prompt;
  Environment env = Environment::process();  // the browser tools' own settings
  // The decision-model profiles the run offers through the delegate tool,
  // read once the browser is ready; empty: none.
  std::function<DecisionProfiles()> decision_profiles;
};

// `run`: the readiness check, then one prompt run whose events are
// discarded; the answer text is the command's output.
std::expected<std::string, RunError> run_command(const RunOptions& options, const client::IlvoClient& client,
                                                 const RunCommandSettings& settings = {}, std::stop_token stop = {});

}  // namespace ilvo::host
