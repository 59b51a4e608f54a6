/*
 * Serves HTTPS on an IPv4 address, with one thread accepting connections and one worker per
 * connection. Start binds and listens and makes an eventfd to wake the accept thread; the
 * constructor starts AcceptLoop at once. Each worker does the TLS handshake and then alternates
 * between parsing its buffer, handing whole requests to the handler, and reading more. open_fds_,
 * guarded by mu_, holds the live sockets so that Stop can shut them down.
 */
#include "tools/devserver/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "util/errno_text.h"
#include "util/format.h"
#include "util/log.h"

namespace kelm::devserver {
namespace {

// Connections that stay idle this long are closed.
constexpr int kIdleSeconds = 300;

std::string SslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::Load(const std::string& cert_file,
                                                     const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return util::Errorf("TLS context: %s", SslError());
  std::shared_ptr<TlsContext> out(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return util::Errorf("load certificate %s: %s", cert_file, SslError());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return util::Errorf("load key %s: %s", key_file, SslError());
  }
  return out;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const std::string& address, uint16_t port,
                                                        std::shared_ptr<TlsContext> tls,
                                                        Handler handler) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    return util::Errorf("not an IPv4 address: %s", address);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Errorf("socket: %s", util::ErrnoText(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
    int err = errno;
    close(fd);
    return util::Errorf("listen on %s:%d: %s", address, port, util::ErrnoText(err));
  }
  int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    close(fd);
    return util::Errorf("eventfd: %s", util::ErrnoText(errno));
  }
  return std::unique_ptr<HttpsServer>(
      new HttpsServer(fd, wake, std::move(tls), std::move(handler)));
}

HttpsServer::HttpsServer(int listen_fd, int wake_fd, std::shared_ptr<TlsContext> tls,
                         Handler handler)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), tls_(std::move(tls)), handler_(std::move(handler)) {
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

HttpsServer::~HttpsServer() {
  Stop();
  close(listen_fd_);
  close(wake_fd_);
}

void HttpsServer::Stop() {
  // The exchange lets Stop run only once, so the destructor's call after an explicit Stop returns
  // here without a second join.
  if (stopping_.exchange(true)) return;
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  accept_thread_.join();
  {
    // Wakes every connection thread out of its read; each closes its own
    // socket, so no descriptor here can have been reused.
    util::MutexLock lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  connections_.Wait();
}

void HttpsServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::Errorf("poll: %s", util::ErrnoText(errno));
      return;
    }
    // A wake-up or a stop request ends the loop even if a connection is also pending; that
    // connection is never accepted.
    if (fds[1].revents != 0 || stopping_) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval idle{kIdleSeconds, 0};
    // SO_RCVTIMEO bounds each blocking read to kIdleSeconds, so an idle client's SSL_read fails
    // and its worker ends.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    {
      util::MutexLock lock(mu_);
      // Registering before Go means the worker's own erase can never run before this insert.
      open_fds_.insert(fd);
    }
    Error started = connections_.Go([this, fd] {
      Serve(fd);
      util::MutexLock lock(mu_);
      open_fds_.erase(fd);
      close(fd);
    });
    // If the worker could not be started, this thread undoes the registration and closes the
    // socket itself.
    if (started) {
      log::Warnf("dropping a connection: %v", started);
      util::MutexLock lock(mu_);
      open_fds_.erase(fd);
      close(fd);
    }
  }
}

void HttpsServer::Serve(int fd) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls_->get()), &SSL_free);
  if (!ssl) return;
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) {
    log::Debugf("TLS handshake failed: %s", SslError());
    return;
  }
  auto send = [&](const std::string& bytes) {
    return bytes.empty() || SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) > 0;
  };
  std::string buffer;
  char chunk[16 * 1024];
  while (!stopping_) {
    // The buffer is parsed before each read, so requests pipelined into one read are all answered
    // before the worker waits on the socket again.
    ParseResult parsed = ParseRequest(buffer);
    if (parsed.kind == ParseResult::kBad) {
      // A malformed request gets its error status with Connection: close, and then the connection
      // ends.
      send(FormatResponse({parsed.status, "{\"err\":\"bad request\"}"}, false));
      break;
    }
    if (parsed.kind == ParseResult::kDone) {
      buffer.erase(0, parsed.consumed);
      HttpResponse response = handler_(parsed.request);
      if (response.no_answer) break;
      // Once stopping, the current answer still goes out, but it tells the client that the
      // connection closes.
      bool keep = parsed.request.keep_alive && !stopping_;
      if (!send(FormatResponse(response, keep)) || !keep) break;
      continue;
    }
    int n = SSL_read(ssl.get(), chunk, sizeof chunk);
    // A closed connection, a read error, the idle timeout and Stop's shutdown all end the loop
    // here.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  SSL_shutdown(ssl.get());
}

}  // namespace kelm::devserver
