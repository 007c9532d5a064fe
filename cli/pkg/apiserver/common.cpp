#include "cli/pkg/apiserver/common.h"

#include <algorithm>
#include <cctype>

#include "platform/codec/json.h"
#include "platform/text/ascii.h"
#include "platform/text/quote.h"

namespace vexa::apiserver {
namespace {

// Why the text is no URI reference, as precisely as the position of the first bad character allows; when the
// text holds a password, that character and its offset could be part of it, so neither is named.
std::string parseReason(const std::string& url, std::size_t errorOffset, bool holdsPassword) {
  const std::size_t colon = url.find(':');
  const std::size_t slash = url.find('/');
  if (colon != std::string::npos && colon < slash && colon > 0 &&
      !std::isalpha(static_cast<unsigned char>(url.front()))) {
    return "first path segment in URL cannot contain colon";
  }
  if (errorOffset >= url.size()) return "unexpected end of URL";
  if (holdsPassword) return "invalid character in URL";
  return "invalid character " + text::quoteWord(url.substr(errorOffset, 1)) + " at offset " +
         std::to_string(errorOffset);
}

// For a text that is no URL the user part cannot be found by parsing: whatever stands between "://" and the
// last "@" of the authority is taken as user part, and its password hidden.
std::string maskUnparsed(const std::string& url) {
  const std::size_t start = url.find("://");
  if (start == std::string::npos) return url;
  const std::size_t end = std::min(url.find_first_of("/?#", start + 3), url.size());
  const std::size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start + 3) return url;
  const std::size_t colon = url.find(':', start + 3);
  if (colon >= at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace

RequestUrl checkUrl(const std::string& url) {
  RequestUrl result;
  result.shown = url;
  util::UrlParse parsed = util::parseUrl(url);
  if (!parsed.url) {
    result.shown = maskUnparsed(url);
    result.parseError =
        "parse " + result.shown + ": " + parseReason(url, parsed.errorOffset, result.shown != url);
    return result;
  }
  result.url = std::move(*parsed.url);
  const std::string_view userInfo =
      std::string_view(url).substr(result.url.userInfoStart, result.url.userInfoSize);
  if (const auto colon = userInfo.find(':'); colon != std::string_view::npos) {
    const std::size_t start = result.url.userInfoStart + colon + 1;
    result.shown = url.substr(0, start) + "***" + url.substr(start + userInfo.size() - colon - 1);
  }
  if (result.url.schemeUnsupported) {
    result.schemeError = "unsupported protocol scheme " + text::quoteWord(result.url.scheme);
  }
  return result;
}

std::string transportError(std::string_view action, const RequestUrl& url, std::string_view reason) {
  std::string word = text::lowerAscii(action);
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word + " " + url.shown + ": " + std::string(reason);
}

std::optional<std::string> StatusCheck(const util::HttpResponse& resp, log::Logger& logger) {
  logger.debug("http status code is " + std::to_string(resp.status));
  if (resp.status == 401) return "Authentication Failed: " + std::to_string(resp.status) + "\n";
  if (resp.status == 200) return std::nullopt;
  return "Invalid Status Code: " + std::to_string(resp.status) + "\n";
}

CallResult callAPIServer(util::HttpClient& httpclient, std::string_view action, const std::string& url,
                         const std::string& jsonValue, log::Logger& logger) {
  CallResult result;
  const RequestUrl checked = checkUrl(url);
  if (checked.parseError) {
    result.error = checked.parseError;
    return result;
  }
  const auto noResponse = [&](std::string_view reason) {
    result.response.Status.Code = "null";
    result.response.Status.Msg.clear();
    result.error = transportError(action, checked, reason);
    return result;
  };
  if (checked.schemeError) return noResponse(*checked.schemeError);

  util::HttpResult sent = httpclient.send(action, checked.url, {"Content-Type: application/json"}, jsonValue);
  if (!sent.response) return noResponse(sent.error);
  // A response the transport gave up on (its body passed the limit): an error, but not the "null" marker.
  if (!sent.error.empty()) {
    result.error = transportError(action, checked, sent.error);
    return result;
  }

  if (auto rejected = StatusCheck(*sent.response, logger)) {
    result.error = std::move(rejected);
    return result;
  }
  result.error = decodeBody(*sent.response, result.response);
  return result;
}

}  // namespace vexa::apiserver
