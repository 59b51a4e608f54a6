// The shell on GTK 3 and WebKitGTK: one window holding a web view, the
// page's files served from the program's resources through a URI scheme of
// its own, and a message handler that turns the page's requests into calls
// of the bound methods.
//
// Everything GTK and WebKit happens on the thread that runs Run (the GTK
// main loop). Calls run on the dispatcher's tasks and hand their outcomes
// back to the main loop; a closed window drops them.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "desktop/shell/browser.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/shell/messages.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/text_dump.h"
#include "util/format.h"
#include "util/glib/owned.h"
#include "util/log.h"

// From the resource bundle that the build compiles from page_runtime.js and
// page_bridge.js.
extern "C" void kelm_shell_register_resource(void);

namespace kelm::desktop::shell {
namespace {

constexpr char kScheme[] = "kelm";
constexpr char kBridgeWorld[] = "kelm-bridge";
constexpr char kHandler[] = "kelm";
constexpr char kRuntimeScript[] = "/kelm/shell/page_runtime.js";
constexpr char kBridgeScript[] = "/kelm/shell/page_bridge.js";
const char* const kOwnPageOnly[] = {"kelm://app/*", nullptr};
// The page may load its own files and nothing else.
constexpr char kContentPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self'; font-src 'self'; connect-src 'none'; frame-src 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";
// For tests: a file that receives the page's visible text a few times a
// second, so a test can tell what the window shows (text_dump.h).
constexpr char kTextDumpVariable[] = "KELM_UI_TEXT_DUMP";

using glib::ErrorPtr;
using glib::GPtr;
using ReplyPtr = glib::Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptPtr = glib::Owned<WebKitUserScript, webkit_user_script_unref>;

// A call's way back to the page, kept until its answer is given on the
// main loop.
struct PendingReply {
  ReplyPtr reply;
  GPtr<JSCContext> js;
};

// Runs fn on the main loop's thread (at once when already there).
void OnMainLoop(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Result<std::string> ResourceText(const char* path) {
  GError* raw = nullptr;
  glib::BytesPtr bytes(g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, &raw));
  if (!bytes) {
    ErrorPtr err(raw);
    return util::Errorf("embedded file %s: %s", path, err->message);
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return std::string(data, size);
}

// The state of the one window. Main-loop thread only, but for the
// dispatcher, whose tasks post back to the main loop.
struct Window : std::enable_shared_from_this<Window> {
  explicit Window(const Options& o) : options(o), dispatcher(o.bindings) {}

  const Options& options;
  Dispatcher dispatcher;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool closed = false;
  std::unique_ptr<TextDump> text_dump;
  guint text_dump_timer = 0;
};

class WindowContext : public Context {
 public:
  explicit WindowContext(std::shared_ptr<Window> w) : window_(std::move(w)) {}

  void EmitEvent(const std::string& name, const Value& data) override {
    std::string payload = EncodeValue(Value{{"name", name}, {"data", data}});
    OnMainLoop([w = window_, payload] {
      if (w->closed) return;
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert(&args, "payload", "s", payload.c_str());
      webkit_web_view_call_async_javascript_function(
          w->view, "document.dispatchEvent(new CustomEvent('kelm:event', {detail: payload}));", -1,
          g_variant_dict_end(&args), kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
    });
  }

 private:
  std::shared_ptr<Window> window_;
};

// --- Serving the page's files -------------------------------------------------

void ServePageFile(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto fail = [&](const std::string& why) {
    ErrorPtr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str()));
    webkit_uri_scheme_request_finish_error(request, err.get());
  };
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!IsOwnPage(uri)) return fail(util::Sprintf("not a file of the page: %s", uri));
  auto file = PageFile(webkit_uri_scheme_request_get_path(request));
  if (!file) return fail(file.error().Message());

  std::string path = w->options.assets + "/" + *file;
  GError* raw = nullptr;
  GPtr<GInputStream> stream(
      g_resources_open_stream(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &raw));
  if (!stream) {
    ErrorPtr err(raw);
    return fail(util::Sprintf("not a file of the page: %s", uri));
  }
  gsize size = 0;
  g_resources_get_info(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &size, nullptr, nullptr);
  GPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  std::string type = ContentType(*file);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// --- Navigation ---------------------------------------------------------------

gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && IsOwnPage(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    log::Warnf("refused to show %s in the window", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// --- Requests of the page -----------------------------------------------------

gboolean OnPageMessage(WebKitUserContentManager*, JSCValue* message,
                       WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto refuse = [&](const std::string& why) {
    log::Warnf("refused a request of the page: %s", why);
    webkit_script_message_reply_return_error_message(reply, why.c_str());
    return TRUE;
  };
  if (!jsc_value_is_object(message)) return refuse("malformed request");
  GPtr<JSCValue> href_value(jsc_value_object_get_property(message, "href"));
  GPtr<JSCValue> request_value(jsc_value_object_get_property(message, "request"));
  if (!jsc_value_is_string(href_value.get()) || !jsc_value_is_string(request_value.get())) {
    return refuse("malformed request");
  }
  // Every request must come from the program's own page, and that page must
  // be what the window shows.
  glib::CharPtr href(jsc_value_to_string(href_value.get()));
  const char* shown = webkit_web_view_get_uri(w->view);
  if (!IsOwnPage(href.get()) || !shown || !IsOwnPage(shown)) {
    return refuse(util::Sprintf("request from %s", href.get()));
  }
  glib::CharPtr text(jsc_value_to_string(request_value.get()));
  auto request = ParseRequest(text.get());
  if (!request) return refuse(request.error().Message());

  if (request->kind == Request::Kind::kOpenURL) {
    if (!IsWebAddress(request->url)) return refuse("not a web address: " + request->url);
    // The opener is waited for on a task of its own, never on the window.
    Error posted = w->dispatcher.Post([url = request->url] {
      if (Error err = OpenInBrowser(url)) log::Warnf("%v", err);
    });
    if (posted) log::Warnf("not opening %s: %v", request->url, posted);
    GPtr<JSCValue> null_text(jsc_value_new_string(jsc_value_get_context(message), "null"));
    webkit_script_message_reply_return_value(reply, null_text.get());
    return TRUE;
  }

  auto pending = std::make_shared<PendingReply>();
  pending->reply.reset(webkit_script_message_reply_ref(reply));
  pending->js.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
  w->dispatcher.Call(request->method, std::move(request->args),
                     [w = w->shared_from_this(), pending](Result<Value> r) {
                       std::string answer = r ? EncodeValue(*r) : r.error().Message();
                       bool ok = r.ok();
                       OnMainLoop([w, pending, answer, ok] {
                         // Taken out here, so that the references go on the main loop.
                         PendingReply p = std::move(*pending);
                         if (!w->closed) {
                           if (ok) {
                             GPtr<JSCValue> value(jsc_value_new_string(p.js.get(), answer.c_str()));
                             webkit_script_message_reply_return_value(p.reply.get(), value.get());
                           } else {
                             webkit_script_message_reply_return_error_message(p.reply.get(),
                                                                              answer.c_str());
                           }
                         }
                       });
                     });
  return TRUE;
}

// --- The test hook: the page's visible text in a file -------------------------

void WriteTextDump(GObject* view, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GError* raw = nullptr;
  GPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw));
  ErrorPtr err(raw);
  if (!value) return;
  glib::CharPtr text(jsc_value_to_string(value.get()));
  if (w->text_dump) {
    IgnoreError(w->text_dump->Write(text.get()), "a test hook; the next dump tries again");
  }
}

gboolean DumpPageText(gpointer data) {
  auto* w = static_cast<Window*>(data);
  webkit_web_view_evaluate_javascript(w->view, "document.body ? document.body.innerText : ''", -1,
                                      kBridgeWorld, nullptr, nullptr, WriteTextDump, w);
  return G_SOURCE_CONTINUE;
}

// --- The window ---------------------------------------------------------------

Error AddPageScripts(WebKitUserContentManager* content, const std::string& object,
                     const std::vector<std::string>& methods) {
  auto runtime = ResourceText(kRuntimeScript);
  if (!runtime) return runtime.error();
  auto bridge = ResourceText(kBridgeScript);
  if (!bridge) return bridge.error();
  Value names = Value::array();
  for (const auto& m : methods) names.push_back(m);
  std::string call = "(" + *runtime + ")(" + EncodeValue(object) + ", " + EncodeValue(names) + ");";

  UserScriptPtr page(webkit_user_script_new(call.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                            kOwnPageOnly, nullptr));
  webkit_user_content_manager_add_script(content, page.get());
  UserScriptPtr own(webkit_user_script_new_for_world(
      bridge->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, kOwnPageOnly, nullptr));
  webkit_user_content_manager_add_script(content, own.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler,
                                                                              kBridgeWorld)) {
    return NewError("the page's message handler cannot be registered");
  }
  return {};
}

Error BuildWindow(Window& w) {
  const Options& o = w.options;
  // GTK owns a toplevel window until it is destroyed (by its close, or by
  // Run when building fails); the window keeps its pointer only.
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), o.width, o.height);
  gtk_window_set_resizable(GTK_WINDOW(w.window), !o.disable_resize);
  gtk_window_set_decorated(GTK_WINDOW(w.window), !o.frameless);
  gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
  if (!o.linux_options.icon.empty()) {
    GError* raw = nullptr;
    GPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_resource(o.linux_options.icon.c_str(), &raw));
    if (!icon) {
      ErrorPtr err(raw);
      return util::Errorf("program icon %s: %s", o.linux_options.icon, err->message);
    }
    gtk_window_set_icon(GTK_WINDOW(w.window), icon.get());
  }

  // Nothing of the page is kept on disk between runs.
  GPtr<WebKitWebContext> web(webkit_web_context_new_ephemeral());
  webkit_web_context_register_uri_scheme(web.get(), kScheme, ServePageFile, &w, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

  GPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  if (Error err = AddPageScripts(content.get(), o.object, w.dispatcher.Names())) return err;
  g_signal_connect(content.get(), "script-message-with-reply-received::kelm",
                   G_CALLBACK(OnPageMessage), &w);

  // A new widget's reference is floating: the window takes it below.
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web.get(),
                                        "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA background{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0,
                     o.background.a / 255.0};
  webkit_web_view_set_background_color(w.view, &background);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(DecidePolicy), &w);
  if (o.disable_resize) gtk_widget_set_size_request(GTK_WIDGET(w.view), o.width, o.height);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));

  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Window*>(data);
                     self->closed = true;
                     if (self->text_dump_timer) g_source_remove(self->text_dump_timer);
                     self->text_dump_timer = 0;
                     gtk_main_quit();
                   }),
                   &w);

  if (const char* dump = std::getenv(kTextDumpVariable); dump && *dump) {
    auto opened = TextDump::Open(dump);
    if (opened) {
      w.text_dump = std::move(*opened);
      w.text_dump_timer = g_timeout_add(200, DumpPageText, &w);
    } else {
      log::Warnf("no page text in %s: %v", dump, opened.error());
    }
  }
  return {};
}

}  // namespace

Error Run(const Options& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return util::Errorf("cannot open display: %s", display ? display : "");
  }
  kelm_shell_register_resource();

  auto window = std::make_shared<Window>(options);
  if (Error err = BuildWindow(*window)) {
    if (window->window) gtk_widget_destroy(window->window);
    return err;
  }
  if (options.on_startup) options.on_startup(std::make_shared<WindowContext>(window));
  webkit_web_view_load_uri(window->view, std::string(kEntryPage).c_str());
  gtk_widget_show_all(window->window);
  // An interrupt or terminate signal closes the window as its close button
  // does, so the program ends the same clean way.
  auto close_window = +[](gpointer data) -> gboolean {
    auto* w = static_cast<Window*>(data);
    if (!w->closed) gtk_window_close(GTK_WINDOW(w->window));
    return G_SOURCE_CONTINUE;
  };
  guint on_interrupt = g_unix_signal_add(SIGINT, close_window, window.get());
  guint on_terminate = g_unix_signal_add(SIGTERM, close_window, window.get());
  gtk_main();
  g_source_remove(on_interrupt);
  g_source_remove(on_terminate);

  // The window has gone: the calls that still run end with their children,
  // and what they post back is dropped.
  window->dispatcher.Wait();
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
    g_main_context_iteration(nullptr, FALSE);
  }
  return {};
}

}  // namespace kelm::desktop::shell
