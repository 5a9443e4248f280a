#include "ilvo/host/stream_report.h"

#include "brask/harness/stream/events.h"
#include "brask/harness/stream/provider_turn.h"

namespace ilvo::host {

static_assert(brask::harness::StreamHost<StreamReport>);
static_assert(brask::harness::StreamHost<UnhostedStreamReport>);

void StreamReport::stream_text(std::string_view piece) {
  if (!piece.empty()) {
    text_.append(piece);
    unsent_ = true;
  }
  // Nothing new since the text was last sent (or since the empty text the
  // call began with): sending it again would say nothing. A model that
  // reasons first streams empty text pieces.
  if (!unsent_) return;
  if (!sent_at_) return send_text(now());
  if (text_.size() - sent_size_ < sent_size_ / progress_growth) return;
  const auto at = now();
  if (at - *sent_at_ < pace_.interval) return;
  send_text(at);
}

void StreamReport::flush_text() {
  if (unsent_) send_text(now());
}

void StreamReport::send_text(std::chrono::steady_clock::time_point at) {
  previews_.events().send(AssistantText{text_});
  sent_at_ = at;
  sent_size_ = text_.size();
  unsent_ = false;
}

void StreamReport::stream_usage(const kit::json::Value& report) { brask::harness::merge_usage(usage_, report); }

}  // namespace ilvo::host
