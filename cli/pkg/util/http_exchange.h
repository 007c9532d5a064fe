#pragma once

// One HTTP/1.1 exchange over a byte stream: the request's bytes, and the answer read back within the body
// limit and the call's deadline.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/pkg/util/byte_stream.h"
#include "cli/pkg/util/url.h"

namespace vexa::util {

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // e.g. "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the body broke after a complete header: "unexpected EOF" when it was merely cut short, otherwise
  // the reason the body could not be read.
  std::optional<std::string> bodyError;
};

// What one exchange came to. Without a response, error is the transport's reason. A response (a complete
// status line and header arrived) normally comes with an empty error; an error beside it means the transport
// gave up on the answer as a whole (its body passed the limit, or the time limit came during the body), and
// the body is not kept.
struct HttpResult {
  std::optional<HttpResponse> response;
  std::string error;
};

namespace detail {

// No real apiserver answer comes near it; a peer that sends more only wants the client's memory.
constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;
inline constexpr std::string_view kBodyTooLarge = "answer body larger than 64 MiB";

// The request as it goes on the wire; a body is sent with its length.
std::string requestBytes(std::string_view method, const Url& url, const std::vector<std::string>& headers,
                         std::optional<std::string_view> body);

// Reads one answer (after any interim ones) from the stream; timeoutReason is the error when the stream
// times out before the header is complete.
HttpResult readAnswer(Stream& stream, const std::string& timeoutReason);

}  // namespace detail
}  // namespace vexa::util
