#pragma once
// The environment every CLI child starts with.

#include <filesystem>

#include "tavrix/bridge/environment.hpp"

namespace tavrix::bridge {

// Removes ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN, CODEX_API_KEY,
// OPENAI_API_KEY and XAI_API_KEY in any letter case, and every name that
// begins with "TAVRIX_" exactly. Everything else passes unchanged.
EnvPairs scrub_child_env(EnvPairs env);

// The scrubbed environment with the CLI's own folder put first on PATH when
// PATH lacks it (npm installs are `#!/usr/bin/env node` scripts whose `node`
// sits beside them), then `extra` added in order (a later pair wins). The
// additions come after the scrub, so it never removes them.
EnvPairs cli_child_env(const EnvPairs& inherited, const std::filesystem::path& cli, const EnvPairs& extra = {});

}  // namespace tavrix::bridge
