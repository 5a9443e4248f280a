/*
 * Serializes three report types to JSON text, compactness being the only difference: the agent
 * status is indented, the other two are not.
 */
#include "ilvo/host/output_records.h"

#include "kit/json/json.h"

namespace ilvo::host {

std::string encode_model_discovery(const ModelDiscoveryReport& report) { return kit::json::to_text(report); }

std::string encode_probe_report(const ProbeModelReport& report) { return kit::json::to_text(report); }

std::string encode_agent_status(const AgentStatusOutput& status) { return kit::json::to_text_indented(status); }

}  // namespace ilvo::host
