#pragma once

// The answers the sandbox sends, serialized by Beast.

#include <string>
#include <string_view>

namespace vexa::sandbox {

// A status line with Beast's reason phrase, the JSON content type, the body's length and, when close is set,
// "Connection: close"; then the body.
std::string httpAnswer(int status, std::string_view body, bool close);

// "100 Continue", for a client that waits before sending its body.
std::string interimAnswer();

}  // namespace vexa::sandbox
