#include "programs/core_cli/cd_hook.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/pytext.hpp"
#include "engine/profile_text.hpp"
#include "engine/projects/shell_hook.hpp"

namespace programs::core_cli {

namespace fs = std::filesystem;
using engine::projects::HOOK_BACKUP_SUFFIX;
using engine::projects::HOOK_BEGIN;
using engine::projects::HOOK_END;

namespace {

constexpr std::string_view kZshBody =
    "ty_cd_hook() {\n"
    "    if [ -d \".git\" ] && command -v quillmere >/dev/null 2>&1; then\n"
    "        (quillmere register \"$PWD\" --quiet >/dev/null 2>&1 &)\n"
    "    fi\n"
    "}\n"
    "typeset -gaU chpwd_functions\n"
    "chpwd_functions+=(ty_cd_hook)";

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
// ends at its start removed); nullopt when there is no begin marker. A
// begin marker without an end marker after it leaves the block's extent
// unknown: refused, naming its line, before anything is written.
struct Split {
  std::string before;
  std::string after;
  // The end marker is the file's last text, with no line end after it.
  bool block_ends_file = false;
};

std::optional<Split> split_at_block(const fs::path& path, const std::string& text) {
  const auto begin = text.find(HOOK_BEGIN);
  if (begin == std::string::npos) return std::nullopt;
  const auto end = text.find(HOOK_END, begin + HOOK_BEGIN.size());
  if (end == std::string::npos) {
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(begin), '\n');
    throw engine::UnterminatedBlock(path.string() + ": line " + std::to_string(line) + " holds \"" +
                                          std::string(HOOK_BEGIN) + "\" without \"" + std::string(HOOK_END) +
                                          "\" after it; the profile was left unchanged");
  }
  Split split{text.substr(0, begin), text.substr(end + HOOK_END.size())};
  split.block_ends_file = split.after.empty();
  split.after.erase(0, std::min(split.after.find_first_not_of("\r\n"), split.after.size()));
  return split;
}

bool ends_in_line_end(std::string_view text) { return !text.empty() && (text.back() == '\n' || text.back() == '\r'); }

// `text` up to and with the line end of its last line that holds more than
// blanks (ASCII whitespace): the blank lines after it go, its own line end
// (CR LF, LF or CR) stays.
std::string without_trailing_blank_lines(std::string_view text) {
  const auto last = text.find_last_not_of(" \t\f\v\r\n");
  if (last == std::string_view::npos) return {};
  const auto eol = text.find_first_of("\r\n", last + 1);
  if (eol == std::string_view::npos) return std::string(text.substr(0, last + 1));
  return std::string(text.substr(0, eol + (text.substr(eol, 2) == "\r\n" ? 2 : 1)));
}

// The user's text before the block as a write keeps it. A block that ends
// the file without a line end was put after a last line that had none: the
// line end before the block is then the hook's, not the user's.
std::string user_head(const Split& split) {
  std::string head = without_trailing_blank_lines(split.before);
  if (split.block_ends_file && ends_in_line_end(head)) {
    head.pop_back();
    if (!head.empty() && head.back() == '\r') head.pop_back();
  }
  return head;
}

}  // namespace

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
  const std::string hook = hook_for_shell(shell);
  std::error_code ec;
  const bool exists = fs::exists(config_path, ec);
  // The bytes as they are: each of the user's lines keeps its own line end.
  const std::string raw = exists ? engine::read_user_bytes(config_path) : std::string();
  const auto split = split_at_block(config_path, raw);
  fs::path backup = config_path;
  backup += HOOK_BACKUP_SUFFIX;
  if (exists) engine::copy_backup_once(engine::user_file_target(config_path), backup);

  const std::string head = split ? user_head(*split) : without_trailing_blank_lines(raw);
  const std::string after = split ? split->after : std::string();
  const std::string user_eol(engine::dominant_line_end(split ? split->before + split->after : raw));
  // Lines the hook adds end as most of the file's lines do, except in the
  // POSIX shells and fish: they read a CR before a line feed as part of the
  // line, and the block would break the profile's start-up.
  const std::string block_eol = shell == "powershell" ? user_eol : "\n";
  std::string block;
  for (const char c : std::string_view(hook).substr(1, hook.size() - 2)) {
    if (c == '\n') block += block_eol;
    else block += c;
  }
  // A last line without a line end keeps having none: the block goes after
  // it and ends the file the same way, so removal gives the bytes back.
  const bool no_final_line_end = !head.empty() && !ends_in_line_end(head) && after.empty();
  std::string result = head;
  if (!ends_in_line_end(head)) result += user_eol;
  result += block;
  if (!no_final_line_end) result += block_eol;
  if (!after.empty()) result += block_eol + after;
  if (config_path.has_parent_path()) fs::create_directories(config_path.parent_path());
  engine::replace_user_file(config_path, result);
}

void remove_hook(const fs::path& config_path) {
  std::error_code ec;
  if (!fs::exists(config_path, ec)) return;
  const std::string raw = engine::read_user_bytes(config_path);
  const auto split = split_at_block(config_path, raw);
  if (!split) return;
  std::string result = user_head(*split);
  const bool gave_back_last_line = split->block_ends_file && !result.empty();
  if (!ends_in_line_end(result) && !gave_back_last_line)
    result += engine::dominant_line_end(split->before + split->after);
  engine::replace_user_file(config_path, result + split->after);
}

std::optional<std::string> detect_shell() { return engine::projects::detect_shell(); }

fs::path config_path_for_shell(std::string_view shell) {
  if (shell != "zsh" && shell != "bash" && shell != "fish" && shell != "powershell") unsupported(shell);
  return engine::projects::config_path_for_shell(shell);
}

}  // namespace programs::core_cli
