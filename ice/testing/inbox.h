// The receiver of an ICE connection for tests and benchmarks: it keeps
// what arrives, for Read to take in order.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "ice/agent.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm::ice::testing {

class Inbox : public Receiver {
 public:
  // Installs itself on conn; removes itself again when it goes.
  explicit Inbox(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) { conn_->SetReceiver(this); }
  ~Inbox() override { conn_->SetReceiver(nullptr); }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  void OnDatagram(const uint8_t* data, size_t len) override KELM_EXCLUDES(mu_) {
    {
      util::MutexLock l(mu_);
      got_.emplace_back(reinterpret_cast<const char*>(data), len);
    }
    cv_.NotifyAll();
  }

  // The next datagram within the time.
  std::optional<std::string> Read(std::chrono::milliseconds within = std::chrono::seconds(5))
      KELM_EXCLUDES(mu_) {
    auto deadline = std::chrono::steady_clock::now() + within;
    util::MutexLock l(mu_);
    while (got_.empty()) {
      if (cv_.WaitUntil(mu_, deadline) == std::cv_status::timeout && got_.empty()) {
        return std::nullopt;
      }
    }
    std::string d = std::move(got_.front());
    got_.pop_front();
    return d;
  }

 private:
  std::shared_ptr<Conn> conn_;
  util::Mutex mu_;
  util::CondVar cv_;
  std::deque<std::string> got_ KELM_GUARDED_BY(mu_);
};

}  // namespace kelm::ice::testing
