#pragma once

// Text from a peer made safe to show on a terminal: control characters could otherwise move the cursor,
// rewrite or hide lines, or set the window title.

#include <string>
#include <string_view>

namespace vexa::text {

// C0 controls other than tab and line feed, DEL and the C1 controls U+0080-U+009F (as UTF-8) become visible
// escapes: "\x1b", "\x7f", "\u009b". Everything else, invalid UTF-8 included, is kept byte for byte.
std::string escapeControls(std::string_view text);

// For one log line: the same, and line breaks too (a line feed from outside would forge a second line), and
// bytes 0x80-0x9f that stand alone rather than inside a UTF-8 sequence, which some terminals take as C1
// controls ("\x9b").
std::string escapeLineControls(std::string_view text);

}  // namespace vexa::text
