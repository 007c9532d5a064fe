#include "cli/pkg/util/httpclient.h"

#include <dlfcn.h>

#include <climits>

#include "platform/curl/curl_api.h"

namespace vexa::util {
namespace {

// The OpenSSL functions the client needs to put its own trust store in place, taken from the OpenSSL that
// libcurl loaded: objects of that copy must only meet functions of that copy.
struct StoreFunctions {
  void* (*bioNewMemBuf)(const void*, int);
  void* (*pemReadBioX509)(void*, void*, void*, void*);
  int (*bioFree)(void*);
  void* (*storeNew)();
  int (*storeAddCert)(void*, void*);
  void (*x509Free)(void*);
  void (*setCertStore)(void*, void*);

  static const StoreFunctions* find(void* library) {
    static const StoreFunctions functions = [library] {
      StoreFunctions f{};
      f.bioNewMemBuf = reinterpret_cast<decltype(f.bioNewMemBuf)>(dlsym(library, "BIO_new_mem_buf"));
      f.pemReadBioX509 = reinterpret_cast<decltype(f.pemReadBioX509)>(dlsym(library, "PEM_read_bio_X509"));
      f.bioFree = reinterpret_cast<decltype(f.bioFree)>(dlsym(library, "BIO_free"));
      f.storeNew = reinterpret_cast<decltype(f.storeNew)>(dlsym(library, "X509_STORE_new"));
      f.storeAddCert = reinterpret_cast<decltype(f.storeAddCert)>(dlsym(library, "X509_STORE_add_cert"));
      f.x509Free = reinterpret_cast<decltype(f.x509Free)>(dlsym(library, "X509_free"));
      f.setCertStore = reinterpret_cast<decltype(f.setCertStore)>(dlsym(library, "SSL_CTX_set_cert_store"));
      return f;
    }();
    const bool complete = functions.bioNewMemBuf && functions.pemReadBioX509 && functions.bioFree &&
                          functions.storeNew && functions.storeAddCert && functions.x509Free &&
                          functions.setCertStore;
    return complete ? &functions : nullptr;
  }
};

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(const curl::Api& api, CURL* handle, std::string poolPem)
      : api_(api), handle_(handle), poolPem_(std::move(poolPem)) {}
  ~CurlHttpClient() override { api_.easy_cleanup(handle_); }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  HttpResult send(std::string_view method, const std::string& url, const std::vector<std::string>& headers,
                  std::optional<std::string_view> body) override;

  // Replaces whatever trust store the TLS library set up with one that holds exactly the pool.
  static CURLcode installTrustStore(CURL*, void* sslContext, void* self);

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);

 private:
  const curl::Api& api_;
  CURL* handle_;
  std::string poolPem_;
  HttpResponse* receiving_ = nullptr;
  bool statusSeen_ = false;
};

CURLcode CurlHttpClient::installTrustStore(CURL*, void* sslContext, void* self) {
  const auto& client = *static_cast<CurlHttpClient*>(self);
  const StoreFunctions* f = StoreFunctions::find(client.api_.library);
  if (f == nullptr) return CURLE_SSL_CERTPROBLEM;
  void* store = f->storeNew();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  if (!client.poolPem_.empty()) {
    void* bio = f->bioNewMemBuf(client.poolPem_.data(), static_cast<int>(client.poolPem_.size()));
    while (void* certificate = bio != nullptr ? f->pemReadBioX509(bio, nullptr, nullptr, nullptr) : nullptr) {
      f->storeAddCert(store, certificate);
      f->x509Free(certificate);
    }
    if (bio != nullptr) f->bioFree(bio);
  }
  f->setCertStore(sslContext, store);  // the context takes the store over and frees the old one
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
                                          log::Logger& logger) {
  logger.debug("setting up httpclient with TLS");
  std::string error;
  const curl::Api* api = curl::load(error);
  if (api == nullptr) return std::make_unique<BrokenHttpClient>(error);
  CURL* handle = api->easy_init();
  if (handle == nullptr) return std::make_unique<BrokenHttpClient>("cannot create an HTTP client");

  auto client = std::make_unique<CurlHttpClient>(*api, handle, certPool.pem());
  const auto set = [&](CURLoption option, auto value) { api->easy_setopt(handle, option, value); };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_TIMEOUT, 0L);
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
  set(CURLOPT_SSL_CTX_FUNCTION, &CurlHttpClient::installTrustStore);
  set(CURLOPT_SSL_CTX_DATA, client.get());
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_1));

  curl_blob certificate{const_cast<char*>(cert.chainPem.data()), cert.chainPem.size(), CURL_BLOB_COPY};
  curl_blob key{const_cast<char*>(cert.keyPem.data()), cert.keyPem.size(), CURL_BLOB_COPY};
  if (!cert.chainPem.empty()) {
    set(CURLOPT_SSLCERT_BLOB, &certificate);
    set(CURLOPT_SSLCERTTYPE, "PEM");
    set(CURLOPT_SSLKEY_BLOB, &key);
    set(CURLOPT_SSLKEYTYPE, "PEM");
  }
  return client;
}

}  // namespace vexa::util
