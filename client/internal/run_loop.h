// The client's run loop: connect attempts under an exponential back-off,
// each one building, starting, running and stopping an engine.
#pragma once

#include <memory>
#include <string>

#include "client/internal/config.h"
#include "client/internal/engine.h"
#include "signal/client/grpc_client.h"
#include "util/backoff.h"
#include "util/context.h"
#include "util/key.h"
#include "util/result.h"

namespace kelm::internal {

// Runs the client until ctx (which carries a status holder, CtxInitState)
// is cancelled. An error only when the private key does not parse or the
// back-off gives up after 90 days of failed attempts. Runs on the caller's
// task; the attempts run there one at a time.
Error RunClient(const ContextPtr& ctx, Config config);

// The pieces of RunClient, for tests.

// 1 s, randomization 1.0, multiplier 1.7, at most 15 s, 90 days.
util::ExponentialBackOff::Settings runClientBackOff();

// One connect attempt with the parsed private key. The back-off is reset
// once a running engine's context has ended. config's WgAddr takes the
// management service's answer.
Error connectAttempt(const ContextPtr& ctx, Config& config, const util::Key& privateKey,
                     util::ExponentialBackOff& backoff);

// The signal client of an attempt, bound to ctx; a FailedPrecondition
// status error when it cannot connect.
Result<std::shared_ptr<signal::GrpcClient>> connectToSignal(const ContextPtr& ctx,
                                                            const std::string& addr,
                                                            const util::Key& privateKey);

// The engine's settings from the configuration; IfaceName stays empty.
// Fails when the pre-shared key does not parse.
Result<EngineConfig> createEngineConfig(const Config& config, const util::Key& privateKey);

}  // namespace kelm::internal
