#pragma once

// HTTP/1.1 requests off one connection through Beast's request parser, pipelined bytes kept for the next
// request, with the checks the parser leaves to us (folded lines, Transfer-Encoding, over-long lengths) and
// the statuses that refuse what does not pass.

#include <functional>
#include <string>
#include <variant>

#include "sandbox/http/byte_source.h"
#include "sandbox/http/handler.h"

namespace vexa::sandbox {

// Why no request could be read: 0 when the peer closed or the stream broke (nothing to answer), otherwise the
// status to answer with before closing.
struct ReadFailure {
  int status = 0;
  std::string reason;
};

struct ParsedRequest {
  ReceivedRequest request;
  bool keepAlive = true;
};

class RequestReader {
 public:
  explicit RequestReader(ByteSource& source) : channel_(source) {}

  // A client that sends "Expect: 100-continue" waits for the interim answer before its body; mayContinue says
  // whether to give it. begins says, once the request's first bytes are in, whether it may still be served.
  std::variant<ParsedRequest, ReadFailure> next(const std::function<bool()>& mayContinue,
                                                const std::function<bool()>& begins);

 private:
  bool fill();

  ByteSource& channel_;
  std::string buffer_;
};

}  // namespace vexa::sandbox
