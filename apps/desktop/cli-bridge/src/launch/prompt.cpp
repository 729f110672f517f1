#include "tavrix/bridge/launch.hpp"
#include "tavrix/common/unicode.hpp"

namespace tavrix::bridge {

std::string build_prompt(bool is_codex, bool first_turn, std::string_view instructions, std::string_view context,
                         std::string_view user_text) {
  // Leading white space of the context is kept: it may be indentation.
  std::string_view ctx = unicode::trim_end_white_space(context);
  if (ctx.empty()) ctx = "(no editor context)";
  std::string out;
  const bool with_instructions = is_codex && first_turn;
  out.reserve((with_instructions ? instructions.size() + 2 : 0) + ctx.size() + user_text.size() + 36);
  // Claude gets its instructions through --append-system-prompt-file.
  if (with_instructions) {
    out += instructions;
    out += "\n\n";
  }
  out += "# Tavrix context\n";
  out += ctx;
  out += "\n\n# User request\n";
  out += user_text;
  return out;
}

}  // namespace tavrix::bridge
