/*
 * Holds the web page that finishes a Google sign-in in the browser. Its script takes the URL
 * fragment, which browsers do not send to a server, removes it from the address and then posts it
 * as plain text to /oauth/google/token. A status outside 200 to 299 or a failed request shows the
 * failure text; otherwise an "error" parameter in the fragment decides between the two closing
 * messages.
 */
#include "tavrix/oauth/page.hpp"

namespace tavrix::oauth {

namespace {
// One fixed document; everything it needs is inline, so the strict content
// security policy of its answer can forbid every other source.
constexpr std::string_view kPage = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tavrix sign-in</title>
<style>body{font:16px system-ui,sans-serif;margin:3rem auto;padding:0 1.25rem;max-width:38rem;color:#171c1f}h1{font-size:1.4rem}#message{line-height:1.6}</style>
</head>
<body>
<h1>Tavrix sign-in</h1>
<p id="message">Completing sign-in…</p>
<script>
(function () {
  var message = document.getElementById("message");
  var fragment = window.location.hash.slice(1);
  window.history.replaceState(null, "", window.location.pathname + window.location.search);
  if (!fragment) {
    message.textContent = "Nothing to do. You can close this tab.";
    return;
  }
  var failed = function () {
    message.textContent = "Sign-in could not be completed. You can close this tab and return to Tavrix.";
  };
  fetch("/oauth/google/token", {
    method: "POST",
    headers: { "Content-Type": "text/plain" },
    body: fragment
  }).then(function (response) {
    if (response.status < 200 || response.status > 299) {
      failed();
      return;
    }
    message.textContent = new URLSearchParams(fragment).has("error")
      ? "Google sign-in was not completed. You can close this tab."
      : "Signed in. You can close this tab and return to Tavrix.";
  }, failed);
})();
</script>
</body>
</html>
)page";
}  // namespace

// The view points into a string literal, so it stays valid for the life of the process.
std::string_view sign_in_page() noexcept { return kPage; }

}  // namespace tavrix::oauth
