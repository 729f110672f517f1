// tavrix-desktop with a look into its page. At the start page's first load
// it reads the local-storage item "probe", stores its first argument there
// when the item was missing, writes what it read (JSON: null or the string)
// to the file its second argument names, and quits through the normal exit
// path.

#include <fstream>
#include <string>

#include "tavrix/common/json.hpp"
#include "tavrix/shell/desktop.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string value;
  tavrix::json::append_string(value, argv[1]);
  const std::string out = argv[2];
  auto env = tavrix::shell::system_env();
  env.on_page_loaded = [value, out](tavrix::webview::App& app, std::string_view uri) {
    static bool looked = false;
    if (looked || uri.rfind("tavrix://", 0) != 0) return;
    looked = true;
    app.evaluate("var old = localStorage.getItem('probe');"
                 " if (old === null) localStorage.setItem('probe', " + value + ");"
                 " return old;",
                 [&app, out](tavrix::Result<std::string, std::string> r) {
                   std::ofstream(out) << (r ? *r : "error: " + r.error());
                   app.quit();
                 });
  };
  return tavrix::shell::desktop_main(std::move(env));
}
