/*
 * Generates shell code that re-points the tools' variables when the Git root changes, and installs
 * it in or removes it from profiles. Each shell has its own template and quoting, but all draw on
 * one table of variables, and hook_for_shell puts the result between the markers. write_hook
 * strips earlier blocks before appending, so repeated installs leave one block, and remove_hook
 * relies on the same markers. The remaining functions find the program, the user's shell and its
 * profile.
 */
#include "engine/projects/shell_hook.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/exec_path.hpp"
#include "common/pytext.hpp"
#include "core/api/project_routes.hpp"
#include "settings/file_io.hpp"
#include "engine/profile_text.hpp"
#include "settings/proxy_config/config.hpp"

namespace engine::projects {
namespace fs = std::filesystem;

namespace {

// The variables the hook points at the proxy, with each one's route below
// the base (the proxy's address or the project's prefix). A variable
// that holds a value of the user's (anything but empty or one of the
// proxy's addresses) is left as it is: the user's export, which `env apply`
// kept, stays in force in every folder.
constexpr std::string_view kProgram = "quillmere-scrivan";

// Both texts go unescaped into shell code, so a name has to be a plain identifier and a route must
// hold no quotes, `$` or backslashes.
struct RoutedVariable {
  const char* name;
  const char* route;
};
// Every shell's generator loops over this table, so a new entry reaches all of them. With base B,
// OPENAI_BASE_URL becomes B/providers/auto/v1, while the empty route of GOOGLE_GEMINI_BASE_URL
// gives B alone.
constexpr RoutedVariable kRouted[] = {
    {"ANTHROPIC_BASE_URL", "/providers/anthropic"}, {"OPENAI_BASE_URL", "/providers/auto/v1"},
    {"OPENAI_API_BASE", "/providers/auto/v1"},      {"AIDER_OPENAI_API_BASE", "/providers/auto/v1"},
    {"KIMI_BASE_URL", "/providers/kimi/v1"},         {"GOOGLE_GEMINI_BASE_URL", ""},
};

// `text` as one word of the shell: POSIX shells and fish take it in single
// quotes; a quote inside is closed, escaped and reopened (POSIX), escaped
// with its backslashes (fish) or doubled (PowerShell).
std::string posix_word(std::string_view text) {
  // it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Unlike POSIX shells, fish treats a backslash as an escape inside single quotes, so a\b has to
// become 'a\\b'.
std::string fish_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string powershell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Every "@BASE@" of `text` replaced by the proxy's address and every
// "@PROGRAM@" by the quoted program.
std::string filled(std::string text, const HookTarget& target, const std::string& program) {
  // @BASE@ goes first, so a program path that happens to contain that text is left alone. The
  // search resumes after the inserted value; resuming at its start would never end if the value
  // contained the key.
  for (const auto& [key, value] : {std::pair<std::string_view, const std::string&>{"@BASE@", target.proxy_url},
                                   std::pair<std::string_view, const std::string&>{"@PROGRAM@", program}}) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

// The last root is exported, so a child shell started in the same tree inherits it with the
// variables and skips registration. It is stored before the program runs: a failed registration
// leaves the variables unchanged and is not tried again until the root changes. The id is the
// prefix's last segment, decoded by turning each % into \x for printf: a%20b becomes a\x20b, then
// "a b".
std::string posix_function(const HookTarget& target) {
  std::string out = R"SH(
ty_cd_hook() {
    local root route id base
    root=$(git -C "$PWD" rev-parse --show-toplevel 2>/dev/null) || root=""
    [ "$root" = "${TY_QUILLMERE_LAST_ROOT:-}" ] && return
    export TY_QUILLMERE_LAST_ROOT="$root"
    if [ -z "$root" ]; then
        unset QUILLMERE_PROJECT_ID
        base="@BASE@"
    else
        route=$(@PROGRAM@ project add "$root" --quiet --print-route-prefix 2>/dev/null) || return
        [ -z "$route" ] && return
        id="${route##*/}"
        export QUILLMERE_PROJECT_ID="$(printf '%b' "${id//\%/\\x}")"
        base="$route"
    fi
)SH";
  // The slash in the last pattern keeps a longer port from matching: a base ending in :80 does not
  // claim a value ending in :8080. An unset variable counts as empty and is set.
  for (const auto& v : kRouted)
    out += std::string("    case \"${") + v.name + ":-}\" in \"\"|@BASE@|@BASE@/*) export " + v.name + "=\"$base" +
           v.route + "\" ;; esac\n";
  return filled(out + "}\n", target, posix_word(target.program));
}

// The -U flag keeps array entries unique, so sourcing the profile again adds no second call. The
// last line handles the folder the shell starts in, for which chpwd does not fire.
constexpr std::string_view ZSH_TRIGGER = R"SH(
typeset -gaU chpwd_functions
chpwd_functions+=(ty_cd_hook)
ty_cd_hook
)SH";

// The added semicolons make the test match whole entries. An empty PROMPT_COMMAND becomes
// "ty_cd_hook;:", which a second sourcing recognises and leaves alone. The cd wrapper passes on a
// failed cd's status, but returns 0 after a successful one so that a failing hook does not make cd
// look failed.
constexpr std::string_view BASH_TRIGGER = R"SH(
case ";${PROMPT_COMMAND:-};" in
  *";ty_cd_hook;"*) ;;
  *) PROMPT_COMMAND="ty_cd_hook;${PROMPT_COMMAND:-:}" ;;
esac
if ! declare -F cd >/dev/null; then
    cd() { builtin cd "$@" || return; ty_cd_hook; return 0; }
fi
ty_cd_hook
)SH";

// Fish runs the function whenever PWD changes; the call appended at the end covers the starting
// folder. As in the POSIX version, the root is remembered before registration, and an empty route
// returns with the variables untouched.
std::string fish_body(const HookTarget& target) {
  std::string out = R"SH(
function ty_cd_hook --on-variable PWD
    set -l root (git -C "$PWD" rev-parse --show-toplevel 2>/dev/null)
    if test "$root" = "$TY_QUILLMERE_LAST_ROOT"
        return
    end
    set -gx TY_QUILLMERE_LAST_ROOT "$root"
    set -l base "@BASE@"
    if test -z "$root"
        set -e QUILLMERE_PROJECT_ID
    else
        set -l route (@PROGRAM@ project add "$root" --quiet --print-route-prefix 2>/dev/null)
        if test -z "$route"
            return
        end
        set -gx QUILLMERE_PROJECT_ID (string unescape --style=url (string replace -r '^.*/' '' "$route"))
        set base "$route"
    end
)SH";
  // The quotes turn an unset variable into one empty argument, which the empty alternative of the
  // pattern matches. The base is read as a regular expression here.
  for (const auto& v : kRouted)
    out += std::string("    if string match -qr '^(|@BASE@(/.*)?)$' -- \"$") + v.name + "\"\n        set -gx " + v.name +
           " \"$base" + v.route + "\"\n    end\n";
  return filled(out + "end\nty_cd_hook\n", target, fish_word(target.program));
}

// The flag guards the saved prompt: loading the profile twice would otherwise save the hook's own
// prompt as the original, and it would call itself without end. The last root starts as $null,
// which differs from "", so even a first prompt outside any tree sets the variables. A failed
// registration sets $base to $null, which skips the assignments.
constexpr std::string_view POWERSHELL_TEMPLATE = R"PS(
if (-not $global:__TyPromptHookInstalled) {
    if (Test-Path Function:\prompt) {
        $global:__TyOriginalPrompt = (Get-Item Function:\prompt).ScriptBlock
    } else {
        $global:__TyOriginalPrompt = $null
    }
}
function global:prompt {
    $root = (& git -C $PWD.Path rev-parse --show-toplevel 2>$null)
    if ($LASTEXITCODE -ne 0) { $root = "" }
    $root = "$root".Trim()
    if ($root -ne $global:TY_QUILLMERE_LAST_ROOT) {
        $global:TY_QUILLMERE_LAST_ROOT = $root
        $base = "@BASE@"
        if ($root -eq "") {
            Remove-Item Env:QUILLMERE_PROJECT_ID -ErrorAction SilentlyContinue
        } else {
            $route = "$(& @PROGRAM@ project add $root --quiet --print-route-prefix 2>$null)".Trim()
            if ($route -eq "") { $base = $null } else {
                $env:QUILLMERE_PROJECT_ID = [uri]::UnescapeDataString(($route -split '/')[-1])
                $base = $route
            }
        }
        if ($base) {
@ROUTED@        }
    }
    if ($global:__TyOriginalPrompt) {
        & $global:__TyOriginalPrompt
    } else {
        "PS $($executionContext.SessionState.Path.CurrentLocation)$('>' * ($nestedPromptLevel + 1)) "
    }
}
$global:__TyPromptHookInstalled = $true
)PS";

// Drops the line breaks at the ends of the raw string templates so that the markers sit directly
// against the body.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string home_folder() { return core::api::expand_user("~").string(); }

// Goes by the file name alone: /usr/bin/zsh gives "zsh", while /bin/dash gives none.
std::optional<std::string> shell_of(std::string_view program) {
  const std::string name = common::lower(fs::path(std::string(program)).filename().string());
  if (name == "zsh" || name == "bash" || name == "fish") return name;
  if (name == "pwsh" || name == "pwsh.exe" || name == "powershell" || name == "powershell.exe") return "powershell";
  return std::nullopt;
}

}  // namespace

HookTarget current_hook_target() {
  HookTarget target{settings::proxy_config::configured_proxy_url(), std::string(kProgram)};
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  // The name is checked because another executable may be running this code, and the hook would
  // then call a program without the `project add` command.
  if (!ec && self.filename() == kProgram) {
    target.program = self.string();
  } else if (const auto found = common::find_on_path(kProgram)) {
    // A PATH entry can be relative, while the hook runs from whatever folder the shell is in, so
    // the path is made absolute.
    target.program = fs::absolute(*found, ec).lexically_normal().string();
  }
  return target;
}

std::string hook_for_shell(std::string_view shell, const HookTarget& target) {
  std::string body;
  if (shell == "bash") {
    body = posix_function(target) + std::string(BASH_TRIGGER);
  } else if (shell == "zsh") {
    body = posix_function(target) + std::string(ZSH_TRIGGER);
  } else if (shell == "fish") {
    body = fish_body(target);
  } else if (shell == "powershell") {
    std::string routed;
    // -not covers both unset and empty. The (/|$) ending does the job of the slash in the POSIX
    // pattern.
    for (const auto& v : kRouted)
      routed += std::string("            if (-not $env:") + v.name + " -or $env:" + v.name +
                " -match '^@BASE@(/|$)') { $env:" + v.name + " = \"$base" + v.route +
                "\" }\n";
    body = std::string(POWERSHELL_TEMPLATE);
    // Has to precede filled, because the inserted lines carry @BASE@ themselves. 8 is the length
    // of "@ROUTED@".
    body.replace(body.find("@ROUTED@"), 8, routed);
    body = filled(body, target, powershell_word(target.program));
  } else {
    throw std::invalid_argument("unsupported shell: " + common::py_repr(shell));
  }
  // write_hook cuts exactly one character off each end of this text, so the outer line breaks have
  // to stay single.
  return "\n" + std::string(HOOK_BEGIN) + "\n" + trimmed(body) + "\n" + std::string(HOOK_END) + "\n";
}

void write_hook(std::string_view shell, const fs::path& config_path, const HookTarget& target) {
  fs::path backup = config_path;
  backup += HOOK_BACKUP_SUFFIX;
  std::error_code ec;
  // symlink_status looks at the link itself, so a profile that is a dangling link still counts as
  // existing.
  const bool exists = fs::exists(fs::symlink_status(config_path, ec));
  const std::string raw = exists ? read_user_bytes(config_path) : std::string();
  // Comes before the first write, so a refused profile gets no backup either.
  refuse_unterminated_block(config_path, raw, HOOK_BEGIN, HOOK_END);
  // An existing backup is never overwritten: by a later install the profile may already hold the
  // block, and the copy from before it would be lost.
  if (exists && !fs::exists(backup, ec)) {
    settings::write_file_atomically(backup, raw);
    // The backup is as private as the profile it copies.
    fs::permissions(backup, fs::status(user_file_target(config_path)).permissions(), ec);
  }
  // A bare file name has no parent, and creating an empty path would fail.
  if (config_path.has_parent_path()) fs::create_directories(config_path.parent_path());
  // Throws for an unsupported shell while the profile is still untouched.
  const std::string hook = hook_for_shell(shell, target);
  // The block without the blank line before it and the line end after it,
  // in "\n" lines (a shell reads a CR into the line); removal gives back
  // the profile's bytes.
  const std::string block = hook.substr(1, hook.size() - 2);
  replace_user_file(config_path,
                    append_marked_block(strip_marked_blocks_exact(raw, HOOK_BEGIN, HOOK_END), block, "\n"));
}

bool remove_hook(const fs::path& config_path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(config_path, ec))) return false;
  const std::string raw = read_user_bytes(config_path);
  // Where write_hook throws, removal just reports false, so remove_known_hooks can go on to the
  // next profile.
  if (unterminated_block(raw, HOOK_BEGIN, HOOK_END)) return false;
  const std::string stripped = strip_marked_blocks_exact(raw, HOOK_BEGIN, HOOK_END);
  // Without a block there is nothing to write, and the file is not replaced by an identical copy.
  if (stripped == raw) return false;
  replace_user_file(config_path, stripped);
  return true;
}

std::vector<fs::path> remove_known_hooks(const std::optional<fs::path>& home_dir) {
  const fs::path home = home_dir ? *home_dir : fs::path(home_folder());
  std::vector<fs::path> removed;
  // Has to include every path profile_for_shell can return, or a hook installed there would
  // outlive removal.
  for (const auto& relative : {fs::path("Documents/PowerShell/Microsoft.PowerShell_profile.ps1"),
                                  fs::path("Documents/WindowsPowerShell/Microsoft.PowerShell_profile.ps1"),
                                  fs::path(".bashrc"), fs::path(".zshrc"), fs::path(".config/fish/config.fish")}) {
    if (remove_hook(home / relative)) removed.push_back(home / relative);
  }
  return removed;
}

std::optional<std::string> detect_shell() {
  const char* shell = std::getenv("SHELL");
  // A non-empty $SHELL settles the matter: if it names an unsupported shell the answer is none,
  // and neither PSModulePath nor the account record is consulted.
  if (shell && *shell) return shell_of(shell);
  const char* ps_path = std::getenv("PSModulePath");
  if (ps_path && *ps_path) return "powershell";
  // The record lies in storage that a later getpwuid call may overwrite; shell_of returns its own
  // string, so nothing keeps pointing into it.
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_shell) return shell_of(entry->pw_shell);
  return std::nullopt;
}

fs::path config_path_for_shell(std::string_view shell) { return profile_for_shell(shell, fs::path(home_folder())); }

fs::path profile_for_shell(std::string_view shell, const fs::path& home) {
  if (shell == "zsh") return home / ".zshrc";
  if (shell == "bash") return home / ".bashrc";
  if (shell == "fish") return home / ".config" / "fish" / "config.fish";
  if (shell == "powershell") return home / "Documents" / "PowerShell" / "Microsoft.PowerShell_profile.ps1";
  // The name stands unquoted here, unlike in hook_for_shell's message.
  throw std::invalid_argument("unsupported shell: " + std::string(shell));
}

}  // namespace engine::projects
