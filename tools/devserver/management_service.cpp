/*
 * Serves the management endpoints from in-memory state under one mutex, and lets the control
 * commands change that state. Both handlers take the lock, return no answer while down, and then
 * use up any canned answer for the path before normal routing. Registration gives each new public
 * key an address once. The other endpoints look up the peer by the pubkey in the JSON body.
 * SyncPeers holds its request on the condition variable, which Push, SetDown, Stop and a newer
 * sync from the same peer all signal.
 */
#include "tools/devserver/management_service.h"

#include "util/format.h"
#include "util/key.h"
#include "util/log.h"

namespace kelm::devserver {
namespace {

using nlohmann::json;

HttpResponse Answer(const json& body, int status = 200) { return {status, body.dump()}; }
// Errors keep status 200 with an "err" member by default. Only routing, method and parse failures
// pass a 4xx status.
HttpResponse ErrAnswer(const std::string& text, int status = 200) {
  return Answer(json{{"err", text}}, status);
}
HttpResponse NoAnswer() {
  HttpResponse r;
  r.no_answer = true;
  return r;
}

// The request's text members; nothing when the body is not a JSON object.
bool ParseBody(const HttpRequest& request, json& out) {
  // The false argument turns off exceptions, so a malformed body becomes a discarded value that
  // is_object rejects, just like any JSON that is not an object.
  out = json::parse(request.body, nullptr, false);
  return out.is_object();
}

std::string Text(const json& body, const char* name) {
  auto it = body.find(name);
  // A missing member and a non-string member both read as empty, so callers cannot tell them apart
  // from an empty string.
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

ManagementService::ManagementService(std::chrono::milliseconds sync_timeout)
    : sync_timeout_(sync_timeout) {}

bool ManagementService::TakeAnswerOnce(const std::string& path, HttpResponse& out) {
  auto it = answer_once_.find(path);
  if (it == answer_once_.end()) return false;
  out = std::move(it->second);
  answer_once_.erase(it);
  return true;
}

std::string ManagementService::NextAddress() {
  int n = next_host_++;
  while ((n & 0xff) == 0 || (n & 0xff) == 0xff) n = next_host_++;
  return util::Sprintf("100.100.%d.%d/16", (n >> 8) & 0xff, n & 0xff);
}

HttpResponse ManagementService::HandleRegister(const HttpRequest& request) {
  util::MutexLock lock(mu_);
  if (down_) return NoAnswer();
  HttpResponse once;
  // A canned answer wins over every check below, even for unknown paths or wrong methods, and only
  // this one request uses it.
  if (TakeAnswerOnce(request.path, once)) return once;
  if (request.path != "/v1/register") return ErrAnswer("not found", 404);
  if (request.method != "POST") return ErrAnswer("method not allowed", 405);
  json body;
  if (!ParseBody(request, body)) return ErrAnswer("request body is not a JSON object", 400);
  std::string pubkey = Text(body, "pubkey");
  if (!setup_keys_.count(Text(body, "setupkey"))) return ErrAnswer("invalid setup key");
  if (!util::ParseKey(pubkey).ok()) return ErrAnswer("invalid public key");
  // operator[] creates the entry for an unseen key, and an empty pubkey marks it as new. A peer
  // that registers again keeps its address, while hostname, os and version are overwritten.
  Peer& peer = peers_[pubkey];
  if (peer.pubkey.empty()) {
    peer.pubkey = pubkey;
    peer.addr = NextAddress();
  }
  peer.hostname = Text(body, "hostname");
  peer.os = Text(body, "os");
  peer.version = Text(body, "version");
  log::Infof("registered peer %s as %s", pubkey, peer.addr);
  return Answer(json{{"addr", peer.addr}});
}

HttpResponse ManagementService::HandleManagement(const HttpRequest& request) {
  util::MutexLock lock(mu_);
  if (down_) return NoAnswer();
  HttpResponse once;
  if (TakeAnswerOnce(request.path, once)) return once;
  const std::string& p = request.path;
  if (p != "/v1/getWgConf" && p != "/v1/getTurns" && p != "/v1/getAllPeers" &&
      p != "/v1/syncPeers") {
    return ErrAnswer("not found", 404);
  }
  if (request.method != "POST") return ErrAnswer("method not allowed", 405);
  json body;
  if (!ParseBody(request, body)) return ErrAnswer("request body is not a JSON object", 400);
  std::string pubkey = Text(body, "pubkey");
  auto it = peers_.find(pubkey);
  // Every endpoint here, getTurns included, requires the sender to be registered.
  if (it == peers_.end()) return ErrAnswer("peer is not registered");
  if (p == "/v1/getWgConf") return GetWgConf(it->second);
  if (p == "/v1/getTurns") return GetTurns();
  if (p == "/v1/getAllPeers") return GetAllPeers(it->second);
  return SyncPeers(pubkey);
}

HttpResponse ManagementService::GetWgConf(const Peer& peer) const {
  return Answer(json{{"wgAddr", peer.addr}, {"ifaceName", peer.iface_name}});
}

HttpResponse ManagementService::GetTurns() const {
  json turns = json::array();
  for (const auto& t : turns_) {
    turns.push_back({{"url", t.url}, {"username", t.username}, {"password", t.password}});
  }
  return Answer(json{{"turns", turns}});
}

json ManagementService::PeerRecord(const Peer& peer) const {
  std::string allowed = peer.addr.substr(0, peer.addr.find('/')) + "/32";
  for (const auto& net : peer.routes) allowed += "," + net;
  return {{"pubkey", peer.pubkey}, {"allowedips", allowed}};
}

HttpResponse ManagementService::GetAllPeers(const Peer& self) const {
  json list = json::array();
  for (const auto& [key, peer] : peers_) {
    // Absent peers are listed; only the asker itself is left out.
    if (key != self.pubkey) list.push_back(PeerRecord(peer));
  }
  return Answer(json{{"peers", list}});
}

// Holds the request until an update for the peer is queued, the bounded
// time has passed ("none"), a newer request of the peer came ("none"), or
// the service stops or goes down.
HttpResponse ManagementService::SyncPeers(const std::string& pubkey) {
  // Numbering this request and waking the waiters lets an older held request of the same peer see
  // superseded() and answer "none".
  const uint64_t mine = ++peers_.at(pubkey).sync_requests;
  updated_.NotifyAll();
  auto superseded = [&]() KELM_REQUIRES(mu_) {
    auto it = peers_.find(pubkey);
    return it == peers_.end() || it->second.sync_requests != mine;
  };
  auto done = [&]() KELM_REQUIRES(mu_) {
    auto it = peers_.find(pubkey);
    return stopping_ || down_ || superseded() || !it->second.updates.empty();
  };
  const auto deadline = std::chrono::steady_clock::now() + sync_timeout_;
  // The loop ends when done() holds or the deadline passes. Any other wakeup just checks again.
  while (!done() && updated_.WaitUntil(mu_, deadline) == std::cv_status::no_timeout) {
  }
  // Down only drops the request when the service is not stopping. Once Stop has run, held requests
  // are answered "none" instead.
  if (down_ && !stopping_) return NoAnswer();
  auto it = peers_.find(pubkey);
  // On a timeout with nothing queued, or when superseded, the reply is an empty "none" update. The
  // queue stays for the peer's next poll.
  if (stopping_ || superseded() || it->second.updates.empty()) {
    return Answer(json{{"op", "none"}, {"peers", json::array()}});
  }
  // Each request takes exactly one queued update; the rest wait for later polls.
  json update = std::move(it->second.updates.front());
  it->second.updates.pop_front();
  return Answer(update);
}

void ManagementService::AddSetupKey(const std::string& key) {
  util::MutexLock lock(mu_);
  setup_keys_.insert(key);
}

Error ManagementService::RemoveSetupKey(const std::string& key) {
  util::MutexLock lock(mu_);
  if (setup_keys_.erase(key) == 0) return NewError("no such setup key");
  return {};
}

void ManagementService::SetTurns(std::vector<Turn> turns) {
  util::MutexLock lock(mu_);
  turns_ = std::move(turns);
}

Error ManagementService::ChangePeer(const std::string& pubkey,
                                    const std::function<void(Peer&)>& change) {
  util::MutexLock lock(mu_);
  auto it = peers_.find(pubkey);
  if (it == peers_.end()) return NewError("peer is not registered");
  change(it->second);
  return {};
}

Error ManagementService::SetIfaceName(const std::string& pubkey, const std::string& name) {
  return ChangePeer(pubkey, [&](Peer& p) { p.iface_name = name; });
}

Error ManagementService::SetAddress(const std::string& pubkey, const std::string& addr) {
  return ChangePeer(pubkey, [&](Peer& p) { p.addr = addr; });
}

Error ManagementService::SetRoutes(const std::string& pubkey, std::vector<std::string> networks) {
  return ChangePeer(pubkey, [&](Peer& p) { p.routes = std::move(networks); });
}

Error ManagementService::Push(const std::string& target, const std::string& op,
                              const std::vector<std::string>& peers) {
  if (op != "add" && op != "del" && op != "mod") return util::Errorf("unknown update %s", op);
  util::MutexLock lock(mu_);
  json records = json::array();
  for (const auto& key : peers) {
    auto it = peers_.find(key);
    // Every name is checked before anything is queued, so an unknown peer leaves all queues
    // unchanged.
    if (it == peers_.end()) return util::Errorf("peer %s is not registered", key);
    records.push_back(PeerRecord(it->second));
  }
  json update = {{"op", op}, {"peers", records}};
  if (target == "*") {
    for (auto& [key, peer] : peers_) {
      // For "*", absent peers and the named peers themselves are skipped. A single target may be
      // any registered peer.
      if (peer.absent) continue;
      if (std::find(peers.begin(), peers.end(), key) == peers.end()) peer.updates.push_back(update);
    }
  } else {
    auto it = peers_.find(target);
    if (it == peers_.end()) return util::Errorf("peer %s is not registered", target);
    it->second.updates.push_back(update);
  }
  updated_.NotifyAll();
  return {};
}

void ManagementService::AddAbsent(int count) {
  // The keys are made before the lock: each costs a scalar multiplication.
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back(util::GeneratePrivateKey().PublicKey().String());
  util::MutexLock lock(mu_);
  for (const auto& key : keys) {
    Peer& peer = peers_[key];
    peer.pubkey = key;
    peer.addr = NextAddress();
    peer.absent = true;
  }
}

void ManagementService::AnswerOnce(const std::string& path, int status, std::string body) {
  util::MutexLock lock(mu_);
  // Canned answers are sent as plain text, whatever the body holds.
  answer_once_[path] = HttpResponse{status, std::move(body), "text/plain; charset=utf-8"};
}

json ManagementService::Peers() const {
  util::MutexLock lock(mu_);
  json list = json::array();
  for (const auto& [key, peer] : peers_) {
    // allowedips is built the same way the peers themselves see it in their lists and updates.
    list.push_back({{"pubkey", peer.pubkey},
                    {"addr", peer.addr},
                    {"hostname", peer.hostname},
                    {"os", peer.os},
                    {"version", peer.version},
                    {"ifaceName", peer.iface_name},
                    {"allowedips", PeerRecord(peer)["allowedips"]},
                    {"pendingUpdates", peer.updates.size()}});
  }
  return list;
}

void ManagementService::SetDown(bool down) {
  {
    util::MutexLock lock(mu_);
    down_ = down;
  }
  // Notifying after the lock is released lets held SyncPeers calls wake, see down_ and end without
  // an answer.
  updated_.NotifyAll();
}

void ManagementService::Stop() {
  {
    util::MutexLock lock(mu_);
    stopping_ = true;
  }
  // Held SyncPeers calls wake, see stopping_ and answer "none"; the handlers' connection threads
  // can then be joined.
  updated_.NotifyAll();
}

}  // namespace kelm::devserver
