// Owners for GLib and GObject handles: each frees its handle with the
// library's own function when it goes. A package that uses GLib links
// kelm_glib; util itself does not.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace kelm::glib {

template <class T, auto Free>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

// Any handle with a free function of its own.
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// A GObject (or a type derived from it), released with g_object_unref.
template <class T>
using GPtr = Owned<T, g_object_unref>;

using ErrorPtr = Owned<GError, g_error_free>;
// A string that GLib allocated for its caller.
using CharPtr = Owned<gchar, g_free>;
using BytesPtr = Owned<GBytes, g_bytes_unref>;
using ContextPtr = Owned<GMainContext, g_main_context_unref>;
using LoopPtr = Owned<GMainLoop, g_main_loop_unref>;

inline void DestroySource(GSource* s) {
  g_source_destroy(s);
  g_source_unref(s);
}
// A source attached to a context: taken off it and released.
using SourcePtr = Owned<GSource, DestroySource>;

}  // namespace kelm::glib
