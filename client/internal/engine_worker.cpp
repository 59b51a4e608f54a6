// The worker that drives each connection's attempts: a task, not a thread.
// Its pause is a timer on the process's timer queue, each round of its
// checks a task on the connections' pool, its attempt the connection's
// own steps, whose end pauses it again or ends it.
#include <map>

#include "client/internal/engine.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/timer_queue.h"

namespace kelm::internal {
namespace {

using namespace std::chrono_literals;

constexpr auto kPauseBase = 500ms;
constexpr int64_t kPauseSpread = 1500;  // ms

}  // namespace

struct Engine::Worker {
  std::string key;
  std::shared_ptr<peer::Conn> conn;
  // True while the worker's attempt runs.
  std::atomic<bool> opening{false};
  // The worker's share of the engine, until it ends.
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Workers> workers;
};

struct Engine::Workers {
  util::Mutex mu;
  util::CondVar ended;
  // By peer key: a worker looks for the former connections of its own key
  // at every round.
  std::multimap<std::string, std::shared_ptr<Worker>> byKey KELM_GUARDED_BY(mu);
};

std::shared_ptr<Engine::Workers> Engine::NewWorkers() { return std::make_shared<Workers>(); }

void Engine::waitWorkers() {
  util::MutexLock l(workers_->mu);
  while (!workers_->byKey.empty()) workers_->ended.Wait(workers_->mu);
}

void Engine::startWorker(const std::shared_ptr<peer::Conn>& conn, const std::string& peerKey) {
  auto w = std::make_shared<Worker>();
  w->key = peerKey;
  w->conn = conn;
  w->engine = shared_from_this();
  w->workers = workers_;
  {
    util::MutexLock l(workers_->mu);
    workers_->byKey.emplace(peerKey, w);
  }
  pauseWorker(w);
}

void Engine::finishWorker(const std::shared_ptr<Worker>& w) {
  std::shared_ptr<Workers> workers = w->workers;
  // Possibly the engine's last share, when nobody waits for it.
  w->engine.reset();
  util::MutexLock l(workers->mu);
  auto [from, to] = workers->byKey.equal_range(w->key);
  for (auto it = from; it != to; ++it) {
    if (it->second == w) {
      workers->byKey.erase(it);
      break;
    }
  }
  workers->ended.NotifyAll();
}

bool Engine::formerConnOpen(const std::string& peerKey, const peer::Conn* conn) {
  util::MutexLock l(workers_->mu);
  auto [from, to] = workers_->byKey.equal_range(peerKey);
  for (auto it = from; it != to; ++it) {
    if (it->second->conn.get() != conn && it->second->opening.load()) return true;
  }
  return false;
}

size_t Engine::liveWorkers() const {
  util::MutexLock l(workers_->mu);
  return workers_->byKey.size();
}

void Engine::pauseWorker(const std::shared_ptr<Worker>& w) {
  auto pause = kPauseBase + std::chrono::milliseconds(config_.Random(kPauseSpread));
  util::TimerQueue::Instance().Add(std::chrono::steady_clock::now() + pause, [w] {
    if (Error err = peer::ConnTasks().Post([w] { w->engine->connWorker(w); })) {
      // Only a pool that stops (the program ends) refuses.
      log::Errorf("the worker of peer %s ends: %v", w->key, err);
      finishWorker(w);
    }
  });
}

void Engine::connWorker(const std::shared_ptr<Worker>& w) {
  const std::string& peerKey = w->key;
  const std::shared_ptr<peer::Conn>& conn = w->conn;
  if (!peerExists(peerKey, conn)) {
    log::Debugf("peer %s doesn't exist anymore, won't retry connection", peerKey);
    return finishWorker(w);
  }
  if (!signal_->Ready()) {
    log::Infof("signal client isn't ready, skipping connection attempt %s", peerKey);
    return pauseWorker(w);
  }
  // The WireGuard peer of a key is one for both connections: one that a
  // new attempt set up would be removed by the former's clean-up.
  if (formerConnOpen(peerKey, conn.get())) {
    log::Debugf("former connection to peer %s is still closing, skipping connection attempt",
                peerKey);
    return pauseWorker(w);
  }
  {
    util::MutexLock lock(syncMsgMux);
    peer::ConnConfig c = conn->GetConf();
    c.StunTurn = stunTurnLocked();
    conn->UpdateConf(std::move(c));
  }
  w->opening = true;
  conn->Open([w](Error err) {
    w->opening = false;
    if (err) {
      log::Debugf("connection to peer %s failed: %v", w->key, err);
      if (err.As<peer::ConnectionClosedError>()) return finishWorker(w);
    }
    w->engine->pauseWorker(w);
  });
}

}  // namespace kelm::internal
