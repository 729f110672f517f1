/*
 * Finds a sign-in address and an optional code in a CLI's terminal output, and builds the JSON
 * payloads of the login events. Text fed in pieces loses its escape sequences, gathers in one
 * growing buffer and is cut into words at white space; each completed word is checked for an
 * address as it ends. url() and prompt() also try the unfinished last word, so an address at the
 * very end counts before white space follows it.
 */
#include <algorithm>

#include "tavrix/bridge/login.hpp"
#include "tavrix/common/json.hpp"
#include "tavrix/common/unicode.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::bridge {

// state_ outlives the call, so a sequence split between two feeds is still removed: "\x1b[3" and
// then "1mHi" add only "Hi".
void AnsiStripper::feed(std::string_view text, std::string& out) {
  // Escape sequences are ASCII, so bytes are enough, except where a whole
  // character is removed (the one after an escape).
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    switch (state_) {
      case State::text:
        if (c == '\x1b') {
          state_ = State::escape;
        } else {
          out += c;
        }
        ++i;
        break;
      case State::escape:
        if (c == '[') {
          state_ = State::csi;
          ++i;
        } else if (c == ']') {
          state_ = State::osc;
          ++i;
        } else {
          (void)utf8::decode_one(text, i);  // the escape and this character go
          state_ = State::text;
        }
        break;
      case State::csi:
        // Parameters such as "1;31" lie below '@', so the first byte in this range ends the
        // sequence. The opening '[' is in the range too, but was consumed in the escape state.
        if (c >= '@' && c <= '~') state_ = State::text;
        ++i;
        break;
      case State::osc:
        if (c == '\a') {
          state_ = State::text;
        } else if (c == '\x1b') {
          state_ = State::osc_escape;
        }
        ++i;
        break;
      case State::osc_escape:
        (void)utf8::decode_one(text, i);  // the escape and the one character after it
        state_ = State::text;
        break;
    }
  }
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AnsiStripper().feed(text, out);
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

bool code_char(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Lowercase letters survive the trimming in code_of, so "aABC-1234" fails as a whole instead of
// being cut down to "ABC-1234".
bool kept_char(char c) noexcept { return (c >= 'a' && c <= 'z') || code_char(c) || c == '-'; }

bool code_half(std::string_view s) noexcept {
  return s.size() >= 3 && s.size() <= 5 && std::all_of(s.begin(), s.end(), code_char);
}

// "(ABCD-1234)." gives "ABCD-1234". "AB-1234" fails on its short first half, and "ABC-DEF-123"
// fails because everything after the first dash must be one half.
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

void LoginScanner::feed(std::string_view text) {
  // Invalid bytes are read as U+FFFD, so the words can be cut at Unicode
  // white space.
  if (utf8::is_valid(text)) {
    stripper_.feed(text, plain_);
  } else {
    stripper_.feed(utf8::to_lossy(text), plain_);
  }
  // Only words that the new text completed are looked at; the last one may
  // still grow.
  std::size_t pos = word_start_;
  while (pos < plain_.size()) {
    std::size_t next = pos;
    const char32_t c = utf8::decode_one(plain_, next);
    if (unicode::is_white_space(c)) {
      // In a run of white space pos equals word_start_, and no empty word is looked at.
      if (pos > word_start_) look_at(std::string_view(plain_).substr(word_start_, pos - word_start_));
      // An offset, not a pointer, because plain_ may reallocate as it grows. It stays at the start
      // of an unfinished word until a later feed completes it.
      word_start_ = next;
    }
    pos = next;
  }
}

void LoginScanner::look_at(std::string_view word) {
  if (!https_) {
    if (auto c = url_candidate(word, "https://"); c && c->size() > 8) https_ = std::string(*c);
  }
  if (!http_) {
    // A word with "https://" is an http candidate only through a later
    // "http://"... which it cannot hold before its "https://" is tried.
    if (word.find("https://") == std::string_view::npos) {
      if (auto c = url_candidate(word, "http://"); c && c->size() > 8) http_ = std::string(*c);
    }
  }
}

// Order of preference: completed https, unfinished https, completed http, unfinished http. An
// address taken from the last word may still be cut short if more text follows.
std::optional<std::string> LoginScanner::url() const {
  std::optional<std::string> url = https_;
  const std::string_view last = std::string_view(plain_).substr(word_start_);
  if (!url && !last.empty()) {
    if (auto c = url_candidate(last, "https://"); c && c->size() > 8) url = std::string(*c);
  }
  if (!url) url = http_;
  if (!url && !last.empty() && last.find("https://") == std::string_view::npos) {
    if (auto c = url_candidate(last, "http://"); c && c->size() > 8) url = std::string(*c);
  }
  return url;
}

std::optional<LoginPrompt> LoginScanner::prompt() const {
  auto url = this->url();
  if (!url) return std::nullopt;
  LoginPrompt p{*url, std::nullopt};
  // The whole text is searched, so a code printed before the address is found too; the first match
  // wins.
  for (auto w : unicode::split_white_space(plain_)) {
    if (auto code = code_of(w)) {
      p.code = std::string(*code);
      break;
    }
  }
  return p;
}

bool LoginScanner::has_https() const {
  auto u = url();
  return u && u->starts_with("https://");
}

std::optional<LoginPrompt> find_login_prompt(std::string_view text) {
  LoginScanner scanner;
  scanner.feed(text);
  return scanner.prompt();
}

std::string login_url_payload(const Uuid& id, std::string_view url) {
  std::string out;
  // Here and in the payloads below, members are added in alphabetical order of their keys.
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
