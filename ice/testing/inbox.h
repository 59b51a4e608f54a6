// The receiver of an ICE connection for tests and benchmarks: it keeps
// what arrives, for Read to take in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ice/agent.h"

namespace kelm::ice::testing {

class Inbox : public Receiver {
 public:
  // Installs itself on conn; removes itself again when it goes.
  explicit Inbox(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) { conn_->SetReceiver(this); }
  ~Inbox() override { conn_->SetReceiver(nullptr); }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  void OnDatagram(const uint8_t* data, size_t len) override {
    {
      std::lock_guard l(mu_);
      got_.emplace_back(reinterpret_cast<const char*>(data), len);
    }
    cv_.notify_all();
  }

  // The next datagram within the time.
  std::optional<std::string> Read(std::chrono::milliseconds within = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, within, [&] { return !got_.empty(); })) return std::nullopt;
    std::string d = std::move(got_.front());
    got_.pop_front();
    return d;
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> got_;
};

}  // namespace kelm::ice::testing
