// The development server's three listeners (registration on port 7443, the
// rest of the management service on port 443, the signal service), which
// the control protocol may stop and start again while the state in memory
// stays: a server that is down for a while, then back.
#pragma once

#include <memory>
#include <string>

#include "tools/devserver/https_server.h"
#include "tools/devserver/management_service.h"
#include "tools/devserver/signal_server.h"
#include "util/error.h"

namespace kelm::devserver {

class Listeners {
 public:
  Listeners(std::string address, std::string signal_address, std::shared_ptr<TlsContext> tls,
            ManagementService& management);
  ~Listeners();

  // Both management listeners. Stopping closes every connection without
  // an answer to what it asked, held requests included, as a server that
  // went away; starting again an already started one is refused.
  Error StartManagement();
  Error StopManagement();
  // The signal service: stopping ends every stream as unavailable.
  Error StartSignal();
  Error StopSignal();

  // At exit: held requests are answered, then everything stops.
  void StopAll();

 private:
  const std::string address_;
  const std::string signal_address_;
  std::shared_ptr<TlsContext> tls_;
  ManagementService& management_;
  std::unique_ptr<HttpsServer> registration_;
  std::unique_ptr<HttpsServer> service_;
  std::unique_ptr<SignalServer> signal_;
};

}  // namespace kelm::devserver
