#include "sandbox/http/request_reader.h"

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdint>

#include "platform/text/ascii.h"
#include "sandbox/http/http_answer.h"

namespace vexa::sandbox {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// Does a Content-Length line hold digits only, too many for any length we take?
bool longLengthIn(std::string_view head) {
  const std::string lower = text::lowerAscii(head);
  for (std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos;
       at = lower.find("\r\ncontent-length:", at + 1)) {
    std::string_view value = std::string_view(lower).substr(at + 17);
    value = value.substr(0, value.find("\r\n"));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!value.empty() && value.size() > 9 &&
        std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return true;
    }
  }
  return false;
}

// The answer to a request the parser refused. A few refusals get a status of their own; the parser cannot
// tell an overlong length from a malformed one, nor an unknown protocol version from a broken line.
ReadFailure failureOf(const beast::error_code& error, std::string_view head) {
  if (error == http::error::header_limit) return {431, "request header larger than 64 KiB"};
  if (error == http::error::body_limit) return {413, "request body larger than 16 MiB"};
  if (error == http::error::bad_content_length && longLengthIn(head)) {
    return {413, "request body larger than 16 MiB"};
  }
  if (error == http::error::bad_version) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t space = line.rfind(' ');
    if (space != std::string_view::npos && line.substr(space + 1).starts_with("HTTP/")) {
      return {505, "unsupported protocol version"};
    }
  }
  return {400, "malformed request: " + error.message()};
}

}  // namespace

std::variant<ParsedRequest, ReadFailure> RequestReader::next(const std::function<bool()>& mayContinue,
                                                             const std::function<bool()>& begins) {
  channel_.startWaiting();
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);
  parser.eager(false);  // stop after the header: the 100-continue and length checks come first
  std::string head;     // the header's raw bytes, for the checks the parser leaves to us

  // Empty lines before a request line are tolerated.
  for (;;) {
    const std::size_t start = buffer_.find_first_not_of("\r\n");
    buffer_.erase(0, start == std::string::npos ? buffer_.size() : start);
    if (!buffer_.empty()) break;
    if (!fill()) return ReadFailure{};
  }
  if (!begins()) return ReadFailure{};
  while (!parser.is_header_done()) {
    beast::error_code error;
    const std::size_t used = parser.put(asio::buffer(buffer_), error);
    head.append(buffer_, 0, used);
    buffer_.erase(0, used);
    if (error == http::error::need_more) {
      if (!fill()) {
        if (channel_.timedOut()) return ReadFailure{};
        return ReadFailure{400, "connection ended inside the request header"};
      }
      continue;
    }
    if (error) return failureOf(error, head + buffer_);
  }
  // Folded continuation lines are refused, as RFC 9112 allows; the parser would join them.
  if (head.find("\r\n ") != std::string::npos || head.find("\r\n\t") != std::string::npos) {
    return ReadFailure{400, "folded header line"};
  }

  ParsedRequest parsed;
  const http::request<http::string_body>& message = parser.get();
  for (const auto& field : message) {
    const std::string name = text::lowerAscii(std::string_view(field.name_string()));
    const std::string_view value(field.value());
    auto [slot, inserted] = parsed.request.headers.try_emplace(name, value);
    if (!inserted && name != "content-length") slot->second += ", " + std::string(value);
  }
  if (message.find(http::field::transfer_encoding) != message.end()) {
    return ReadFailure{411, "a request body needs a Content-Length, not a Transfer-Encoding"};
  }
  parsed.request.method = std::string_view(message.method_string());
  parsed.request.target = std::string_view(message.target());
  parsed.keepAlive = message.keep_alive();

  const std::uint64_t length = parser.content_length().value_or(0);
  if (length > buffer_.size()) {
    if (const auto expect = parsed.request.headers.find("expect");
        expect != parsed.request.headers.end() && text::lowerAscii(expect->second) == "100-continue" &&
        mayContinue()) {
      if (!channel_.writeAll(interimAnswer())) return ReadFailure{};
    }
  }
  parser.eager(true);
  while (!parser.is_done()) {
    beast::error_code error;
    const std::size_t used = parser.put(asio::buffer(buffer_), error);
    buffer_.erase(0, used);
    if (error == http::error::need_more || (!error && used == 0)) {
      if (!fill()) return ReadFailure{};  // cut off inside the body: nobody is left to answer
      continue;
    }
    if (error) return failureOf(error, head);
  }
  parsed.request.body = parser.release().body();
  return parsed;
}

bool RequestReader::fill() {
  char chunk[16 * 1024];
  const std::size_t got = channel_.read(chunk, sizeof chunk);
  if (got == 0) return false;
  buffer_.append(chunk, got);
  return true;
}

}  // namespace vexa::sandbox
