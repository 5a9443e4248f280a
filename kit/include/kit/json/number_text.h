// Number text: the shortest decimal form of a double that reads back to the
// same value, laid out with a fraction or an exponent ("2.0", "1e21", "1e-7").
#pragma once

#include <string>

namespace kit::json {

// Appends `d` (finite) in shortest round-trip form.
void append_double(std::string& out, double d);
std::string format_double(double d);

}  // namespace kit::json
