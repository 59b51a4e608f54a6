// The process-wide HTTPS client on libcurl.
//
// libcurl is initialised at the first post. Each post uses an easy handle
// of its own (those are not shared between threads); connections, TLS
// sessions and name lookups are shared between posts through one share
// handle under its locks. The client is torn down at program exit, after
// every thread that posts has been stopped by its owner.
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "client/internal/management.h"
#include "util/format.h"

namespace kelm::internal {
namespace {

class HttpClient {
 public:
  static HttpClient& Instance() {
    static HttpClient client;
    return client;
  }

  Result<std::string> Post(const std::string& url, const std::string& body, const ContextPtr& ctx);

 private:
  HttpClient();
  ~HttpClient();

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpClient*>(self)->locks_.at(static_cast<size_t>(data)).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpClient*>(self)->locks_.at(static_cast<size_t>(data)).unlock();
  }

  CURLSH* share_ = nullptr;
  // Not annotated: libcurl alone takes and gives them up, in two callbacks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

struct Transfer {
  CURL* handle = nullptr;
  std::string answer;
  bool too_big = false;
  const ContextPtr* ctx = nullptr;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->answer.capacity() == 0) {
    // The body is read into one buffer of its announced size, so that a
    // large answer is not moved again and again as the text grows.
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && static_cast<size_t>(length) <= kMaxAnswerSize) {
      t->answer.reserve(static_cast<size_t>(length));
    }
  }
  if (t->answer.size() + n > kMaxAnswerSize) {
    t->too_big = true;
    return 0;
  }
  t->answer.append(data, n);
  return n;
}

// Called often while a transfer runs, and about once a second while it
// waits: ends the transfer when the context has ended.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return *t->ctx && (*t->ctx)->Done() ? 1 : 0;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

HttpClient::HttpClient() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::Lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::Unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

HttpClient::~HttpClient() {
  curl_share_cleanup(share_);
  curl_global_cleanup();
}

Result<std::string> HttpClient::Post(const std::string& url, const std::string& body,
                                     const ContextPtr& ctx) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return util::Errorf("Post \"%s\": cannot make a request", url);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  // No "Expect: 100-continue" round trip before larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  Transfer t;
  t.handle = h;
  t.ctx = &ctx;
  char error[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // An answer that announces a larger body is refused before it is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerSize));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, share_);
  // A bound on connection set-up only; the request itself has none.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // The trust store's file and folder as OpenSSL programs take them from
  // the environment; unset, libcurl's defaults are the system's store.
  const std::string ca_file = Env("SSL_CERT_FILE");
  const std::string ca_dir = Env("SSL_CERT_DIR");
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir.c_str());

  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);

  if (rc == CURLE_OK) return std::move(t.answer);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->Done()) {
    return util::Errorf("Post \"%s\": %w", url, ctx->Err());
  }
  if (t.too_big || rc == CURLE_FILESIZE_EXCEEDED) {
    return util::Errorf("Post \"%s\": answer body larger than %d bytes", url, kMaxAnswerSize);
  }
  return util::Errorf("Post \"%s\": %s", url, error[0] != 0 ? error : curl_easy_strerror(rc));
}

}  // namespace

Result<std::string> HttpPost(const std::string& url, const std::string& body,
                             const ContextPtr& ctx) {
  return HttpClient::Instance().Post(url, body, ctx);
}

}  // namespace kelm::internal
