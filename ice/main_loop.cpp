#include "ice/detail/main_loop.h"

#include "util/mutex.h"
#include "util/thread.h"
#include "util/thread_annotations.h"

#if defined(__SANITIZE_THREAD__)
#define KELM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELM_THREAD_SANITIZER 1
#endif
#endif
#ifdef KELM_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace kelm::ice {
namespace {

// The loop of the moment, and a quit loop thread that its own last share
// could not join.
struct Registry {
  util::Mutex mu;
  std::weak_ptr<MainLoop> current KELM_GUARDED_BY(mu);
  std::thread leftover KELM_GUARDED_BY(mu);
  bool exiting KELM_GUARDED_BY(mu) = false;
};

// Never destroyed: while the program exits, the last loop may still be
// quitting on its own thread (its last share held by a release that waited
// for its server), and that thread uses the registry then.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// At exit the quit loop thread that is left is joined; one that quits on
// its own thread later detaches itself.
struct JoinAtExit {
  ~JoinAtExit() {
    Registry& r = registry();
    std::thread last;
    {
      util::MutexLock l(r.mu);
      r.exiting = true;
      last = std::move(r.leftover);
    }
    if (last.joinable()) last.join();
  }
} join_at_exit;

}  // namespace

Result<std::shared_ptr<MainLoop>> MainLoop::Acquire() {
  Registry& r = registry();
  util::MutexLock l(r.mu);
  if (auto loop = r.current.lock()) return loop;
  if (r.leftover.joinable()) r.leftover.join();
  std::shared_ptr<MainLoop> loop(new MainLoop());
  if (Error err = loop->Start()) return err;
  r.current = loop;
  return loop;
}

MainLoop::MainLoop() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_.get(), FALSE)) {}

Error MainLoop::Start() {
  // The thread holds references of its own: the loop may be dropped from
  // inside one of its dispatches.
  struct {
    util::Mutex mu;
    util::CondVar cv;
    bool started KELM_GUARDED_BY(mu) = false;
  } start;
  auto thread = util::StartThread([&, ctx = glib::ContextPtr(g_main_context_ref(ctx_.get())),
                                   loop = glib::LoopPtr(g_main_loop_ref(loop_.get()))]() mutable {
    // libnice finishes asynchronous work in the thread's default context.
    g_main_context_push_thread_default(ctx.get());
    {
      // Notified under the lock: the constructor, once it sees `started`,
      // returns, and cv goes with its frame.
      util::MutexLock g(start.mu);
      start.started = true;
      start.cv.NotifyAll();
    }
    g_main_loop_run(loop.get());
    g_main_context_pop_thread_default(ctx.get());
    loop.reset();
    ctx.reset();
  });
  if (!thread) return thread.error();
  thread_ = std::move(*thread);
  thread_id_ = thread_.get_id();
  util::MutexLock g(start.mu);
  while (!start.started) start.cv.Wait(start.mu);
  return {};
}

MainLoop::~MainLoop() {
  g_main_loop_quit(loop_.get());
  // A loop whose thread could not be started.
  if (!thread_.joinable()) return;
  if (!InLoopThread()) {
    thread_.join();
    return;
  }
  Registry& r = registry();
  util::MutexLock l(r.mu);
  if (r.exiting) {
    thread_.detach();
    return;
  }
  if (r.leftover.joinable()) r.leftover.join();
  r.leftover = std::move(thread_);
}

void MainLoop::Run(const std::function<void()>& fn) {
  if (InLoopThread()) {
    fn();
    return;
  }
  struct Call {
    const std::function<void()>* fn = nullptr;
    util::Mutex mu;
    util::CondVar cv;
    bool done KELM_GUARDED_BY(mu) = false;
  } call;
  call.fn = &fn;
  HandOver(&call);
  g_main_context_invoke_full(
      ctx_.get(), G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        TakeOver(c);
        (*c->fn)();
        // Notified under the lock: the caller, once it sees `done`, returns,
        // and the call goes with its frame.
        util::MutexLock g(c->mu);
        c->done = true;
        c->cv.NotifyAll();
        return G_SOURCE_REMOVE;
      },
      &call, nullptr);
  util::MutexLock g(call.mu);
  while (!call.done) call.cv.Wait(call.mu);
}

void MainLoop::HandOver([[maybe_unused]] const void* token) {
#ifdef KELM_THREAD_SANITIZER
  __tsan_release(const_cast<void*>(token));
#endif
}

void MainLoop::TakeOver([[maybe_unused]] const void* token) {
#ifdef KELM_THREAD_SANITIZER
  __tsan_acquire(const_cast<void*>(token));
#endif
}

}  // namespace kelm::ice
