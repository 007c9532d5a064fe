#pragma once

// The request exchange with the apiserver: one JSON POST (or the version GET), the status mapping and the
// decoding of the answer.

#include <optional>
#include <string>
#include <string_view>

#include "apiserver/pkg/msgs/msgs.h"
#include "cli/pkg/util/httpclient.h"
#include "platform/codec/json.h"
#include "platform/log/logger.h"

namespace vexa::apiserver {

// A response and an error value. Code "null" with an empty Msg marks a call that got no HTTP response at all.
struct CallResult {
  msgs::ClusterResponse response;
  std::optional<std::string> error;
};

CallResult callAPIServer(util::HttpClient& httpclient, std::string_view action, const std::string& url,
                         const std::string& jsonValue, log::Logger& logger);

// Only 200 is success; the error texts end with a line break.
std::optional<std::string> StatusCheck(const util::HttpResponse& resp, log::Logger& logger);

// Decodes one JSON value from the body. A body that broke off after the header decodes as far as it goes;
// when the decoder runs out of it, the error is why it broke ("unexpected EOF" when it was merely cut), even
// when nothing of it arrived.
template <class Record>
std::optional<std::string> decodeBody(const util::HttpResponse& response, Record& record) {
  std::optional<std::string> error = codec::readJson(response.body, record);
  if (response.bodyError && (error == "EOF" || error == "unexpected EOF")) error = response.bodyError;
  return error;
}

// A request URL checked before anything is sent.
struct RequestUrl {
  std::optional<std::string> parseError;   // "parse URL: reason": the request cannot be built
  std::optional<std::string> schemeError;  // a scheme other than http or https: fails like a transport error
  std::string shown;                       // the URL as error and log texts show it, a password as "***"
  util::Url url;                           // the parsed URL the request goes to, without a parseError
};
// Every URL that reaches an error text or a log line goes through here.
RequestUrl checkUrl(const std::string& url);

// "Post URL: reason" / "Get URL: reason".
std::string transportError(std::string_view action, const RequestUrl& url, std::string_view reason);

}  // namespace vexa::apiserver
