// The development management service: registration with setup keys, the
// tunnel configuration, the STUN/TURN list, the peer list and the held-open
// peer updates, all in memory.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/devserver/http.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm::devserver {

struct Turn {
  std::string url;
  std::string username;
  std::string password;
};

class ManagementService {
 public:
  explicit ManagementService(std::chrono::milliseconds sync_timeout);

  // The two listeners: registration (port 7443) and the rest (port 443).
  HttpResponse HandleRegister(const HttpRequest& request);
  HttpResponse HandleManagement(const HttpRequest& request);

  // Controls (the control protocol, control.h).
  void AddSetupKey(const std::string& key);
  Error RemoveSetupKey(const std::string& key);
  void SetTurns(std::vector<Turn> turns);
  Error SetIfaceName(const std::string& pubkey, const std::string& name);
  // The tunnel address of a peer, as it is (no check: tests give kelm
  // addresses that it must refuse).
  Error SetAddress(const std::string& pubkey, const std::string& addr);
  Error SetRoutes(const std::string& pubkey, std::vector<std::string> networks);
  // Queues an update ("add", "del", "mod") naming peers for target, or for
  // every registered peer but the named ones when target is "*".
  Error Push(const std::string& target, const std::string& op,
             const std::vector<std::string>& peers);
  // Registers count members under fresh keys that never come online: they
  // are in every other peer's list and take no updates ("*" leaves them
  // out). For tests and benchmarks of a member among many absent ones.
  void AddAbsent(int count) KELM_EXCLUDES(mu_);
  // The next request on path is answered with status and body as given.
  void AnswerOnce(const std::string& path, int status, std::string body);
  // The registered peers as a JSON list.
  nlohmann::json Peers() const;

  // While down, every request, a held one included, ends without an
  // answer (the listeners are being stopped or are stopped).
  void SetDown(bool down);

  // Ends every held-open request (they answer "none") and refuses to hold
  // new ones.
  void Stop();

 private:
  struct Peer {
    std::string pubkey;
    std::string addr;  // with the prefix length
    std::string hostname;
    std::string os;
    std::string version;
    std::string iface_name;
    std::vector<std::string> routes;
    std::deque<nlohmann::json> updates;
    // Counts the peer's /v1/syncPeers requests: a newer one ends an older
    // one that is still held (a client that restarted polls anew, and its
    // updates must not go to the request of its former run).
    uint64_t sync_requests = 0;
    // Registered by AddAbsent: it never asks for anything.
    bool absent = false;
  };

  // Runs change on the registered peer under the lock.
  Error ChangePeer(const std::string& pubkey, const std::function<void(Peer&)>& change)
      KELM_EXCLUDES(mu_);
  HttpResponse GetWgConf(const Peer& peer) const;
  HttpResponse GetTurns() const KELM_REQUIRES(mu_);
  HttpResponse GetAllPeers(const Peer& self) const KELM_REQUIRES(mu_);
  HttpResponse SyncPeers(const std::string& pubkey) KELM_REQUIRES(mu_);
  nlohmann::json PeerRecord(const Peer& peer) const;
  bool TakeAnswerOnce(const std::string& path, HttpResponse& out) KELM_REQUIRES(mu_);
  std::string NextAddress() KELM_REQUIRES(mu_);

  const std::chrono::milliseconds sync_timeout_;
  mutable util::Mutex mu_;
  util::CondVar updated_;
  bool stopping_ KELM_GUARDED_BY(mu_) = false;
  bool down_ KELM_GUARDED_BY(mu_) = false;
  std::set<std::string> setup_keys_ KELM_GUARDED_BY(mu_);
  std::vector<Turn> turns_ KELM_GUARDED_BY(mu_);
  std::map<std::string, Peer> peers_ KELM_GUARDED_BY(mu_);  // by public key
  std::map<std::string, HttpResponse> answer_once_ KELM_GUARDED_BY(mu_);
  int next_host_ KELM_GUARDED_BY(mu_) = 1;
};

}  // namespace kelm::devserver
