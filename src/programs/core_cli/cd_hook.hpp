// The core command line's shell change-directory hook: a marked block in the
// user's shell profile that runs `quillmere register "$PWD" --quiet` in the
// background whenever the shell stands in a folder holding `.git` (zsh and
// fish after each change of folder, bash and PowerShell before each prompt).
//
// The markers are those of the project registry's newer hook
// (engine/projects/shell_hook), so installing either replaces the
// other. Shell detection, the profile paths and the writing of users' files
// (one-step replacement keeping mode, owner and links; the one-time
// ".ty-backup") are that module's and tessary_orvo/profile_text's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace programs::core_cli {

/// The block of "zsh", "bash", "fish" or "powershell": a line feed, the begin
/// marker, the shell's body, the end marker, each on its own line. Throws
/// std::invalid_argument "unsupported shell: '<name>'" for any other name
/// (letter case counts).
std::string hook_for_shell(std::string_view shell);

/// Installs the shell's block into the profile, replacing the first block
/// already there (text after it is kept, one empty line between; blank
/// lines before it are dropped); keeps a one-time backup of an existing
/// profile. The user's lines keep their bytes and their own line ends (CR
/// LF, LF, lone CR; a last line without a line end stays without one, the
/// block then ending the file the same way, so remove_hook gives the bytes
/// back). The block's lines end in "\n" for zsh, bash and fish (which read a
/// CR into the line) and in the profile's dominant line end for PowerShell. Throws std::invalid_argument
/// before touching anything for an unsupported shell,
/// engine::UnterminatedBlock (naming the line; the profile left
/// byte-identical) for a begin marker without an end marker after it, the
/// decode error for a profile that is not UTF-8, and
/// std::filesystem::filesystem_error.
void write_hook(std::string_view shell, const std::filesystem::path& config_path);

/// Removes the first block, the user's lines kept as write_hook describes;
/// nothing is written for a missing profile or one without the begin marker. Throws as write_hook for an unterminated block.
void remove_hook(const std::filesystem::path& config_path);

/// The user's shell from $SHELL (or PowerShell by $PSModulePath, or the
/// account's login shell); nullopt when none of the four is recognised.
std::optional<std::string> detect_shell();

/// The profile of a supported shell below the home folder. Throws
/// std::invalid_argument "unsupported shell: '<name>'".
std::filesystem::path config_path_for_shell(std::string_view shell);

}  // namespace programs::core_cli
