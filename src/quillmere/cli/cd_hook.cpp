/*
 * Installs and removes a marked block in a shell profile that registers a git project when the
 * user enters its directory. The block is built from a fixed body per shell and wrapped in a begin
 * and an end marker, and these markers are how a later run finds it again. Writing and removing
 * both read the whole profile, split it around the block and replace the file with the joined
 * result. The split runs before the backup and the write, so a damaged block stops the work while
 * the profile is still untouched.
 */
#include "quillmere/cli/cd_hook.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/pytext.hpp"
#include "tessary_orvo/profile_text.hpp"
#include "tessary_orvo/projects/shell_hook.hpp"

namespace quillmere::cli {

namespace fs = std::filesystem;
using tessary_orvo::projects::HOOK_BACKUP_SUFFIX;
using tessary_orvo::projects::HOOK_BEGIN;
using tessary_orvo::projects::HOOK_END;

namespace {

// The -U flag keeps the array's entries unique, so loading the profile twice in one shell does not
// run the hook twice per directory change. The inner parentheses start the job in a subshell,
// which keeps job messages off the terminal.
constexpr std::string_view kZshBody =
    "ty_cd_hook() {\n"
    "    if [ -d \".git\" ] && command -v quillmere >/dev/null 2>&1; then\n"
    "        (quillmere register \"$PWD\" --quiet >/dev/null 2>&1 &)\n"
    "    fi\n"
    "}\n"
    "typeset -gaU chpwd_functions\n"
    "chpwd_functions+=(ty_cd_hook)";

// Runs before each prompt, not just after a directory change. When PROMPT_COMMAND is unset or
// empty, the ":" no-op takes its place after the semicolon.
constexpr std::string_view kBashBody =
    "ty_cd_hook() {\n"
    "    if [ -d \".git\" ] && command -v quillmere >/dev/null 2>&1; then\n"
    "        (quillmere register \"$PWD\" --quiet >/dev/null 2>&1 &)\n"
    "    fi\n"
    "}\n"
    "PROMPT_COMMAND=\"ty_cd_hook;${PROMPT_COMMAND:-:}\"";

constexpr std::string_view kFishBody =
    "function ty_cd_hook --on-variable PWD\n"
    "    if test -d .git\n"
    "        if command -v quillmere >/dev/null 2>&1\n"
    "            quillmere register \"$PWD\" --quiet >/dev/null 2>&1 &\n"
    "        end\n"
    "    end\n"
    "end";

// The user's own prompt is saved first and called at the end, so its look is kept. The path goes
// in through -ArgumentList because a job's script block does not see the caller's local variables,
// and Out-Null keeps the job object out of the prompt text.
constexpr std::string_view kPowerShellBody =
    "$global:__TyOriginalPrompt = if (Test-Path Function:prompt) { Get-Item Function:prompt } else { $null }\n"
    "function global:prompt {\n"
    "    if (Test-Path -PathType Container \".git\") {\n"
    "        if (Get-Command quillmere -ErrorAction SilentlyContinue) {\n"
    "            Start-Job -ScriptBlock {\n"
    "                param($p) quillmere register $p --quiet\n"
    "            } -ArgumentList $PWD.Path | Out-Null\n"
    "        }\n"
    "    }\n"
    "    if ($global:__TyOriginalPrompt) { & $global:__TyOriginalPrompt }\n"
    "    else { \"PS $($executionContext.SessionState.Path.CurrentLocation)$('>' * ($nestedPromptLevel + 1)) \" }\n"
    "}";

[[noreturn]] void unsupported(std::string_view shell) {
  throw std::invalid_argument("unsupported shell: " + common::py_repr(shell));
}

// The text before the first block and the text after its end marker (line
// feeds at its start removed); nullopt when there is no begin marker. A
// begin marker without an end marker after it leaves the block's extent
// unknown: refused, naming its line, before anything is written.
struct Split {
  std::string before;
  std::string after;
};

std::optional<Split> split_at_block(const fs::path& path, const std::string& text) {
  const auto begin = text.find(HOOK_BEGIN);
  if (begin == std::string::npos) return std::nullopt;
  // The search starts behind the begin marker, so an end marker earlier in the file does not close
  // the block.
  const auto end = text.find(HOOK_END, begin + HOOK_BEGIN.size());
  if (end == std::string::npos) {
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(begin), '\n');
    throw tessary_orvo::UnterminatedBlock(path.string() + ": line " + std::to_string(line) + " holds \"" +
                                          std::string(HOOK_BEGIN) + "\" without \"" + std::string(HOOK_END) +
                                          "\" after it; the profile was left unchanged");
  }
  std::string after = text.substr(end + HOOK_END.size());
  // When nothing but line feeds is left, find_first_not_of gives npos and the whole rest is
  // erased.
  after.erase(0, after.find_first_not_of('\n') == std::string::npos ? after.size() : after.find_first_not_of('\n'));
  return Split{text.substr(0, begin), std::move(after)};
}

}  // namespace

// The result starts and ends with a line feed, so it can be put straight after text whose trailing
// whitespace was removed.
std::string hook_for_shell(std::string_view shell) {
  std::string_view body;
  if (shell == "zsh") {
    body = kZshBody;
  } else if (shell == "bash") {
    body = kBashBody;
  } else if (shell == "fish") {
    body = kFishBody;
  } else if (shell == "powershell") {
    body = kPowerShellBody;
  } else {
    unsupported(shell);
  }
  return "\n" + std::string(HOOK_BEGIN) + "\n" + std::string(body) + "\n" + std::string(HOOK_END) + "\n";
}

void write_hook(std::string_view shell, const fs::path& config_path) {
  // Built first, so an unknown shell name throws before the profile is read or changed.
  const std::string block = hook_for_shell(shell);
  std::error_code ec;
  const bool exists = fs::exists(config_path, ec);
  const std::string text = exists ? tessary_orvo::read_user_text(config_path) : std::string();
  const auto split = split_at_block(config_path, text);
  fs::path backup = config_path;
  backup += HOOK_BACKUP_SUFFIX;
  // The target is resolved before copying, while the backup name is formed from the path as given.
  if (exists) tessary_orvo::copy_backup_once(tessary_orvo::user_file_target(config_path), backup);
  std::string result;
  if (split) {
    // Running this again with the same block gives the same text. A profile "A" becomes "A", the
    // block, and on the next run the text before the marker is "A" plus a line feed, which rstrip
    // cuts back to "A". Text after the block keeps one blank line between.
    result = std::string(common::rstrip(split->before)) + block;
    if (!split->after.empty()) result += "\n" + split->after;
  } else {
    result = std::string(common::rstrip(text)) + block;
  }
  // A bare file name has no parent, and create_directories on an empty path would fail.
  if (config_path.has_parent_path()) fs::create_directories(config_path.parent_path());
  tessary_orvo::replace_user_file(config_path, result);
}

void remove_hook(const fs::path& config_path) {
  std::error_code ec;
  // With an error code passed, a failed lookup reads as false, so a profile that cannot be checked
  // is left alone like a missing one.
  if (!fs::exists(config_path, ec)) return;
  const std::string text = tessary_orvo::read_user_text(config_path);
  const auto split = split_at_block(config_path, text);
  if (!split) return;
  // The blank lines around the block go with it: "A", the block and "B" end as "A" and "B" on
  // consecutive lines.
  tessary_orvo::replace_user_file(config_path, std::string(common::rstrip(split->before)) + "\n" + split->after);
}

std::optional<std::string> detect_shell() { return tessary_orvo::projects::detect_shell(); }

fs::path config_path_for_shell(std::string_view shell) {
  // Checked here so that a bad name gets the same message as in hook_for_shell.
  if (shell != "zsh" && shell != "bash" && shell != "fish" && shell != "powershell") unsupported(shell);
  return tessary_orvo::projects::config_path_for_shell(shell);
}

}  // namespace quillmere::cli
