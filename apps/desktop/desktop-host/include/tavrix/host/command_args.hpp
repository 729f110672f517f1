#pragma once
// The checks that the session commands make of their own arguments, once the
// router has read them: pure, in the order the commands make them, so that
// the first failing one decides the answer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/common/result.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/host/host_error.hpp"

namespace tavrix::host {

// The most characters (Unicode scalar values) of a message text and of an
// editor context.
inline constexpr std::size_t kMaxMessageChars = 200000;

// The message and context of `cli_send`, both valid UTF-8 (the router's
// reader refuses anything else). In this order: a text that is empty or only
// Unicode White_Space is EmptyMessage; a text of more than the limit is
// MessageTooLong; a context of more than the limit is ContextTooLong. Both
// are counted untrimmed; an empty or blank context passes. The text is sent
// as it stands: the trimming only decides whether it is empty.
Result<void, HostError> check_send_args(std::string_view text, std::string_view context);

// More than `kMaxMessageChars` scalar values in valid UTF-8 `text`.
bool over_char_limit(std::string_view text) noexcept;

// `cli_session_close`'s `deleteHistory`: absent and null mean false.
constexpr bool purge_history_arg(std::optional<bool> delete_history) noexcept {
  return delete_history.value_or(false);
}

// The answers of the session commands: {"turnId":"…"} for `cli_send`, the
// empty object for `cli_interrupt`, `cli_session_close` and `cli_sign_out`,
// {"sessionId":"…"} for `cli_session_open`.
std::string turn_answer(const Uuid& turn_id);
std::string session_answer(const Uuid& session_id);
inline constexpr std::string_view kEmptyAnswer = "{}";

}  // namespace tavrix::host
