// The one GLib main loop of the process that every ICE agent runs on:
// libnice's timers, connectivity and consent checks, the agents' sockets
// (received datagrams are handed over there) and the descriptor watches of
// fd_watch.h.
//
// Owner: shared by everything that runs on it (each agent, each release of
// an agent's server allocations, each watch). The thread starts with the
// first share and is quit when the last one goes; it is joined by the one
// who drops that share, or, when that is the loop thread itself, by the
// next Acquire or at program exit (a loop that quits on its own thread
// while the program exits detaches its thread).
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <thread>

#include "util/glib/owned.h"
#include "util/result.h"

namespace kelm::ice {

class MainLoop {
 public:
  // An error when the loop thread cannot be started.
  static Result<std::shared_ptr<MainLoop>> Acquire();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  GMainContext* context() const { return ctx_.get(); }
  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_; }
  // Runs fn on the loop thread and waits for it; at once when called there.
  // The caller must hold nothing that the loop thread's work waits for.
  void Run(const std::function<void()>& fn);

  // What a thread did before it hands work to the loop (a call of Run, a
  // source it attaches) comes before that work: the context's lock orders
  // them. That lock is GLib's own, which the thread sanitizer does not see;
  // these two tell it, and are nothing in other builds. HandOver before the
  // hand-over, TakeOver first in the work on the loop thread, with the same
  // token.
  static void HandOver(const void* token);
  static void TakeOver(const void* token);

 private:
  MainLoop();
  // Starts the loop thread and waits until it runs.
  Error Start();
  glib::ContextPtr ctx_;
  glib::LoopPtr loop_;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace kelm::ice
