#include "ilvo/host/stream_report.h"

#include "brask/harness/stream/events.h"
#include "brask/harness/stream/provider_turn.h"

namespace ilvo::host {

static_assert(brask::harness::StreamHost<StreamReport>);
static_assert(brask::harness::StreamHost<UnhostedStreamReport>);

void StreamReport::stream_text(std::string_view piece) {
  text_.append(piece);
  previews_.events().send(AssistantText{text_});
}

void StreamReport::stream_usage(const kit::json::Value& report) { brask::harness::merge_usage(usage_, report); }

}  // namespace ilvo::host
