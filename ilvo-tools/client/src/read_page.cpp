// IlvoClient::read_page: checks the budgets, makes one semantic observation
// of the current page or of a given URL, and renders the reply locally.
#include "ilvo/client/client.h"
#include "ilvo/client/page_read.h"
#include "page_read_budgets.h"

namespace ilvo::client {

// Absent budgets take the defaults first, so the check and the rendering below work on the same
// two numbers. A request with a URL navigates and then observes, one without a URL observes the
// page already open, and both ask for the semantic mode.
Result<RpcResponse<PageReadData>> IlvoClient::read_page(const PageReadRequest& request) const {
  // Checked before anything is sent.
  const std::uint64_t max_chars = request.max_chars.value_or(page_read_default_max_chars);
  const std::uint64_t max_sections = request.max_sections.value_or(page_read_default_max_sections);
  // A refused budget returns here, before either observing call is reached.
  if (auto ok = page_read::check_budgets(max_chars, max_sections); !ok) return std::unexpected(std::move(ok.error()));

  // The lambda is called at once, so the refusal and both kinds of request end in one Result and
  // share the error check below it.
  Result<RpcResponse<ObservationOperationData>> observed = [&]() -> Result<RpcResponse<ObservationOperationData>> {
    if (!request.url) {
      // Neither field can be passed on to observe_current_page below, so giving one without a URL
      // is refused instead of being silently dropped.
      if (request.profile || request.proxy)
        return std::unexpected(ClientError::protocol("profile and proxy require a URL when reading a page"));
      return observe_current_page(CurrentPageObserveRequest{.session_id = request.session_id,
                                                            .project_id = request.project_id,
                                                            .mode = ObservationMode::semantic,
                                                            .timeout = request.timeout,
                                                            .wait = request.wait});
    }
    return navigate_and_observe(NavigateObserveRequest{.url = request.url,
                                                       .navigation = std::nullopt,
                                                       .session_id = request.session_id,
                                                       .project_id = request.project_id,
                                                       .profile = request.profile,
                                                       .proxy = request.proxy,
                                                       .mode = ObservationMode::semantic,
                                                       .timeout = request.timeout,
                                                       .wait = request.wait});
  }();
  // A failed observation is handed on unchanged and nothing is rendered.
  if (!observed) return std::unexpected(std::move(observed.error()));

  RpcResponse<PageReadData> out;
  out.status = std::move(observed->status);
  out.request_id = std::move(observed->request_id);
  // The status and request id are moved out separately above; this moves only the data member,
  // after which observed must not be used again.
  out.data = render_page_read_markdown(std::move(observed->data), request.query, max_chars, max_sections, false);
  return out;
}

}  // namespace ilvo::client
