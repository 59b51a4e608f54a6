// The agent over libnice (detail/agent_nice.h): its creation, the gathering plan
// (local addresses, STUN and TURN servers, found before the agent's lock),
// gathering and the local candidates' handler.

#include "ice/detail/agent_nice.h"

#include <sodium.h>

#include <algorithm>

#include "ice/detail/local_addrs.h"
#include "ice/detail/nice_convert.h"
#include "ice/detail/resolve.h"
#include "util/log.h"

namespace kelm::ice {

const Error ErrClosed = NewError("the ICE agent is closed");

namespace detail {
namespace {

// Searches the configured list linearly, so an empty CandidateTypes wants no type at all, and a
// type listed twice counts once.
bool Wants(const AgentConfig& config, CandidateType type) {
  return std::find(config.CandidateTypes.begin(), config.CandidateTypes.end(), type) !=
         config.CandidateTypes.end();
}

}  // namespace

// Fixes the local credentials, 16 and 32 characters, when the agent is created. MakeLocked later
// gives these same strings to libnice, so they are the same whether or not a libnice agent is ever
// made. As written it never fails.
Error NiceIceAgent::Init() {
  ufrag_ = RandomIceChars(16);
  pwd_ = RandomIceChars(32);
  return {};
}

// Caller holds api_mu_. The first of GatherCandidates or a connect makes the libnice agent on the
// shared loop's context. The stream must exist before the credentials and signals that name
// stream_ or kComponent. The signals carry this with no destroy notify, so they stay until
// DetachOnLoop disconnects them by data.
Error NiceIceAgent::MakeLocked() {
  // Once: what failed stays the answer.
  if (made_) return make_err_;
  made_ = true;
  // The first failing step ends the lambda and its error is kept, so a later call returns that
  // same error without retrying.
  make_err_ = [&]() -> Error {
    auto loop = MainLoop::Acquire();
    if (!loop) return loop.error();
    loop_ = std::move(*loop);
    agent_.reset(
        nice_agent_new_full(loop_->context(), NICE_COMPATIBILITY_RFC5245,
                            static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                                         NICE_AGENT_OPTION_CONSENT_FRESHNESS)));
    if (!agent_) return NewError("failed creating the ICE agent");
    NiceAgent* a = agent_.get();
    // Turns off TCP candidates and UPnP, leaving UDP only.
    g_object_set(a, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, nullptr);
    stream_ = nice_agent_add_stream(a, 1);
    if (stream_ == 0) return NewError("failed creating the ICE stream");
    if (!nice_agent_set_local_credentials(a, stream_, ufrag_.c_str(), pwd_.c_str())) {
      return NewError("failed setting the local ICE credentials");
    }
    g_signal_connect_data(a, "new-candidate-full", reinterpret_cast<GCallback>(OnNiceCandidate),
                          this, nullptr, GConnectFlags{});
    g_signal_connect_data(a, "candidate-gathering-done",
                          reinterpret_cast<GCallback>(OnNiceGatheringDone), this, nullptr,
                          GConnectFlags{});
    g_signal_connect_data(a, "component-state-changed", reinterpret_cast<GCallback>(OnNiceState),
                          this, nullptr, GConnectFlags{});
    g_signal_connect_data(a, "new-selected-pair-full", reinterpret_cast<GCallback>(OnNicePair),
                          this, nullptr, GConnectFlags{});
    return AttachReceive();
  }();
  return make_err_;
}

// Called by GatherCandidates between its two holds of api_mu_: enumerating interfaces and
// resolving server names may block, and this reads only config_.
Result<GatherPlan> NiceIceAgent::Plan() const {
  // Without the local addresses there is nothing to gather from: the
  // attempt fails now rather than at its ICE time-out.
  auto addrs = LocalIPv4Addresses();
  if (!addrs) return addrs.error();
  GatherPlan plan;
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& a : *addrs) {
    // Local-only addresses are dropped before the filter, so the filter is never asked about them.
    if (!config_.IncludeLocalOnlyAddresses && IsLocalOnly(a.IP)) continue;
    // The filter's answer is cached per interface name: eth0 with two IPv4 addresses gives one
    // filter call and both addresses follow it.
    auto it = std::find_if(seen.begin(), seen.end(),
                           [&](const auto& s) { return s.first == a.Interface; });
    bool allowed;
    if (it != seen.end()) {
      allowed = it->second;
    } else {
      allowed = !config_.InterfaceFilter || config_.InterfaceFilter(a.Interface);
      seen.emplace_back(a.Interface, allowed);
    }
    if (allowed) plan.addresses.push_back(a.IP);
  }

  for (const auto& url : config_.Urls) {
    // Only one STUN server is used: the first in list order that resolves to IPv4. One that fails
    // to resolve is skipped and the next STUN URL is tried.
    if (url.Scheme == SchemeType::STUN && !plan.stun &&
        Wants(config_, CandidateType::ServerReflexive)) {
      auto ip = ResolveIPv4(url.Host);
      if (!ip) {
        log::Debugf("ICE: STUN server %s does not resolve to an IPv4 address", url.String());
        continue;
      }
      plan.stun = std::pair{*ip, url.Port};
      continue;
    }
    if (!url.IsTURN() || !Wants(config_, CandidateType::Relay)) continue;
    // Credentials and the cap are checked before the scheme, so a turns URL without credentials is
    // skipped silently. The cap counts only accepted relays: with the cap reached, every later
    // TURN URL is dropped without a log.
    if (url.Username.empty() || url.Password.empty() ||
        plan.relays.size() >= NICE_CANDIDATE_MAX_TURN_SERVERS) {
      continue;
    }
    if (url.Scheme != SchemeType::TURN) {
      // libnice has no TLS client: over TCP it would talk plain TCP to a
      // TLS server.
      log::Debugf("ICE: TURN over %s is not supported, skipping %s",
                  url.Proto == ProtoType::TCP ? "TLS" : "DTLS", url.String());
      continue;
    }
    auto ip = ResolveIPv4(url.Host);
    if (!ip) {
      log::Debugf("ICE: TURN server %s does not resolve to an IPv4 address", url.String());
      continue;
    }
    plan.relays.push_back(
        {*ip, url.Port, url.Username, url.Password,
         url.Proto == ProtoType::TCP ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP});
  }
  return plan;
}

// gather_called_ is set in the first locked section so that a second call made while Plan runs
// unlocked is refused. It is reset when planning or making fails, so the caller may try again. If
// Close comes in between, closed_ is checked again after relocking.
Error NiceIceAgent::GatherCandidates() {
  {
    util::MutexLock l(api_mu_);
    if (closed_) return ErrClosed;
    if (gather_called_) return NewError("candidate gathering has already started");
    gather_called_ = true;
  }
  auto planned = Plan();
  util::MutexLock l(api_mu_);
  if (!planned) {
    gather_called_ = false;
    return planned.error();
  }
  const GatherPlan& plan = *planned;
  if (closed_) return ErrClosed;
  if (Error err = MakeLocked()) {
    gather_called_ = false;
    return err;
  }
  gather_requested_ = true;
  NiceAgent* a = agent_.get();
  // Host addresses are the base of every other candidate; with relay
  // candidates alone they only stay unannounced.
  if (!Wants(config_, CandidateType::Host) && !Wants(config_, CandidateType::ServerReflexive)) {
    g_object_set(a, "force-relay", TRUE, nullptr);
  }
  for (const auto& ip : plan.addresses) {
    NiceAddress na;
    if (!SetIPv4(&na, ip.String(), 0)) continue;
    // has_local_addresses_ is set only for an address libnice took. Strings that SetIPv4 rejects
    // are skipped.
    if (nice_agent_add_local_address(a, &na)) has_local_addresses_ = true;
  }
  ApplyServersLocked(plan);
  // Gathering itself waits for Dial or Accept: the role must be set before
  // the remote peer learns a candidate and starts checking.
  if (connecting_) return StartGatheringLocked();
  return {};
}

void NiceIceAgent::ApplyServersLocked(const GatherPlan& plan) {
  NiceAgent* a = agent_.get();
  if (plan.stun) {
    g_object_set(a, "stun-server", plan.stun->first.c_str(), "stun-server-port",
                 static_cast<guint>(plan.stun->second), nullptr);
  }
  for (const auto& r : plan.relays) {
    nice_agent_set_relay_info(a, stream_, kComponent, r.ip.c_str(), static_cast<guint>(r.port),
                              r.user.c_str(), r.password.c_str(), r.type);
  }
}

// Runs once, whichever of GatherCandidates or StartConnectLocked reaches it second. Progress
// restarts the idle clock that the checking timer measures.
Error NiceIceAgent::StartGatheringLocked() {
  if (gathering_) return {};
  gathering_ = true;
  Progress();
  // The end of gathering is reported at once, inside the caller's call and under dispatch_mu_, so
  // the handler still sees its end marker.
  if (!has_local_addresses_) {
    // Without an address of ours libnice would pick every interface itself.
    util::MutexLock d(dispatch_mu_);
    if (!handlers_off_ && on_candidate_) on_candidate_(std::nullopt);
    return {};
  }
  if (!nice_agent_gather_candidates(agent_.get(), stream_)) {
    return NewError("failed gathering ICE candidates");
  }
  return {};
}

// On the ICE thread from libnice's signal. Each new local candidate counts as progress for the
// Failed timer. It is converted before dispatch_mu_ is taken, and handlers_off_ is read under that
// lock, so no candidate reaches the handler once Close has switched handlers off.
void NiceIceAgent::OnNiceCandidate(NiceAgent*, NiceCandidate* c, gpointer p) {
  auto* self = static_cast<NiceIceAgent*>(p);
  if (c->stream_id != self->stream_ || c->component_id != kComponent) return;
  self->Progress();
  Candidate candidate = FromNice(*c);
  util::MutexLock d(self->dispatch_mu_);
  if (!self->handlers_off_ && self->on_candidate_) self->on_candidate_(candidate);
}

// The empty candidate is the end-of-gathering marker the header promises.
void NiceIceAgent::OnNiceGatheringDone(NiceAgent*, guint stream, gpointer p) {
  auto* self = static_cast<NiceIceAgent*>(p);
  if (stream != self->stream_) return;
  util::MutexLock d(self->dispatch_mu_);
  if (!self->handlers_off_ && self->on_candidate_) self->on_candidate_(std::nullopt);
}

}  // namespace detail

std::string ConnectionStateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::New: return "New";
    case ConnectionState::Checking: return "Checking";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Completed: return "Completed";
    case ConnectionState::Failed: return "Failed";
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Closed: return "Closed";
  }
  return "Invalid";
}

Result<std::shared_ptr<Agent>> NewAgent(AgentConfig config) {
  // sodium_init gives 1 when already initialised, so only a negative result stops a second agent.
  if (sodium_init() < 0) return NewError("failed initialising the random source");
  auto agent = std::make_shared<detail::NiceIceAgent>(std::move(config));
  if (Error err = agent->Init()) {
    // Init failed before any loop was taken, so Close only marks the agent closed and runs the
    // state handler if one is set.
    IgnoreError(agent->Close(), "the agent's close never fails");
    return err;
  }
  return std::shared_ptr<Agent>(agent);
}

}  // namespace kelm::ice
