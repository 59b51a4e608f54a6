// The descriptor watches on the ICE thread: GLib's source of a Unix
// descriptor.
#include <glib-unix.h>

#include "ice/detail/main_loop.h"
#include "ice/fd_watch.h"

namespace kelm::ice {
namespace {

class GlibFdWatch : public FdWatch {
 public:
  GlibFdWatch(std::shared_ptr<MainLoop> loop, std::function<void()> onReady)
      : loop_(std::move(loop)), on_ready_(std::move(onReady)) {}
  // Run waits until the loop thread has destroyed the source, so a dispatch already under way
  // finishes first and onReady cannot run once the destructor returns.
  ~GlibFdWatch() override {
    // On the loop thread no dispatch of the source runs meanwhile.
    loop_->Run([this] { source_.reset(); });
  }

  void Attach(int fd) {
    // G_IO_ERR makes a pending socket error wake the watch as well as readable data.
    source_.reset(g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR)));
    g_source_set_callback(source_.get(),
                          G_SOURCE_FUNC(static_cast<GUnixFDSourceFunc>(
                              [](gint, GIOCondition, gpointer p) -> gboolean {
                                MainLoop::TakeOver(p);
                                static_cast<GlibFdWatch*>(p)->on_ready_();
                                // The source stays attached after every dispatch; only the
                                // destructor removes it.
                                return G_SOURCE_CONTINUE;
                              })),
                          this, nullptr);
    // The token is this, the same pointer the callback gets as p, so the sanitizer sees on_ready_
    // set before its first dispatch.
    MainLoop::HandOver(this);
    g_source_attach(source_.get(), loop_->context());
  }

 private:
  std::shared_ptr<MainLoop> loop_;
  std::function<void()> on_ready_;
  glib::SourcePtr source_;
};

}  // namespace

Result<std::unique_ptr<FdWatch>> WatchReadable(const util::UniqueFd& fd,
                                               std::function<void()> onReady) {
  if (!fd) return NewError("no descriptor to watch");
  // The watch holds a share of the process's one loop until it is destroyed, and that share starts
  // the thread if none runs.
  auto loop = MainLoop::Acquire();
  if (!loop) return loop.error();
  auto watch = std::make_unique<GlibFdWatch>(std::move(*loop), std::move(onReady));
  watch->Attach(fd.get());
  return std::unique_ptr<FdWatch>(std::move(watch));
}

}  // namespace kelm::ice
