#pragma once
// The compiled-in identity of the desktop program and its main window.

#include <string_view>

namespace tavrix::shell {

struct PackageInfo {
  std::string_view name;
  std::string_view version;
  unsigned major, minor, patch;
  std::string_view description;
  std::string_view package_name;
};

inline constexpr std::string_view kProductName = "Tavrix";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "ai.tavrix.desktop";
inline constexpr PackageInfo kPackage{"Tavrix", "0.1.0", 0, 1, 0,
                                      "Tavrix desktop shell: the tavrix-main static bundle in a native webview",
                                      "tavrix-desktop"};

// The embedded assets are served from this origin only.
inline constexpr std::string_view kAssetScheme = "tavrix";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kStartUrl = "tavrix://localhost/index.html";

struct MainWindowSettings {
  std::string_view label;
  std::string_view title;
  int width, height, min_width, min_height;
};
inline constexpr MainWindowSettings kMainWindow{"main", "Tavrix", 1440, 900, 1024, 680};

}  // namespace tavrix::shell
