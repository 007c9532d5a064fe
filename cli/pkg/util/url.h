#pragma once

// A request URL parsed once (RFC 3986, by liburiparser): the request exchange checks and shows it, the client
// connects to it. Both read the same value, so they can never disagree about where a request goes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::util {

struct Url {
  std::string text;    // as given
  std::string scheme;  // as written
  bool tls = true;     // https
  std::string host;    // for connecting and verifying: a name or an address without brackets
  bool hostIsAddress = false;
  std::string port;        // digits
  std::string hostHeader;  // as the URL gives it, port included when it is not the scheme's own
  std::string path;        // path and query, at least "/"
  // Where the user part ("user:password") stands in text; size 0 when there is none.
  std::size_t userInfoStart = 0;
  std::size_t userInfoSize = 0;
  // Why no request can go to this URL (a scheme other than http or https, no host, a bad port), if so.
  std::optional<std::string> unusable;
  bool schemeUnsupported = false;
};

// The URL, or the offset of the first character that keeps the text from being one (its size when the text
// ended too early).
struct UrlParse {
  std::optional<Url> url;
  std::size_t errorOffset = 0;
};
UrlParse parseUrl(std::string text);

}  // namespace vexa::util
