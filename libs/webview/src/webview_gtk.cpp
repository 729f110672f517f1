// WebKitGTK 4.1 + GTK 3 form of the webview layer. The only file that
// includes GTK or WebKit.

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge_script.hpp"
#include "tavrix/common/json.hpp"
#include "tavrix/common/random.hpp"
#include "tavrix/webview/webview.hpp"

namespace tavrix::webview {
namespace {

// The search resumes after the inserted text, so a `to` that contains `from` is not expanded
// again. `from` must not be empty: an empty one matches at every position and the loop would not
// end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

std::string json_string(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// The thread that initialised GTK: every GTK and WebKit call belongs on it.
// GTK itself is process-wide, so this is too; set once, before any window.
std::atomic<std::thread::id> g_ui_thread{};

// Until App::create stores an id, the default one matches no running thread and this gives false.
// The acquire load pairs with the release store there.
bool on_ui_thread() { return std::this_thread::get_id() == g_ui_thread.load(std::memory_order_acquire); }

// Queues `fn` for the default main context, which only the UI thread runs.
// (g_main_context_invoke would run it at once on a worker that happens to
// catch the context free, between loop iterations.) Queued closures run in
// the order they were queued.
void queue_on_ui(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  // The default priority puts these closures ahead of plain idle sources such as the ready step of
  // run(). The destroy callback frees the closure, so it is released even if the source goes away
  // without having run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `fn` on the UI thread: at once when we are on it, else queued.
void run_on_ui(std::function<void()> fn) {
  if (on_ui_thread()) {
    fn();
    return;
  }
  queue_on_ui(std::move(fn));
}

// The WebKit reply of one call and the JavaScript context that makes its
// value. Released on the UI thread whichever thread drops the last handle.
struct ReplyHandle {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Takes its own references, because an answer may come long after the signal handler that received
// the reply has returned. The deleter goes through run_on_ui, so a handle dropped on a worker
// thread is queued for release instead of touching WebKit there.
std::shared_ptr<ReplyHandle> hold_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  return std::shared_ptr<ReplyHandle>(new ReplyHandle{reply, context}, [](ReplyHandle* h) {
    run_on_ui([h] {
      webkit_script_message_reply_unref(h->reply);
      g_object_unref(h->context);
      delete h;
    });
  });
}

// UI thread only. `json` is spliced in as it stands, so it must be valid JSON already: ok with 5
// becomes {"ok":true,"v":5}. The whole envelope travels as one JavaScript string, which the bridge
// script parses.
void deliver(const std::shared_ptr<ReplyHandle>& h, bool ok, const std::string& json) {
  std::string text = ok ? R"({"ok":true,"v":)" : R"({"ok":false,"e":)";
  text += json;
  text += '}';
  JSCValue* value = jsc_value_new_string(h->context, text.c_str());
  webkit_script_message_reply_return_value(h->reply, value);
  g_object_unref(value);
}

// Sets *present only for a property that is a string; a missing one or one of another type gives
// false and an empty result. That lets the caller tell an absent field from an empty string.
std::string js_property_string(JSCValue* obj, const char* name, bool* present) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  *present = v && jsc_value_is_string(v);
  if (*present) {
    char* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

class GtkApp;

// What the web context's scheme handler reaches the app through: the context
// can outlive the app, which then answers nothing more.
struct SchemeTarget {
  // Null once the app is destroyed; on_scheme_request checks it before anything else.
  GtkApp* app;
};

// One app with at most one window. init() makes the web context, create_window() adds the view and
// starts the first load, and run() drives the loop until begin_exit() or a failed ready step stops
// it. The members are used on the UI thread; emit() and quit() may come from other threads, so
// they queue a closure that tests alive_ before it touches the app.
class GtkApp final : public App {
 public:
  explicit GtkApp(AppOptions options) : options_(std::move(options)) {}

  // On the UI thread. Nothing that GTK, WebKit or GLib may still call keeps
  // a pointer to this app afterwards.
  ~GtkApp() override {
    *alive_ = false;  // closures still queued for the UI thread do nothing now
    // The signal watches return G_SOURCE_CONTINUE and so are still installed here. The ready step
    // clears its own id when it runs, which keeps the next line from removing a source that is
    // already gone.
    for (guint id : sources_) g_source_remove(id);
    if (ready_source_ != 0) g_source_remove(ready_source_);
    // Only the back pointer is cleared. The context owns the target and deletes it through the
    // destroy callback given at registration.
    if (scheme_target_) scheme_target_->app = nullptr;
    if (view_) {
      // These handlers were connected with this app as their data. They go before the window is
      // destroyed, so that signals sent during the teardown cannot call into a half-destroyed app.
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
      g_signal_handlers_disconnect_by_data(view_, this);
    }
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);  // takes the view with it
    }
    if (context_) g_object_unref(context_);
  }

  Result<void, std::string> init() {
    auto token = random::secure_hex(16);
    if (!token) return err(std::string("no secure random source for the bridge token"));
    token_ = *token;
    // Our own data manager: WebKit's default one names its folders after
    // the program file, so a renamed or wrapped program would find an empty
    // store.
    WebKitWebsiteDataManager* data =
        options_.storage
            ? webkit_website_data_manager_new("base-data-directory", options_.storage->data.c_str(),
                                              "base-cache-directory", options_.storage->cache.c_str(), nullptr)
            : webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);  // the context holds it
    scheme_target_ = new SchemeTarget{this};
    // From here the context owns scheme_target_; the callback deletes it when the context lets the
    // registration go, which may be after the app's own reference is dropped.
    webkit_web_context_register_uri_scheme(context_, options_.scheme.c_str(), &GtkApp::on_scheme_request,
                                           scheme_target_, [](gpointer p) { delete static_cast<SchemeTarget*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // A custom scheme has neither property by default. Secure keeps its content from counting as
    // mixed content in a secure page, and CORS-enabled lets cross-origin requests to it take part
    // in CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());
    return {};
  }

  std::string origin() const override { return options_.scheme + "://" + options_.host; }

  Result<void, std::string> create_window(WindowOptions options) override {
    // window_ is set only after the steps that can fail, so a call that returned an error does not
    // block a later one.
    if (window_) return err(std::string("the main window exists already"));
    window_options_ = std::move(options);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The name "tavrix" must agree in three places: here, in the signal detail below, and in the
    // bridge script's lookup of messageHandlers.tavrix.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavrix", nullptr)) {
      g_object_unref(content);
      return err(std::string("the command bridge could not be registered"));
    }
    g_signal_connect(content, "script-message-with-reply-received::tavrix",
                     G_CALLBACK(&GtkApp::on_script_message), this);

    std::string pattern = origin() + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    std::string bridge = replace_all(detail::kBridgeScript, "@TOKEN@", token_);
    WebKitUserScript* bridge_script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, bridge_script);
    webkit_user_script_unref(bridge_script);
    // Unlike the bridge, this script has no allow list: it runs in the main frame of whatever page
    // is loaded, so it may find no window.__TAVRIX__ there.
    if (!window_options_.init_script.empty()) {
      WebKitUserScript* init =
          webkit_user_script_new(window_options_.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, init);
      webkit_user_script_unref(init);
    }

    // Both properties can be set only at construction, so the context and the content manager have
    // to be ready before the view is made.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, nullptr));
    g_object_unref(content);  // the view holds it
    if (!view_) return err(std::string("the webview could not be created"));
    // Connected before the start URL is loaded, so the first navigation also passes the navigation
    // callback and its end reaches on_load_finished.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), window_options_.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window_), window_options_.label.c_str());
    if (!window_options_.icon_name.empty())
      gtk_window_set_icon_name(GTK_WINDOW(window_), window_options_.icon_name.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), window_options_.width, window_options_.height);
    if (window_options_.min_width > 0 || window_options_.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = window_options_.min_width;
      hints.min_height = window_options_.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkApp::on_delete), this);
    webkit_web_view_load_uri(view_, window_options_.start_url.c_str());
    gtk_widget_show_all(window_);
    return {};
  }

  void emit(std::string event, std::string payload_json) override {
    // The payload is encoded twice: it is JSON text already and becomes a string literal that
    // dispatch parses. Event "tick" with {"n":1} calls the function with "tick" and "{\"n\":1}".
    // The && guard makes the script do nothing on a page without the bridge.
    std::string script = "window.__TAVRIX_EVENT__&&window.__TAVRIX_EVENT__(" + json_string(event) + "," +
                         json_string(payload_json) + ")";
    // The closure may run after the app is gone, so it holds its own share of alive_ and must test
    // that first; view_ and on_app_origin() both read the app.
    run_on_ui([this, alive = alive_, script = std::move(script)] {
      if (!*alive || !view_ || !on_app_origin()) return;  // only our own page hears events
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  // Queued even on the UI thread, so `fn` does not run inside the caller. No alive_ test is made
  // for it: whatever `fn` captures must last until it has run.
  void post(std::function<void()> fn) override { queue_on_ui(std::move(fn)); }

  Result<void, std::string> run(std::function<Result<void, std::string>()> on_ready,
                                std::function<void()> on_exit) override {
    on_ready_ = std::move(on_ready);
    on_exit_ = std::move(on_exit);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      // GLib calls this from the main loop and not from the signal context, so begin_exit() may
      // run ordinary code such as on_exit_. The watch stays in place, so its id remains valid for
      // the destructor and a repeated signal is absorbed by exiting_.
      sources_.push_back(g_unix_signal_add(
          sig,
          [](gpointer self) -> gboolean {
            static_cast<GtkApp*>(self)->begin_exit();
            return G_SOURCE_CONTINUE;
          },
          this));
    }
    // An idle source runs inside gtk_main(), so on_ready_ finds a running loop and gtk_main_quit()
    // has one to end when it fails.
    ready_source_ = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* app = static_cast<GtkApp*>(self);
          app->ready_source_ = 0;
          if (app->on_ready_) {
            auto ready = app->on_ready_();
            if (!ready) {
              app->fatal_ = std::move(ready).error();
              // With this flag set, a begin_exit() that still arrives returns at once and on_exit_
              // is not called.
              app->exiting_ = true;  // a failed start has nothing to close
              gtk_main_quit();
            }
          }
          return G_SOURCE_REMOVE;
        },
        this);
    gtk_main();
    if (!fatal_.empty()) return err(fatal_);
    return {};
  }

  // Always queued, even on the UI thread: before run() there is no loop to
  // leave yet, and the exit then happens as soon as the loop runs.
  void quit() override {
    queue_on_ui([this, alive = alive_] {
      if (*alive) begin_exit();
    });
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    // done() is tested before the clock, so it is called at least once, even with a limit of zero.
    // Each pass blocks for at most about 10 ms waiting for work, but a long callback within a pass
    // can overrun the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    GMainContext* ctx = g_main_context_default();
    // A periodic wake-up keeps the loop from sleeping past the deadline.
    guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = false;
    while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(ctx, TRUE);
    g_source_remove(tick);
    return ok;
  }

  void evaluate(std::string script, std::function<void(Result<std::string, std::string>)> done) override {
    if (!view_) {
      done(err(std::string("no window")));
      return;
    }
    // The callback must outlive this call. The completion function takes it over in a unique_ptr,
    // which frees it on each way out.
    auto* heap = new std::function<void(Result<std::string, std::string>)>(std::move(done));
    // The script is run as the body of an async function, so it needs a return to give a value:
    // "return 1 + 1" yields the text 2. A returned promise is awaited first.
    webkit_web_view_call_async_javascript_function(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string, std::string>)>> cb(
              static_cast<std::function<void(Result<std::string, std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                  result, &error);
          if (!value) {
            std::string text = error ? error->message : "script failed";
            if (error) g_error_free(error);
            (*cb)(err(std::move(text)));
            return;
          }
          // The result stays "null" for undefined and for a value that has no JSON form.
          std::string out = "null";
          if (!jsc_value_is_undefined(value)) {
            char* json = jsc_value_to_json(value, 0);
            if (json) {
              out = json;
              g_free(json);
            }
          }
          g_object_unref(value);
          (*cb)(std::move(out));
        },
        heap);
  }

 private:
  bool on_app_origin() const {
    const gchar* uri = webkit_web_view_get_uri(view_);
    if (!uri) return false;
    std::string prefix = origin() + "/";
    return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
  }

  // The exit path runs once, on the UI thread, with the window still there.
  void begin_exit() {
    // Closing the window, a signal and quit() all end here. The flag goes up before on_exit_ runs,
    // so an on_exit_ that triggers another exit does not run twice.
    if (exiting_) return;
    exiting_ = true;
    if (on_exit_) on_exit_();
    gtk_main_quit();
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkApp*>(self)->begin_exit();
    // TRUE stops GTK from destroying the window by default, so view_ and window_ stay valid until
    // the destructor.
    return TRUE;  // the process ends after the loop; nothing to tear down here
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer target_ptr) {
    auto* self = static_cast<SchemeTarget*>(target_ptr)->app;
    if (!self) {
      GError* gone = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
      webkit_uri_scheme_request_finish_error(request, gone);
      g_error_free(gone);
      return;
    }
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string prefix = self->origin() + "/";
    SchemeResponse answer;
    // A URI outside the origin, such as one with another host under the same scheme, gets a 404,
    // and so does every request when no asset handler is set.
    if (uri.compare(0, prefix.size(), prefix) != 0 || !self->options_.assets) {
      answer.status = 404;
      answer.mime = "text/plain";
      answer.body = "not found";
    } else {
      const gchar* path = webkit_uri_scheme_request_get_path(request);
      answer = self->options_.assets(path ? path : "/");
    }
    // The bytes point into this heap string without a copy. WebKit may read the stream after this
    // function has returned, so the string is deleted only when the last reference to the bytes
    // goes.
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    if (!answer.mime.empty()) webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The header set replaces the response's own, content type included.
    if (!answer.mime.empty()) soup_message_headers_replace(headers, "Content-Type", answer.mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // Held before any check, so that refusals and late answers use the same path. Returning TRUE
    // tells WebKit that the message is handled and the reply will come, now or later.
    auto handle = hold_reply(reply, jsc_value_get_context(value));
    auto refuse = [&](std::string_view why) { deliver(handle, false, json_string(why)); };

    bool has_token = false, has_cmd = false, has_args = false;
    if (!jsc_value_is_object(value)) {
      refuse("malformed command message");
      return TRUE;
    }
    std::string token = js_property_string(value, "t", &has_token);
    std::string command = js_property_string(value, "c", &has_cmd);
    std::string args = js_property_string(value, "a", &has_args);
    // Only the main frame of our own page knows the token; the address check
    // covers a page that somehow replaced ours.
    if (!has_token || token != self->token_ || !self->view_ || !self->on_app_origin()) {
      refuse("command calls are only open to the application's own page");
      return TRUE;
    }
    if (!has_cmd || !has_args) {
      refuse("malformed command message");
      return TRUE;
    }
    // The responder may be used on any thread; its sink carries the answer back to the UI thread.
    // The inner closure has its own share of the handle, since the responder lets go of the sink
    // right after calling it.
    Call call{std::move(command), std::move(args), Responder([handle](bool ok, std::string json) {
                auto h = handle;
                run_on_ui([h, ok, json = std::move(json)] { deliver(h, ok, json); });
              })};
    // A handler that returns true may have moved the responder out. If it neither moved nor used
    // it, the end of `call` rejects the call. One that returns false must leave call.command
    // intact for the message below.
    bool handled = self->options_.commands && self->options_.commands(call);
    if (!handled) call.responder.reject(json_string("command " + call.command + " not found"));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // Returning FALSE leaves new windows and response checks to WebKit's own handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // the default
    if (!self->window_options_.navigation) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The decision is settled here in either case, hence TRUE below; a missing address is passed
    // on as an empty string.
    if (self->window_options_.navigation(uri ? uri : "")) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // WebKit reports this event after a failed load too, so the callback marks the end of a load
    // and not its success.
    if (event != WEBKIT_LOAD_FINISHED || !self->window_options_.on_load_finished) return;
    const gchar* uri = webkit_web_view_get_uri(view);
    self->window_options_.on_load_finished(uri ? uri : "");
  }

  AppOptions options_;
  // Shared with queued closures, which can read the flag after the app itself is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // read and written on the UI thread only
  WindowOptions window_options_;
  std::string token_;
  WebKitWebContext* context_ = nullptr;
  SchemeTarget* scheme_target_ = nullptr;  // owned by the context
  std::vector<guint> sources_;             // the signal watches
  guint ready_source_ = 0;                 // until the ready step has run
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::function<Result<void, std::string>()> on_ready_;
  std::function<void()> on_exit_;
  // Set only by a failed ready step; run() returns it once the loop has ended.
  std::string fatal_;
  bool exiting_ = false;
};

}  // namespace

Result<std::unique_ptr<App>, std::string> App::create(AppOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string("cannot open the display"));
  // The calling thread becomes the UI thread. The id is stored before the app exists, so
  // on_ui_thread() already answers correctly during init(). If init() fails, the destructor copes
  // with whatever is still null.
  g_ui_thread.store(std::this_thread::get_id(), std::memory_order_release);
  auto app = std::make_unique<GtkApp>(std::move(options));
  if (auto ok = app->init(); !ok) return err(std::move(ok).error());
  return std::unique_ptr<App>(std::move(app));
}

Result<void, std::string> open_uri(const std::string& uri) {
  GError* error = nullptr;
  // Success means the handler was launched, not that it managed to open the address.
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return err(std::move(text));
}

}  // namespace tavrix::webview
