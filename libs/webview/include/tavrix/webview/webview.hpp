#pragma once
// One native window with the system webview: embedded assets under our own
// URL scheme, a JSON command bridge, events to the page, a document-start
// script, a navigation callback, registered application state and a run loop.
// Platform-neutral: each operating system has its own implementation file.
//
// Page side (installed only in the main frame of the app origin):
//   window.__TAVRIX__.invoke(cmd, args)            -> Promise
//   window.__TAVRIX__.event.listen(name, handler)  -> Promise of an unlisten function
//   window.__TAVRIX__.event.unlisten(name, handler)

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrix/common/result.hpp"
#include "tavrix/webview/responder.hpp"

namespace tavrix::webview {

struct SchemeResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request for `path` (with its leading "/") on the asset origin.
// Runs on the UI thread.
using SchemeHandler = std::function<SchemeResponse(std::string_view path)>;

// Takes every command call of the page; returns false when it does not know
// the name, and the bridge then rejects the call as not found. A handler that
// returns true owns the call's responder (it may move it elsewhere).
// Runs on the UI thread.
using CommandHandler = std::function<bool(Call& call)>;

// Decides a navigation of the main webview: true allows it. Runs on the UI
// thread before the navigation goes on.
using NavigationHandler = std::function<bool(std::string_view uri)>;

// Where the page's storage (local storage, IndexedDB, service workers and
// the like) and the webview's caches live on disk. Both folders must exist.
struct WebStorage {
  std::filesystem::path data;
  std::filesystem::path cache;
};

struct AppOptions {
  std::string scheme = "tavrix";
  std::string host = "localhost";
  SchemeHandler assets;
  CommandHandler commands;
  // Absent: nothing is kept on disk; the page's storage lasts as long as
  // the app.
  std::optional<WebStorage> storage;
};

struct WindowOptions {
  std::string label = "main";
  std::string title;
  std::string icon_name;      // themed icon of the window, e.g. "tavrix-desktop"
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::string start_url;      // e.g. "tavrix://localhost/index.html"
  std::string init_script;    // runs at document start, main frame only
  NavigationHandler navigation;
  std::function<void(std::string_view uri)> on_load_finished;  // optional
};

class App {
 public:
  // Fails when there is no display or the webview cannot start.
  static Result<std::unique_ptr<App>, std::string> create(AppOptions options);
  virtual ~App() = default;

  // The app origin, e.g. "tavrix://localhost".
  virtual std::string origin() const = 0;

  // UI thread only. One main window per app.
  virtual Result<void, std::string> create_window(WindowOptions options) = 0;

  // Any thread. `payload_json` reaches the page's listeners as a parsed
  // value; events keep the order in which they were emitted.
  virtual void emit(std::string event, std::string payload_json) = 0;

  // Any thread: runs `fn` on the UI thread.
  virtual void post(std::function<void()> fn) = 0;

  // Runs the loop on the calling thread (the UI thread). `on_ready` runs once
  // when the loop is ready; an error from it ends the loop and is returned.
  // `on_exit` runs once when the loop is about to end (window closed, quit()
  // or a termination signal), on the UI thread.
  virtual Result<void, std::string> run(std::function<Result<void, std::string>()> on_ready,
                                        std::function<void()> on_exit) = 0;

  // Any thread: ends the loop (on_exit runs first).
  virtual void quit() = 0;

  // Runs the loop on the calling thread until `done()` holds (true) or
  // `limit` passes (false). For tests and tools that drive the window
  // without run().
  virtual bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) = 0;

  // Evaluates a script in the main window's page and gives the JSON text of
  // its value (or of a resolved promise), or the error text. UI thread; the
  // callback runs on it. For tests and tools.
  virtual void evaluate(std::string script,
                        std::function<void(Result<std::string, std::string>)> done) = 0;

  // Registered application state: one value per type, kept until the app
  // ends. A second registration keeps the first value. Any thread.
  template <class T>
  T& manage(std::unique_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    auto [it, inserted] = state_.try_emplace(std::type_index(typeid(T)));
    if (inserted) it->second = std::shared_ptr<void>(std::move(value));
    return *static_cast<T*>(it->second.get());
  }
  template <class T>
  T* state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

// Opens `uri` with the user's default handler for its scheme (never through
// a shell). Gives the system's error text on failure.
Result<void, std::string> open_uri(const std::string& uri);

}  // namespace tavrix::webview
