#pragma once
// Shell completion scripts made from the command table itself: every
// command, sub-command and option of the CLI11 application is walked, so the
// scripts follow the table as it changes.
#include <string>

#include <CLI/CLI.hpp>

namespace qel::cmd {

// A bash script that completes prog's commands and options (source it, or
// drop it into the bash-completion directory under prog's name).
std::string BashCompletion(const CLI::App& app, const std::string& prog);
// The same for zsh (a #compdef file for fpath, or sourced after compinit).
std::string ZshCompletion(const CLI::App& app, const std::string& prog);

}  // namespace qel::cmd
