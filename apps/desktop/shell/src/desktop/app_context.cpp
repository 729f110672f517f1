/*
 * Joins the asset table and its content security policy into one context, then turns that context
 * into the handler that answers page requests by path.
 */
#include "tavrix/shell/csp.hpp"
#include "tavrix/shell/desktop.hpp"

namespace tavrix::shell {

AppContext build_app_context(AssetTable assets) {
  return AppContext{assets, content_security_policy(build_csp_hosts()), kPackage};
}

webview::SchemeHandler asset_handler(const AppContext& context) {
  // Both captures are copies, so the handler keeps no reference to context.
  return [assets = context.assets, policy = context.policy](std::string_view path) {
    auto served = serve_asset(assets, path, policy);
    webview::SchemeResponse r;
    r.status = served.status;
    r.mime = std::string(served.mime);
    r.body = std::move(served.body);
    if (served.content_security_policy)
      r.headers.emplace_back("Content-Security-Policy", std::move(*served.content_security_policy));
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
  };
}

}  // namespace tavrix::shell
