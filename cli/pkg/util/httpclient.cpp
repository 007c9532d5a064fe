#include "cli/pkg/util/httpclient.h"

#include <dlfcn.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

#include "platform/crypto/libcrypto.h"
#include "platform/curl/curl_api.h"

namespace vexa::util {
namespace {

// The libssl functions that put the TLS material in place, taken from the libssl that libcurl loaded. The
// material's objects belong to the same libcrypto (there is one in the process), so they are used as they
// are.
struct SslFunctions {
  decltype(&::SSL_CTX_set_cert_store) setCertStore;
  decltype(&::SSL_CTX_use_certificate) useCertificate;
  decltype(&::SSL_CTX_use_PrivateKey) usePrivateKey;
  decltype(&::SSL_CTX_ctrl) control;

  static const SslFunctions* find(void* library) {
    static const SslFunctions functions{
        reinterpret_cast<decltype(&::SSL_CTX_set_cert_store)>(dlsym(library, "SSL_CTX_set_cert_store")),
        reinterpret_cast<decltype(&::SSL_CTX_use_certificate)>(dlsym(library, "SSL_CTX_use_certificate")),
        reinterpret_cast<decltype(&::SSL_CTX_use_PrivateKey)>(dlsym(library, "SSL_CTX_use_PrivateKey")),
        reinterpret_cast<decltype(&::SSL_CTX_ctrl)>(dlsym(library, "SSL_CTX_ctrl")),
    };
    const bool complete =
        functions.setCertStore && functions.useCertificate && functions.usePrivateKey && functions.control;
    return complete ? &functions : nullptr;
  }
};

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(const curl::Api& api, CURL* handle, tls::CertPool certPool, tls::Certificate cert)
      : api_(api), handle_(handle), certPool_(std::move(certPool)), cert_(std::move(cert)) {}
  ~CurlHttpClient() override { api_.easy_cleanup(handle_); }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  HttpResult send(std::string_view method, const std::string& url, const std::vector<std::string>& headers,
                  std::optional<std::string_view> body) override;

  // Replaces whatever trust store the TLS library set up with one that holds exactly the pool, and sets the
  // client certificate with its chain and key.
  static CURLcode installMaterial(CURL*, void* sslContext, void* self);

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);

 private:
  const curl::Api& api_;
  CURL* handle_;
  tls::CertPool certPool_;
  tls::Certificate cert_;
  HttpResponse* receiving_ = nullptr;
  bool statusSeen_ = false;
};

CURLcode CurlHttpClient::installMaterial(CURL*, void* sslContext, void* self) {
  const auto& client = *static_cast<CurlHttpClient*>(self);
  std::string unavailable;
  const crypto::LibCrypto* crypto = crypto::load(unavailable);
  const SslFunctions* ssl = SslFunctions::find(client.api_.library);
  if (crypto == nullptr || ssl == nullptr) return CURLE_SSL_CERTPROBLEM;
  auto* context = static_cast<SSL_CTX*>(sslContext);

  X509_STORE* store = crypto->X509_STORE_new();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  for (const auto& certificate : client.certPool_.parsed)
    crypto->X509_STORE_add_cert(store, certificate.get());
  ssl->setCertStore(context, store);  // the context takes the store over and frees the old one

  const tls::Certificate& cert = client.cert_;
  if (cert.key && !cert.chain.empty()) {
    if (ssl->useCertificate(context, cert.chain.front().get()) != 1 ||
        ssl->usePrivateKey(context, cert.key.get()) != 1) {
      return CURLE_SSL_CERTPROBLEM;
    }
    for (std::size_t i = 1; i < cert.chain.size(); ++i) {
      // Adds the certificate with a reference of its own.
      ssl->control(context, SSL_CTRL_CHAIN_CERT, 1, cert.chain[i].get());
    }
  }
  return CURLE_OK;
}

std::size_t CurlHttpClient::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& client = *static_cast<CurlHttpClient*>(self);
  client.receiving_->body.append(data, size * count);
  return size * count;
}

std::size_t CurlHttpClient::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& client = *static_cast<CurlHttpClient*>(self);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HttpResponse& response = *client.receiving_;
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer) starts the response over.
    client.statusSeen_ = true;
    response.statusLine = std::string(line);
    response.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

HttpResult CurlHttpClient::send(std::string_view method, const std::string& url,
                                const std::vector<std::string>& headers,
                                std::optional<std::string_view> body) {
  HttpResponse response;
  receiving_ = &response;
  statusSeen_ = false;

  curl_slist* headerList = nullptr;
  for (const std::string& header : headers) headerList = api_.slist_append(headerList, header.c_str());
  headerList = api_.slist_append(headerList, "Expect:");  // send the body at once, without a handshake

  char errorText[CURL_ERROR_SIZE] = {};
  api_.easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorText);
  api_.easy_setopt(handle_, CURLOPT_URL, url.c_str());
  api_.easy_setopt(handle_, CURLOPT_HTTPHEADER, headerList);
  if (body) {
    api_.easy_setopt(handle_, CURLOPT_POST, 1L);
    api_.easy_setopt(handle_, CURLOPT_POSTFIELDS, body->data());
    api_.easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    api_.easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
  }
  const std::string methodText(method);
  api_.easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, methodText.c_str());

  const CURLcode code = api_.easy_perform(handle_);
  long status = 0;
  api_.easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  api_.easy_setopt(handle_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  api_.easy_setopt(handle_, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  api_.slist_free_all(headerList);
  receiving_ = nullptr;

  const std::string reason = errorText[0] != '\0' ? std::string(errorText) : api_.easy_strerror(code);
  if (!statusSeen_ || status == 0) return {std::nullopt, reason};
  response.status = static_cast<int>(status);
  if (code != CURLE_OK) response.bodyError = reason;
  return {std::move(response), {}};
}

// A client that cannot be made answers every request with the reason.
class BrokenHttpClient final : public HttpClient {
 public:
  explicit BrokenHttpClient(std::string reason) : reason_(std::move(reason)) {}
  HttpResult send(std::string_view, const std::string&, const std::vector<std::string>&,
                  std::optional<std::string_view>) override {
    return {std::nullopt, reason_};
  }

 private:
  std::string reason_;
};

}  // namespace

std::unique_ptr<HttpClient> GetHttpClient(const tls::CertPool& certPool, const tls::Certificate& cert,
                                          log::Logger& logger,
                                          std::optional<std::chrono::milliseconds> timeLimit) {
  logger.debug("setting up httpclient with TLS");
  std::string error;
  const curl::Api* api = curl::load(error);
  if (api == nullptr) return std::make_unique<BrokenHttpClient>(error);
  CURL* handle = api->easy_init();
  if (handle == nullptr) return std::make_unique<BrokenHttpClient>("cannot create an HTTP client");

  // The material's objects must belong to the OpenSSL that libcurl uses: one libcrypto in the process.
  std::string unavailable;
  if (crypto::load(unavailable) == nullptr) {
    api->easy_cleanup(handle);
    return std::make_unique<BrokenHttpClient>(unavailable);
  }
  auto client = std::make_unique<CurlHttpClient>(*api, handle, certPool, cert);
  const auto set = [&](CURLoption option, auto value) { api->easy_setopt(handle, option, value); };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_TIMEOUT, 0L);
  if (timeLimit && timeLimit->count() > 0) {
    // libcurl counts in a long; a longer limit than it can hold is as good as none.
    const auto limit = std::min<std::chrono::milliseconds::rep>(timeLimit->count(), LONG_MAX);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit));
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));  // as good as none: the default would be 300 s
  set(CURLOPT_WRITEFUNCTION, &CurlHttpClient::onBody);
  set(CURLOPT_WRITEDATA, client.get());
  set(CURLOPT_HEADERFUNCTION, &CurlHttpClient::onHeader);
  set(CURLOPT_HEADERDATA, client.get());

  // Trust exactly the pool: no bundle, no directory, and a store of our own put in place at each handshake.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_1));
  set(CURLOPT_SSL_CTX_DATA, client.get());
  // Without this hook the material cannot be put in place, and nothing must go out unverified.
  if (api->easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &CurlHttpClient::installMaterial) != CURLE_OK) {
    return std::make_unique<BrokenHttpClient>("libcurl was built without OpenSSL");
  }
  return client;
}

}  // namespace vexa::util
