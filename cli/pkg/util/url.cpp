/*
 * Splits a URL into what a connection and a request need, in two stages. The library checks the
 * syntax first, then the parts are copied out and tested for whether a request can be sent. A
 * syntax error yields an offset and no URL, while a well-formed but unusable URL is still returned
 * with its reason, so callers must look at both.
 */
#include "cli/pkg/util/url.h"

#include <uriparser/Uri.h>

#include <charconv>
#include <memory>
#include <utility>

#include "platform/text/ascii.h"

namespace vexa::util {
namespace {

std::string_view rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

struct UriFree {
  void operator()(UriUriA* uri) const { uriFreeUriMembersA(uri); }
};

// What a request needs beyond the syntax; the first reason it cannot be sent, in the order the client has
// always checked them.
void fillTarget(Url& url, const UriUriA& uri) {
  url.scheme = std::string(rangeText(uri.scheme));
  const std::string scheme = text::lowerAscii(url.scheme);
  if (scheme != "http" && scheme != "https") {
    url.schemeUnsupported = true;
    url.unusable = "unsupported protocol scheme \"" + scheme + "\"";
    return;
  }
  url.tls = scheme == "https";
  url.host = std::string(rangeText(uri.hostText));
  url.hostIsAddress = uri.hostData.ip4 != nullptr || uri.hostData.ip6 != nullptr;
  if (uri.hostData.ipFuture.first != nullptr) {
    url.unusable = "unsupported host address";
    return;
  }
  if (url.host.empty()) {
    url.unusable = "no host in request URL";
    return;
  }
  const std::string defaultPort = url.tls ? "443" : "80";
  url.port = std::string(rangeText(uri.portText));
  // The library gives an IPv6 host without brackets, so they are put back for the header: "[::1]"
  // with port 8443 becomes "[::1]:8443".
  url.hostHeader = uri.hostData.ip6 != nullptr ? "[" + url.host + "]" : url.host;
  if (url.port.empty()) {
    url.port = defaultPort;
  } else {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(url.port.data(), url.port.data() + url.port.size(), number);
    // A number too large for the type sets the error, while 65536 parses and is caught by the
    // range test.
    if (error != std::errc() || end != url.port.data() + url.port.size() || number > 65535) {
      url.unusable = "invalid port \"" + url.port + "\"";
      return;
    }
    if (url.port != defaultPort) url.hostHeader += ":" + url.port;
  }
  // Path and query exactly as written: after the authority, up to a fragment.
  const std::string& text = url.text;
  const std::size_t authority = text.find("//");
  const std::size_t start = text.find_first_of("/?#", authority == std::string::npos ? 0 : authority + 2);
  std::string path = start == std::string::npos ? std::string() : text.substr(start);
  if (const std::size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  url.path = std::move(path);
}

}  // namespace

UrlParse parseUrl(std::string text) {
  UrlParse result;
  Url url;
  url.text = std::move(text);
  const std::string& parsed = url.text;  // the parse's ranges point into this text
  UriUriA uri;
  const char* errorAt = nullptr;
  if (uriParseSingleUriExA(&uri, parsed.data(), parsed.data() + parsed.size(), &errorAt) != URI_SUCCESS) {
    result.errorOffset = errorAt == nullptr || errorAt > parsed.data() + parsed.size()
                             ? parsed.size()
                             : static_cast<std::size_t>(errorAt - parsed.data());
    return result;
  }
  const std::unique_ptr<UriUriA, UriFree> owned(&uri);
  const std::string_view userInfo = rangeText(uri.userInfo);
  if (!userInfo.empty()) {
    url.userInfoStart = static_cast<std::size_t>(userInfo.data() - parsed.data());
    url.userInfoSize = userInfo.size();
  }
  fillTarget(url, uri);
  result.url = std::move(url);
  return result;
}

}  // namespace vexa::util
