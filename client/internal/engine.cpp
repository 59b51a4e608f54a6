// The engine's start and stop, and the joining of its tasks.
#include "client/internal/engine.h"

#include <thread>

#include "util/log.h"

namespace kelm::internal {
namespace {

using namespace std::chrono_literals;

constexpr int kMTU = 1280;
constexpr auto kStopPause = 500ms;

}  // namespace

Engine::Engine(std::shared_ptr<signal::Client> signal, CancelFunc cancel, ContextPtr ctx,
               EngineConfig config)
    : signal_(std::move(signal)),
      cancel_(std::move(cancel)),
      ctx_(std::move(ctx)),
      config_(std::move(config)),
      workers_(NewWorkers()) {}

std::shared_ptr<Engine> NewEngine(std::shared_ptr<signal::Client> signal, CancelFunc cancel,
                                  ContextPtr ctx, EngineConfig config) {
  return std::make_shared<Engine>(std::move(signal), std::move(cancel), std::move(ctx),
                                  std::move(config));
}

std::vector<std::string> Engine::serverHostsLocked() const {
  std::vector<std::string> hosts = {config_.ServerAddr};
  for (const auto* list : {&STUNs, &TURNs}) {
    for (const auto& url : *list) hosts.push_back(url.Host);
  }
  return hosts;
}

void Engine::SetServers(std::vector<ice::URL> stuns, std::vector<ice::URL> turns) {
  util::MutexLock lock(syncMsgMux);
  STUNs = std::move(stuns);
  TURNs = std::move(turns);
}

Error Engine::Start() {
  util::MutexLock lock(syncMsgMux);
  stopping_ = false;
  const std::string& name = config_.WgIfaceName;

  // Taken before the adapter exists, so its own network is not among them.
  auto filter = HostAllowedIPsFilter(name, serverHostsLocked());
  if (!filter) {
    log::Errorf("failed reading the networks of this host: %s", filter.error());
    return filter.error();
  }
  allowedIPs_ = std::move(*filter);

  auto [wg, err] = iface::NewWGIFace(name, config_.WgAddr, kMTU);
  wgInterface_ = wg;
  if (err) {
    log::Errorf("failed creating wireguard interface instance %s: [%s]", name, err);
    return err;
  }
  if (Error e = wgInterface_->Create()) {
    log::Errorf("failed creating tunnel interface %s: [%s]", name, e);
    return failStart(e);
  }
  if (Error e = wgInterface_->Configure(config_.WgPrivateKey, config_.WgPort)) {
    log::Errorf("failed configuring tunnel interface [%s]: %s", name, e);
    return failStart(e);
  }
  if (!config_.IfaceName.empty()) {
    if (Error e = forwarding_.Enable()) return failStart(e);
  }
  // A task that cannot be started fails the start; one that did start
  // ends with the engine's context (the attempt's Wait).
  if (Error e = receiveSignalEvents()) return failStart(e);
  if (Error e = receiveManagementEvents()) return failStart(e);
  return {};
}

Error Engine::failStart(Error err) {
  forwarding_.Restore();
  if (wgInterface_ && wgInterface_->HasAdapter()) {
    if (Error e = wgInterface_->Close()) {
      log::Errorf("failed closing Kelm interface %s %v", config_.WgIfaceName, e);
    }
  }
  return err;
}

Error Engine::Stop() {
  util::MutexLock lock(syncMsgMux);
  stopping_ = true;
  // First, so that no way out of the stop leaves the host a router.
  forwarding_.Restore();
  if (Error err = removeAllPeers()) return err;
  std::this_thread::sleep_for(kStopPause);
  const std::string& name = config_.WgIfaceName;
  log::Debugf("removing Kelm interface %s", name);
  if (wgInterface_ && wgInterface_->HasAdapter()) {
    if (Error err = wgInterface_->Close()) {
      log::Errorf("failed closing Kelm interface %s %v", name, err);
      return err;
    }
  }
  log::Infof("stopped Kelm Engine");
  return {};
}

void Engine::Wait() {
  // The signal receive task ends with the context, the polling task's open
  // request too. Stop has taken every connection out of the table and
  // asked it to close: an attempt that was waiting took the request, any
  // other was abandoned and ends at its next wait (at once while ICE
  // connects), so every worker ends by itself, within its pause.
  cancel_();
  tasks_.Wait();
  waitWorkers();
}

}  // namespace kelm::internal
