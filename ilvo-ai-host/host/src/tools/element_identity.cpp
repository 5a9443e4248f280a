/*
 * Joins role, name, destination and context with newlines into one key; white space runs in the
 * name collapse to one space, and absent fields leave their line empty.
 */
#include "ilvo/host/element_identity.h"

#include "kit/text/unicode.h"

namespace ilvo::host {

std::string element_identity_key(const client::ObservationElement& element) {
  std::string key = element.role;
  key += '\n';
  bool first = true;
  for (std::string_view word : kit::text::split_white_space(element.name)) {
    if (!first) key += ' ';
    key += word;
    first = false;
  }
  key += '\n';
  if (element.destination) key += *element.destination;
  key += '\n';
  if (element.context) key += *element.context;
  return key;
}

}  // namespace ilvo::host
