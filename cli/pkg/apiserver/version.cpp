/*
 * Asks the apiserver for its version with one GET and turns whatever happens into a VersionResult.
 * The URL check, the exchange, the status check and the decoding run in that order, and the first
 * one to fail fills error and ends the call, so each step can rely on those before it.
 */
#include "cli/pkg/apiserver/version.h"

#include "platform/codec/json.h"

namespace vexa::apiserver {
namespace {

// The whole response as one debug line: status line and headers (the body is not part of it).
std::string describeResponse(const util::HttpResponse& response) {
  std::string text = "response: " + response.statusLine;
  for (const auto& [name, value] : response.headers) text += "; " + name + ": " + value;
  return text;
}

}  // namespace

VersionResult ShowVersion(util::HttpClient& httpclient, const std::string& apiServerURL,
                          log::Logger& logger) {
  VersionResult result;
  logger.debug("ShowVersion called ");
  const std::string url = apiServerURL + "/version";
  const RequestUrl checked = checkUrl(url);
  // Logged before either URL error is looked at, so a refused URL still shows up in the debug
  // output.
  logger.debug(checked.shown);

  if (checked.parseError) {
    result.error = checked.parseError;
    return result;
  }
  if (checked.schemeError) {
    result.error = transportError("GET", checked, *checked.schemeError);
    return result;
  }
  util::HttpResult sent =
      httpclient.send("GET", checked.url, {"Content-Type: application/json"}, std::nullopt);
  if (sent.response) logger.debug(describeResponse(*sent.response));
  // A response that comes with an error text counts as failed too; past this test the response is
  // known to exist.
  if (!sent.response || !sent.error.empty()) {
    result.error = transportError("GET", checked, sent.error);
    return result;
  }
  const util::HttpResponse& response = *sent.response;
  if (auto rejected = StatusCheck(response, logger)) {
    result.error = std::move(rejected);
    return result;
  }
  // Decodes straight into the result, so callers have to test error before they read response.
  result.error = decodeBody(response, result.response);
  if (result.error) {
    result.undecodable = true;
    logger.info("response body of " + std::to_string(response.body.size()) + " bytes\n");
    logger.info(*result.error);
  }
  return result;
}

}  // namespace vexa::apiserver
