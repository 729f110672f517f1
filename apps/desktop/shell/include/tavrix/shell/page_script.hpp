#pragma once
// The script that runs at document start in every page load of the main
// frame: https links to other origins opened with target "_blank", and
// window.open calls for such URLs, go to open_external (the system browser).
// It acts at most once per page.

namespace tavrix::shell {

inline constexpr const char* kPageLoadScript = R"JS((function () {
  if (window.__tavrixDesktopInit) return;
  window.__tavrixDesktopInit = true;
  var api = window.__TAVRIX__;
  if (!api || typeof api.invoke !== 'function') return;
  function external(text) {
    var u;
    try { u = new URL(text, window.location.href); } catch (e) { return null; }
    if (u.protocol === 'https:' && u.origin !== window.location.origin) return u.href;
    return null;
  }
  function open(href) {
    try {
      var p = api.invoke('open_external', { url: href });
      if (p && typeof p.catch === 'function') p.catch(function () {});
    } catch (e) {}
  }
  document.addEventListener('click', function (event) {
    var node = event.target;
    if (node && node.nodeType !== 1) node = node.parentElement;
    var link = node && typeof node.closest === 'function' ? node.closest('a[href]') : null;
    if (!link || event.defaultPrevented) return;
    var href = external(link.getAttribute('href'));
    if (href && link.getAttribute('target') === '_blank') {
      event.preventDefault();
      open(href);
    }
  }, true);
  var nativeOpen = window.open;
  window.open = function (url) {
    if (url !== undefined && url !== null && url !== '') {
      var href = external(String(url));
      if (href) {
        open(href);
        return null;
      }
    }
    return nativeOpen.apply(window, arguments);
  };
})();)JS";

}  // namespace tavrix::shell
