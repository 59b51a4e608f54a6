// A small HTTPS server: one listening socket, one thread per connection,
// keep-alive, and every thread joined when the server stops.
//
// Our dependencies hold no HTTP server library, and the development server
// needs only HTTP/1.1 with Content-Length bodies over TLS, so this is
// written on OpenSSL directly.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "tools/devserver/http.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/task_group.h"
#include "util/thread_annotations.h"

namespace kelm::devserver {

// The server's certificate chain and key.
class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> Load(const std::string& cert_file,
                                                  const std::string& key_file);
  ~TlsContext();
  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

class HttpsServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Listens on address:port and serves every request with handler, on the
  // connection's own thread (a handler may wait, as long as it ends when
  // its owner stops it).
  static Result<std::unique_ptr<HttpsServer>> Start(const std::string& address, uint16_t port,
                                                    std::shared_ptr<TlsContext> tls,
                                                    Handler handler);
  // Stops accepting, ends every connection and joins every thread. Stop
  // the handlers' waits first.
  void Stop();
  ~HttpsServer();

 private:
  HttpsServer(int listen_fd, int wake_fd, std::shared_ptr<TlsContext> tls, Handler handler);
  void AcceptLoop();
  void Serve(int fd);

  const int listen_fd_;
  const int wake_fd_;  // an eventfd that wakes the accept loop to stop
  std::shared_ptr<TlsContext> tls_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  util::Mutex mu_;
  std::set<int> open_fds_ KELM_GUARDED_BY(mu_);  // connections still served
  util::TaskGroup connections_;
  std::thread accept_thread_;
};

}  // namespace kelm::devserver
