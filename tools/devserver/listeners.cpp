/*
 * Owns the three listeners as servers that can be present or absent, over one ManagementService
 * that outlives them, so stopping and starting keeps peers, keys and queued updates. Each Start
 * refuses when its pointer is set, and each Stop refuses when it is empty. The two management
 * servers start together and stop together.
 */
#include "tools/devserver/listeners.h"

namespace kelm::devserver {

Listeners::Listeners(std::string address, std::string signal_address,
                     std::shared_ptr<TlsContext> tls, ManagementService& management)
    : address_(std::move(address)),
      signal_address_(std::move(signal_address)),
      tls_(std::move(tls)),
      management_(management) {}

Listeners::~Listeners() { StopAll(); }

Error Listeners::StartManagement() {
  if (registration_) return NewError("the management service runs already");
  management_.SetDown(false);
  auto registration = HttpsServer::Start(
      address_, 7443, tls_, [this](const HttpRequest& r) { return management_.HandleRegister(r); });
  if (!registration) return registration.error();
  auto service = HttpsServer::Start(address_, 443, tls_, [this](const HttpRequest& r) {
    return management_.HandleManagement(r);
  });
  // If the second server fails, the first one is destroyed along with its local Result and
  // registration_ stays empty, so a later StartManagement tries both again.
  if (!service) return service.error();
  registration_ = std::move(*registration);
  service_ = std::move(*service);
  return {};
}

Error Listeners::StopManagement() {
  if (!registration_) return NewError("the management service is stopped already");
  // Held requests end first, unanswered, so that the servers can join
  // their connection threads.
  management_.SetDown(true);
  registration_.reset();
  service_.reset();
  return {};
}

Error Listeners::StartSignal() {
  if (signal_) return NewError("the signal service runs already");
  auto signal = SignalServer::Start(signal_address_);
  if (!signal) return signal.error();
  signal_ = std::move(*signal);
  return {};
}

Error Listeners::StopSignal() {
  if (!signal_) return NewError("the signal service is stopped already");
  signal_.reset();
  return {};
}

void Listeners::StopAll() {
  // Stop comes before the servers are destroyed, because their destructors join connection threads
  // that may still sit in SyncPeers until the service wakes them.
  management_.Stop();
  signal_.reset();
  service_.reset();
  registration_.reset();
}

}  // namespace kelm::devserver
