// Which element of a new observation is "the same" as one of an earlier
// observation of the page, since refs are renumbered every time.
#pragma once

#include <string>

#include "ilvo/client/observation.h"

namespace ilvo::host {

// Four lines joined by line feeds: the role; the name's words joined by
// single spaces; the destination; the context (empty lines when absent).
// Refs, states, value, viewport and bounds are not part of it.
std::string element_identity_key(const client::ObservationElement& element);

}  // namespace ilvo::host
