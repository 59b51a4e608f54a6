#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "util/errno_text.h"
#include "util/format.h"
#include "util/mutex.h"
#include "util/signal.h"
#include "util/thread_annotations.h"

namespace kelm::util {
namespace {

constexpr int kMaxSignal = 64;
constexpr size_t kSlots = 32;

Mutex g_mu;

// One subscription as the signal handler sees it. The handler touches only
// the atomics; the rest belongs to the owner and to Subscribe/~, under g_mu.
// The subscription owns the descriptors.
struct Slot {
  std::atomic<uint64_t> mask{0};
  std::atomic<int> wake_fd{-1};
  // The signal in the hand-off, 0 when it is empty.
  std::atomic<int> pending{0};
  // Set under g_mu, then read by the owner alone.
  int read_fd = -1;
  uint64_t signals KELM_GUARDED_BY(g_mu) = 0;
  bool used KELM_GUARDED_BY(g_mu) = false;
};

std::array<Slot, kSlots> g_slots;
// Handlers running right now; a subscription that goes waits for them
// before it closes the descriptors they may be writing to.
std::atomic<int> g_in_handler{0};

std::array<int, kMaxSignal + 1> g_count KELM_GUARDED_BY(g_mu){};  // subscriptions per signal
std::array<struct sigaction, kMaxSignal + 1> g_saved KELM_GUARDED_BY(g_mu){};

uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

void WakeByte(int fd) {
  char b = 1;
  ssize_t unused = ::write(fd, &b, 1);  // a full pipe already wakes the reader
  (void)unused;
}

void OnSignal(int sig) {
  int saved_errno = errno;
  g_in_handler.fetch_add(1);
  for (auto& s : g_slots) {
    if ((s.mask.load() & Bit(sig)) == 0) continue;
    int fd = s.wake_fd.load();
    if (fd < 0) continue;
    int empty = 0;
    if (s.pending.compare_exchange_strong(empty, sig)) WakeByte(fd);
  }
  g_in_handler.fetch_sub(1);
  errno = saved_errno;
}

void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

Result<std::unique_ptr<SignalSubscription>> SignalSubscription::Subscribe(
    std::initializer_list<int> signals) {
  uint64_t mask = 0;
  for (int sig : signals) {
    if (sig < 1 || sig > kMaxSignal || sig == SIGKILL || sig == SIGSTOP) {
      return Errorf("signal %d cannot be subscribed to", sig);
    }
    mask |= Bit(sig);
  }
  MutexLock lock(g_mu);
  size_t index = 0;
  while (index < kSlots && g_slots[index].used) ++index;
  if (index == kSlots) return Errorf("too many signal subscriptions");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return Errorf("signal hand-off: %s", ErrnoText(errno));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  Slot& slot = g_slots[index];
  slot.used = true;
  slot.read_fd = fds[0];
  slot.signals = mask;
  slot.pending.store(0);
  slot.wake_fd.store(fds[1]);
  slot.mask.store(mask);
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if ((mask & Bit(sig)) == 0 || g_count[sig]++ > 0) continue;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    ::sigaction(sig, &action, &g_saved[sig]);
  }
  return std::make_unique<SignalSubscription>(Private{}, static_cast<int>(index),
                                              std::move(read_end), std::move(write_end));
}

SignalSubscription::~SignalSubscription() {
  MutexLock lock(g_mu);
  Slot& slot = g_slots[slot_];
  slot.mask.store(0);
  slot.wake_fd.store(-1);
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if ((slot.signals & Bit(sig)) != 0 && --g_count[sig] == 0) {
      ::sigaction(sig, &g_saved[sig], nullptr);
    }
  }
  while (g_in_handler.load() > 0) std::this_thread::yield();
  write_end_.Reset();
  read_end_.Reset();
  slot.read_fd = -1;
  slot.signals = 0;
  slot.used = false;
}

int SignalSubscription::Wait(const ContextPtr& ctx) {
  Slot& slot = g_slots[slot_];
  int wake_fd = slot.wake_fd.load();
  OnDoneRegistration done = ctx->OnDone([wake_fd] { WakeByte(wake_fd); });
  for (;;) {
    if (int sig = slot.pending.exchange(0)) return sig;
    if (ctx->Done()) return 0;
    struct pollfd p {
      slot.read_fd, POLLIN, 0
    };
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return 0;
    Drain(slot.read_fd);
  }
}

}  // namespace kelm::util
