/*
 * Chooses the observation mode for a request and settles an automatic choice once a reply is at
 * hand. resolve_observation_mode turns the requested mode, the adapter's image support and the
 * task intent into a mode plus a reason text, or an error. finalize_auto_observation takes a reply
 * already obtained and may observe the page once more in hybrid mode. Both treat image support as
 * present only when it is exactly supported.
 */
#include "ilvo/host/observation_modes.h"

#include <string_view>

namespace ilvo::host {
namespace {

std::string_view support_word(CapabilitySupport s) {
  switch (s) {
    case CapabilitySupport::supported:
      return "supported";
    case CapabilitySupport::unsupported:
      return "unsupported";
    case CapabilitySupport::unknown:
      return "unknown";
  }
  // Reached only if s holds a value outside the enumerators; such a value reads as unknown.
  return "unknown";
}

}  // namespace

std::expected<std::pair<client::ObservationMode, std::string>, IlvoToolError> resolve_observation_mode(
    IlvoObservationMode requested, const ImageSettings& settings, TaskMode task_intent) {
  using M = client::ObservationMode;
  // Unknown counts as no images, the same as unsupported; the two differ only in the wording of
  // the message.
  const bool images = settings.image_tool_results == CapabilitySupport::supported;
  const std::string word(support_word(settings.image_tool_results));
  switch (requested) {
    case IlvoObservationMode::hybrid:
    case IlvoObservationMode::visual: {
      const std::string name = requested == IlvoObservationMode::hybrid ? "hybrid" : "visual";
      // An explicit hybrid or visual request is refused rather than downgraded, while auto falls
      // back to semantic below.
      if (!images)
        return std::unexpected(
            IlvoToolError::text(IlvoToolError::Kind::unsupported_modality,
                                name + " was requested but image tool results are " + word + " for this adapter"));
      return std::pair{requested == IlvoObservationMode::hybrid ? M::hybrid : M::visual,
                       name + " explicitly requested; image_tool_results=supported"};
    }
    case IlvoObservationMode::semantic:
      return std::pair{M::semantic, "semantic explicitly requested; image_tool_results=" + word};
    case IlvoObservationMode::auto_:
      break;
  }
  if (!images) return std::pair{M::semantic, "auto selected semantic because image_tool_results=" + word};
  // Auto never picks the purely visual mode: hybrid is its highest step.
  if (task_intent == TaskMode::visual)
    return std::pair{M::hybrid,
                     std::string("auto selected hybrid because the request requires visual or spatial evidence and "
                                 "image_tool_results=supported")};
  return std::pair{M::semantic, std::string("auto began with semantic; image_tool_results=supported")};
}

std::expected<FinalObservation, IlvoToolError> finalize_auto_observation(
    const client::IlvoClient& client, client::RpcResponse<client::ObservationOperationData> reply,
    IlvoObservationMode requested, const ImageSettings& settings, TaskMode task_intent, std::string reason,
    std::optional<double> timeout, std::optional<double> wait, const Environment& environment) {
  // A second observation is considered only for auto, with image support, after a semantic reply.
  // Anything else passes through with the caller's reason, so a hybrid reply is not observed
  // twice.
  if (requested != IlvoObservationMode::auto_ || settings.image_tool_results != CapabilitySupport::supported ||
      reply.data.observation.mode != client::ObservationMode::semantic)
    return FinalObservation{std::move(reply), std::move(reason)};
  if (task_intent != TaskMode::visual)
    return FinalObservation{
        std::move(reply),
        "auto kept semantic; change to a visual task only when the requested information requires pixels"};
  // The session comes from the first reply, so the second observation addresses that same session.
  // Timeout and wait are passed on whole, not reduced by the time already spent.
  client::CurrentPageObserveRequest request{.session_id = reply.data.page.session_id,
                                            .project_id = environment.get("ILVO_PROJECT_ID"),
                                            .mode = client::ObservationMode::hybrid,
                                            .timeout = timeout,
                                            .wait = wait};
  auto again = client.observe_current_page(request);
  // If the second call fails, the semantic reply is dropped and the caller gets only the error.
  if (!again) return std::unexpected(IlvoToolError::rpc(std::move(again.error())));
  return FinalObservation{std::move(*again),
                          "auto escalated from semantic to hybrid because the user request requires visual or spatial "
                          "evidence"};
}

}  // namespace ilvo::host
