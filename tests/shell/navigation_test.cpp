// The navigation guard and open_external on real parsed URLs, with a
// recording opener in place of the system browser.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrix/shell/navigation.hpp"

namespace tavrix::shell {
namespace {

// Stands in for the system browser. The opener captures this object's address, so a Recorder must
// outlive the opener it hands out and must not be moved meanwhile.
struct Recorder {
  std::vector<std::string> opened;
  std::string fail_with;  // non-empty: the opener fails with this text
  BrowserOpener opener() {
    return [this](const std::string& url) -> Result<void, std::string> {
      // Noted before the failure check, so a test can tell an open that failed from one that was
      // never tried.
      opened.push_back(url);
      if (!fail_with.empty()) return err(fail_with);
      return {};
    };
  }
};

// The verdict and the opening are checked apart: a refused https link goes to the browser, while
// refused http, file and mailto links open nothing.
TEST(GuardNavigation, AllowsTheAppAndOpensRefusedHttpsLinks) {
  struct Case {
    const char* uri;
    bool allowed;
    const char* opened;  // what reached the browser, or nullptr
  };
  const Case cases[] = {
      {"tavrix://localhost/index.html", true, nullptr},
      {"tavrix://localhost/deep/page?x=1#y", true, nullptr},
      {"TAVRIX://localhost/", true, nullptr},
      {"tavrix://other/index.html", false, nullptr},
      {"about:blank", true, nullptr},
      {"data:text/html,<p>hi</p>", true, nullptr},
      {"blob:tavrix://localhost/0b5c8a4e-1f2d-4c3b-9a8e-7d6c5b4a3f21", true, nullptr},
      {"https://example.com/a b", false, "https://example.com/a%20b"},
      {"HTTPS://EXAMPLE.com:443/", false, "https://example.com/"},
      {"http://example.com/", false, nullptr},
      {"file:///etc/passwd", false, nullptr},
      {"mailto:someone@example.com", false, nullptr},
      {"http://localhost:5173/", false, nullptr},
      {"not a url", false, nullptr},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(guard_navigation(r.opener(), std::string_view(c.uri)), c.allowed) << c.uri;
    if (c.opened) {
      ASSERT_EQ(r.opened.size(), 1u) << c.uri;
      EXPECT_EQ(r.opened[0], c.opened);
    } else {
      EXPECT_TRUE(r.opened.empty()) << c.uri;
    }
  }
}

TEST(GuardNavigation, AnAssetHttpHostIsAllowedOnAnyPort) {
  const AssetOrigins origins{"tavrix", "localhost", "tavrix.localhost"};
  Recorder r;
  for (const char* uri : {"http://tavrix.localhost/", "https://tavrix.localhost:8443/x", "http://tavrix.localhost:1/"})
    EXPECT_TRUE(guard_navigation(r.opener(), std::string_view(uri), origins)) << uri;
  EXPECT_TRUE(r.opened.empty());
}

// The bool result cannot carry the opener's error, so a failed open looks like any other refusal.
// One recorded URL shows that the open was tried once and not repeated.
TEST(GuardNavigation, AFailingBrowserStillRefuses) {
  Recorder r;
  r.fail_with = "no handler";
  EXPECT_FALSE(guard_navigation(r.opener(), std::string_view("https://example.com/")));
  EXPECT_EQ(r.opened.size(), 1u);
}

// Text that does not parse as an absolute URL gives invalid_url, and a parsed URL with another
// scheme gives only_https; neither reaches the opener. An opener's own failure text follows
// "open_failed: ".
TEST(OpenExternal, Answers) {
  struct Case {
    const char* input;
    const char* fail_with;
    const char* error;   // nullptr: success
    const char* opened;  // nullptr: nothing opened
  };
  const Case cases[] = {
      {"https://accounts.example.com/o/auth?x=1", "", nullptr, "https://accounts.example.com/o/auth?x=1"},
      {"HTTPS://WWW.EXAMPLE.COM/Path", "", nullptr, "https://www.example.com/Path"},
      {"https://localhost/", "", nullptr, "https://localhost/"},
      {"  https://example.com  ", "", nullptr, "https://example.com/"},
      {"http://example.com/", "", "only_https", nullptr},
      {"tavrix://localhost/index.html", "", "only_https", nullptr},
      {"javascript:alert(1)", "", "only_https", nullptr},
      {"/relative/path", "", "invalid_url", nullptr},
      {"", "", "invalid_url", nullptr},
      {"https://", "", "invalid_url", nullptr},
      {"https://example.com/", "no default browser", "open_failed: no default browser", "https://example.com/"},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.fail_with = c.fail_with;
    auto got = open_external(r.opener(), c.input);
    if (c.error) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error(), c.error) << c.input;
    } else {
      EXPECT_TRUE(got) << c.input;
    }
    // Checked apart from the error, because the last row has both: the URL reached the opener, and
    // the opener failed.
    if (c.opened) {
      ASSERT_EQ(r.opened.size(), 1u) << c.input;
      EXPECT_EQ(r.opened[0], c.opened);
    } else {
      EXPECT_TRUE(r.opened.empty()) << c.input;
    }
  }
}

}  // namespace
}  // namespace tavrix::shell
