#pragma once

// Text from outside made safe for the sandbox's log, which one line per event and a terminal may show:
// control characters (C0, DEL and the C1 ones, which act on terminals as ESC sequences do) and bytes that
// are not UTF-8 (a lone 0x9b is CSI to some terminals) become visible escapes ("\x1b", "\u009b", "\x9b"), so
// that no text can forge a line or drive a terminal. Printable UTF-8 stays as it is.

#include <string>
#include <string_view>

namespace vexa::sandbox {

// A text in double quotes, with quotes and backslashes escaped too: a field of the access log.
std::string quotedForLog(std::string_view text);

// A whole line (the engine's): escaped as above, quotes and backslashes kept.
std::string escapedForLog(std::string_view line);

}  // namespace vexa::sandbox
