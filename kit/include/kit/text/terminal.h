// Text from a peer (a provider, the browser, a model) made safe to write to a
// terminal: every control character (general category Cc: U+0000-U+001F,
// U+007F-U+009F) is written as the escape the quoted form uses (\t \r \n \0,
// else \u{hex}), and bytes that are not UTF-8 as U+FFFD. A terminal acts
// on those characters (ESC and CSI sequences retitle, clear or rewrite the
// screen; a lone CR overwrites the line), so none reaches it raw. Everything
// else, backslashes included, is kept as written.
#pragma once

#include <string>
#include <string_view>

namespace kit::text {

enum class TerminalLines {
  one,   // the text is one line: line feeds and tabs are escaped too
  many,  // line feeds and tabs stay; every other control is escaped
};

std::string terminal_text(std::string_view utf8, TerminalLines lines);

}  // namespace kit::text
