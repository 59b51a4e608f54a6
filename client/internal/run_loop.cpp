#include "client/internal/run_loop.h"

#include <functional>
#include <utility>
#include <vector>

#include "client/internal/management.h"
#include "client/internal/management_answers.h"
#include "client/internal/status.h"
#include "util/format.h"
#include "util/log.h"
#include "util/secret.h"
#include "util/status_error.h"

namespace kelm::internal {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSignalPort = "10000";

// Runs a function on every way out of a scope.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { fn_(); }

 private:
  std::function<void()> fn_;
};

}  // namespace

util::ExponentialBackOff::Settings runClientBackOff() {
  return {1s, 1.0, 1.7, 15s, 90 * 24h, nullptr, nullptr};
}

Error RunClient(const ContextPtr& ctx, Config config) {
  util::ExponentialBackOff backoff(runClientBackOff());
  std::shared_ptr<contextState> state = CtxGetState(ctx);
  OnExit idle([&] { state->Set(StatusIdle); });

  auto key = util::ParseKey(config.PrivateKey);
  // From here on the key goes as the key that wipes itself; this copy of
  // the key texts is zeroed when the run ends.
  util::Wipe(config.PrivateKey);
  OnExit wipe([&] { util::Wipe(config.PreSharedKey); });
  if (!key) {
    log::Errorf("failed parsing Wireguard key: [%s]", key.error());
    return state->Wrap(key.error());
  }
  Error err =
      util::Retry([&] { return connectAttempt(ctx, config, *key, backoff); }, backoff, nullptr);
  if (err) {
    log::Debugf("exiting client retry loop due to unrecoverable error: %s", err);
    return err;
  }
  return {};
}

Error connectAttempt(const ContextPtr& ctx, Config& config, const util::Key& privateKey,
                     util::ExponentialBackOff& backoff) {
  if (ctx->Done()) return {};
  std::shared_ptr<contextState> state = CtxGetState(ctx);
  state->Set(StatusConnecting);
  auto fail = [&](Error err) {
    log::Errorf("%s", err.Message());
    return state->Wrap(err);
  };

  auto [engineCtx, cancel] = WithCancel(ctx);
  OnExit cancelOnExit(cancel);
  const std::string signalAddr = config.ServerAddr + ":" + kSignalPort;
  auto body = PubKeyBody(privateKey.PublicKey().String());
  if (!body) return fail(body.error());

  // The requests end with the engine context, so a cancelled run does not
  // wait for a service that holds them open.
  auto confText = HttpPost(ManagementURL(config.ServerAddr, kGetWgConfPath), *body, engineCtx);
  if (!confText) return fail(confText.error());
  auto conf = ReadWgConf(*confText);
  if (!conf) return fail(conf.error());
  config.WgAddr = conf->WgAddr;

  auto client = connectToSignal(engineCtx, signalAddr, privateKey);
  if (!client) return fail(client.error());
  // Declared after cancelOnExit, so the connection closes before the
  // engine context is cancelled.
  OnExit closeSignal([c = *client] {
    if (Error err = c->Close()) log::Warnf("failed closing Signal service client %v", err);
  });

  auto engineConfig = createEngineConfig(config, privateKey);
  if (!engineConfig) return fail(engineConfig.error());
  engineConfig->IfaceName = conf->IfaceName;
  std::shared_ptr<Engine> engine = NewEngine(*client, cancel, engineCtx, std::move(*engineConfig));

  auto turnsText = HttpPost(ManagementURL(config.ServerAddr, kGetTurnsPath), *body, engineCtx);
  if (!turnsText) return fail(turnsText.error());
  auto servers = ReadTurns(*turnsText);
  if (!servers) return fail(servers.error());
  engine->SetServers(std::move(servers->Stuns), std::move(servers->Turns));

  if (Error err = engine->Start()) {
    log::Errorf("error while starting Kelm Connection Engine: %s", err);
    // What the start had begun (the signal receive task) ends with the
    // engine's context.
    engine->Wait();
    return state->Wrap(err);
  }
  log::Infof("Kelm engine started, my IP is: %s", config.WgAddr);
  state->Set(StatusConnected);
  engineCtx->Wait();
  backoff.Reset();

  Error stopErr = engine->Stop();
  // Every task of the engine ends and is joined before the attempt gives
  // up the signal client and the engine.
  engine->Wait();
  if (stopErr) {
    log::Errorf("failed stopping engine %v", stopErr);
    return state->Wrap(stopErr);
  }
  log::Infof("stopped KeLm client");
  if (state->Status().second == ErrResetConnection) return ErrResetConnection;
  return {};
}

Result<std::shared_ptr<signal::GrpcClient>> connectToSignal(const ContextPtr& ctx,
                                                            const std::string& addr,
                                                            const util::Key& privateKey) {
  auto client = signal::NewClient(ctx, addr, privateKey, false);
  if (!client) {
    log::Errorf("error while connecting to the Signal Exchange Service %s: %s", addr,
                client.error());
    return util::NewStatusError(
        util::StatusCode::FailedPrecondition,
        util::Sprintf("failed connecting to Signal Service : %s", client.error()));
  }
  return client;
}

Result<EngineConfig> createEngineConfig(const Config& config, const util::Key& privateKey) {
  EngineConfig c;
  c.WgIfaceName = config.WgIface;
  c.WgAddr = config.WgAddr;
  c.ServerAddr = config.ServerAddr;
  c.IFaceBlackList = config.IFaceBlackList.value_or(std::vector<std::string>{});
  c.WgPrivateKey = privateKey;
  c.WgPort = config.WgPort;
  if (!config.PreSharedKey.empty()) {
    auto psk = util::ParseKey(config.PreSharedKey);
    if (!psk) return psk.error();
    c.PreSharedKey = *psk;
  }
  return c;
}

}  // namespace kelm::internal
