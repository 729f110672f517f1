#include <algorithm>

#include "tavrix/bridge/login.hpp"
#include "tavrix/common/json.hpp"
#include "tavrix/common/unicode.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::bridge {

std::string strip_ansi(std::string_view text) {
  // Escape sequences are ASCII, so working on bytes keeps UTF-8 intact.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (text[i] != '\x1b') {
      out += text[i++];
      continue;
    }
    if (i + 1 >= n) break;  // a lone escape at the end
    const char kind = text[i + 1];
    if (kind == '[') {
      std::size_t j = i + 2;
      while (j < n && !(text[j] >= '@' && text[j] <= '~')) ++j;
      i = j < n ? j + 1 : n;
    } else if (kind == ']') {
      std::size_t j = i + 2;
      while (j < n && text[j] != '\a' && text[j] != '\x1b') ++j;
      if (j >= n) {
        i = n;
      } else if (text[j] == '\a') {
        i = j + 1;
      } else {
        // An escape ends it too, with the one character after it (ST is ESC \).
        i = j + 1 < n ? j + 2 : n;
        if (j + 1 < n) {
          // Skip a whole UTF-8 character, not a single byte of one.
          std::size_t k = j + 1;
          (void)utf8::decode_one(text, k);
          i = k;
        }
      }
    } else {
      std::size_t k = i + 1;
      (void)utf8::decode_one(text, k);
      i = k;
    }
  }
  return out;
}

namespace {

std::optional<std::string_view> url_candidate(std::string_view word, std::string_view scheme) {
  std::size_t at = word.find(scheme);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view c = word.substr(at);
  while (!c.empty() && std::string_view(".,;)>\"'").find(c.back()) != std::string_view::npos) c.remove_suffix(1);
  return c;
}

std::optional<std::string_view> first_url(const std::vector<std::string_view>& words, std::string_view scheme) {
  for (auto w : words) {
    auto c = url_candidate(w, scheme);
    if (c && c->size() > 8) return c;
  }
  return std::nullopt;
}

bool code_char(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool kept_char(char c) noexcept { return (c >= 'a' && c <= 'z') || code_char(c) || c == '-'; }

bool code_half(std::string_view s) noexcept {
  return s.size() >= 3 && s.size() <= 5 && std::all_of(s.begin(), s.end(), code_char);
}

std::optional<std::string_view> code_of(std::string_view word) {
  std::size_t b = 0, e = word.size();
  while (b < e && !kept_char(word[b])) ++b;
  while (e > b && !kept_char(word[e - 1])) --e;
  std::string_view w = word.substr(b, e - b);
  std::size_t dash = w.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (!code_half(w.substr(0, dash)) || !code_half(w.substr(dash + 1))) return std::nullopt;
  return w;
}

}  // namespace

std::optional<LoginPrompt> find_login_prompt(std::string_view text) {
  const std::string plain_raw = strip_ansi(text);
  const std::string plain = utf8::is_valid(plain_raw) ? plain_raw : utf8::to_lossy(plain_raw);
  const auto words = unicode::split_white_space(plain);
  auto url = first_url(words, "https://");
  if (!url) url = first_url(words, "http://");
  if (!url) return std::nullopt;
  LoginPrompt p{std::string(*url), std::nullopt};
  for (auto w : words) {
    if (auto c = code_of(w)) {
      p.code = std::string(*c);
      break;
    }
  }
  return p;
}

std::string login_url_payload(const Uuid& id, std::string_view url) {
  std::string out;
  json::Writer(out).begin_object().member("kind", "url").member("loginId", id.to_string()).member("url", url).end_object();
  return out;
}

std::string login_code_payload(const Uuid& id, std::string_view code) {
  std::string out;
  json::Writer(out).begin_object().member("code", code).member("kind", "code").member("loginId", id.to_string()).end_object();
  return out;
}

std::string login_done_payload(const Uuid& id) {
  std::string out;
  json::Writer(out).begin_object().member("kind", "done").member("loginId", id.to_string()).end_object();
  return out;
}

std::string login_error_payload(const Uuid& id, std::string_view message) {
  std::string out;
  json::Writer(out)
      .begin_object()
      .member("kind", "error")
      .member("loginId", id.to_string())
      .member("message", message)
      .end_object();
  return out;
}

std::vector<std::string> login_args(Provider p) {
  if (p == Provider::Claude) return {"auth", "login"};
  return {"login"};
}

}  // namespace tavrix::bridge
