/*
 * Turns a finite double into the shortest decimal text that reads back as the same value, with a
 * `.` or an `e` to show it is floating point. Digits and exponent are picked out of the
 * std::to_chars output and laid out again by size.
 */
#include "kit/json/number_text.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace kit::json {

void append_double(std::string& out, double d) {
  // std::to_chars gives the shortest digits; lay them out ourselves so that
  // integral values keep ".0" and large or small ones use a bare exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  char digit_buf[32];
  std::size_t nd = 0;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digit_buf[nd++] = c;
  const std::string_view digits(digit_buf, nd);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // std::from_chars takes no leading plus sign, so `+03` must lose it.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // Written before the zero test, so that negative zero gives `-0.0`.
  if (negative) out.push_back('-');
  if (digits == "0") {
    out += "0.0";
    return;
  }
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point after the digits' start
  if (length <= kk && kk <= 16) {
    out += digits;
    // 100 has the digit `1` and kk 3, so two zeros follow.
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits.substr(0, static_cast<std::size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(kk)));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    // 0.00012 has digits `12` and kk -3, so three zeros come first.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 1e16 has kk 17 and 1e-6 has kk -5; both land here.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

std::string format_double(double d) {
  std::string s;
  append_double(s, d);
  return s;
}

}  // namespace kit::json
