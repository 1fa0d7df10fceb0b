// Shell completion for spitool, generated from the command table itself, so
// that the words a shell offers are exactly those that --help lists.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace spitool {

// The completion script for `shell` (bash, zsh or fish); empty for another.
std::string CompletionScript(const CLI::App& app, const std::string& shell);

}  // namespace spitool
