// The desktop web-view shell: one window whose content is a page embedded
// in the program, and a bound object whose methods the page calls.
//
// The page sees every binding as an asynchronous function of the same name
// on the global object named by Options::object; each call runs on a task
// of its own and its promise resolves to the method's result (or rejects
// with the method's error). The page also gets `kelmShell.on(name, fn)` for
// the named events that Context::EmitEvent sends, and
// `kelmShell.openURL(url)`, which opens a web address in the system
// browser, as the desktop user and never as root (browser.h). Only the
// embedded page is ever shown, and only it can call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/result.h"

namespace kelm::desktop::shell {

using Value = nlohmann::json;

// A bound method: takes the call's arguments (an array) and gives the
// result that resolves the page's promise, or an error that rejects it.
using Method = std::function<Result<Value>(const Value& args)>;

struct Binding {
  std::string name;
  Method method;
};

// The shell's side of the running window, handed to the start-up callback.
class Context {
 public:
  virtual ~Context() = default;
  // Sends the named event with its one datum to the page's listeners. Safe
  // from any thread; does nothing once the window has gone.
  virtual void EmitEvent(const std::string& name, const Value& data) = 0;
};

struct Colour {
  uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct LinuxOptions {
  // The embedded program icon (a PNG), by its resource path.
  std::string icon;
};

struct Options {
  std::string title;
  int width = 800;
  int height = 600;
  bool disable_resize = false;
  bool frameless = false;
  // The web view's background behind the page.
  Colour background;
  // The embedded folder of the page, by its resource path; index.html in it
  // is the entry page.
  std::string assets;
  // Called once, after the window has been made and before the page can
  // call anything.
  std::function<void(std::shared_ptr<Context>)> on_startup;
  // The global object on which the page finds the bindings.
  std::string object = "App";
  std::vector<Binding> bindings;
  LinuxOptions linux_options;
};

// Shows the window until it is closed, then waits for the calls that still
// run. The error when the shell cannot run at all.
Error Run(const Options& options);

// Makes a Binding from a callable with arguments of the given types
// (std::string, bool, numbers): the page's arguments are checked against
// them, and a callable that returns nothing resolves the promise to null.
template <class... A, class F>
Binding Bind(std::string name, F fn);

// ---------------------------------------------------------------------------

namespace detail {

template <class T>
bool Fits(const Value& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v.is_boolean();
  } else {
    static_assert(std::is_arithmetic_v<T>, "bound arguments are texts, booleans or numbers");
    return v.is_number();
  }
}

Error BadArguments(const std::string& name, size_t want, const Value& args);

}  // namespace detail

template <class... A, class F>
Binding Bind(std::string name, F fn) {
  Method method = [name, fn = std::move(fn)](const Value& args) -> Result<Value> {
    constexpr size_t kArity = sizeof...(A);
    auto fits = [&]<size_t... I>(std::index_sequence<I...>) {
      return args.is_array() && args.size() == kArity && (detail::Fits<A>(args[I]) && ...);
    };
    if (!fits(std::index_sequence_for<A...>{})) return detail::BadArguments(name, kArity, args);
    auto call = [&]<size_t... I>(std::index_sequence<I...>) {
      return fn(args[I].template get<A>()...);
    };
    using R = decltype(call(std::index_sequence_for<A...>{}));
    if constexpr (std::is_void_v<R>) {
      call(std::index_sequence_for<A...>{});
      return Value(nullptr);
    } else {
      return Value(call(std::index_sequence_for<A...>{}));
    }
  };
  return Binding{std::move(name), std::move(method)};
}

}  // namespace kelm::desktop::shell
