#include "tessary_orvo/projects/shell_hook.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/pytext.hpp"
#include "quillmere/api/project_routes.hpp"
#include "tessary_orvo/file_io.hpp"
#include "tessary_orvo/profile_text.hpp"

namespace tessary_orvo::projects {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view POSIX_FUNCTION = R"SH(
ty_cd_hook() {
    local root route id
    root=$(git -C "$PWD" rev-parse --show-toplevel 2>/dev/null) || root=""
    [ "$root" = "${TY_QUILLMERE_LAST_ROOT:-}" ] && return
    export TY_QUILLMERE_LAST_ROOT="$root"
    if [ -z "$root" ]; then
        unset QUILLMERE_PROJECT_ID
        export ANTHROPIC_BASE_URL="http://localhost:8080/providers/anthropic"
        export OPENAI_BASE_URL="http://localhost:8080/providers/auto/v1"
        export OPENAI_API_BASE="$OPENAI_BASE_URL"
        export AIDER_OPENAI_API_BASE="$OPENAI_BASE_URL"
        export KIMI_BASE_URL="http://localhost:8080/providers/kimi/v1"
        export GOOGLE_GEMINI_BASE_URL="http://localhost:8080"
        return
    fi
    route=$(quillmere-scrivan project add "$root" --quiet --print-route-prefix 2>/dev/null) || return
    [ -z "$route" ] && return
    id="${route##*/}"
    export QUILLMERE_PROJECT_ID="$(printf '%b' "${id//\%/\\x}")"
    export ANTHROPIC_BASE_URL="$route/providers/anthropic"
    export OPENAI_BASE_URL="$route/providers/auto/v1"
    export OPENAI_API_BASE="$route/providers/auto/v1"
    export AIDER_OPENAI_API_BASE="$route/providers/auto/v1"
    export KIMI_BASE_URL="$route/providers/kimi/v1"
    export GOOGLE_GEMINI_BASE_URL="$route"
}
)SH";

constexpr std::string_view ZSH_TRIGGER = R"SH(
typeset -gaU chpwd_functions
chpwd_functions+=(ty_cd_hook)
ty_cd_hook
)SH";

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

constexpr std::string_view FISH_BODY = R"SH(
function ty_cd_hook --on-variable PWD
    set -l root (git -C "$PWD" rev-parse --show-toplevel 2>/dev/null)
    if test "$root" = "$TY_QUILLMERE_LAST_ROOT"
        return
    end
    set -gx TY_QUILLMERE_LAST_ROOT "$root"
    if test -z "$root"
        set -e QUILLMERE_PROJECT_ID
        set -gx ANTHROPIC_BASE_URL "http://localhost:8080/providers/anthropic"
        set -gx OPENAI_BASE_URL "http://localhost:8080/providers/auto/v1"
        set -gx OPENAI_API_BASE "$OPENAI_BASE_URL"
        set -gx AIDER_OPENAI_API_BASE "$OPENAI_BASE_URL"
        set -gx KIMI_BASE_URL "http://localhost:8080/providers/kimi/v1"
        set -gx GOOGLE_GEMINI_BASE_URL "http://localhost:8080"
        return
    end
    set -l route (quillmere-scrivan project add "$root" --quiet --print-route-prefix 2>/dev/null)
    if test -z "$route"
        return
    end
    set -gx QUILLMERE_PROJECT_ID (string unescape --style=url (string replace -r '^.*/' '' "$route"))
    set -gx ANTHROPIC_BASE_URL "$route/providers/anthropic"
    set -gx OPENAI_BASE_URL "$route/providers/auto/v1"
    set -gx OPENAI_API_BASE "$route/providers/auto/v1"
    set -gx AIDER_OPENAI_API_BASE "$route/providers/auto/v1"
    set -gx KIMI_BASE_URL "$route/providers/kimi/v1"
    set -gx GOOGLE_GEMINI_BASE_URL "$route"
end
ty_cd_hook
)SH";

constexpr std::string_view POWERSHELL_BODY = R"PS(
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
        if ($root -eq "") {
            Remove-Item Env:QUILLMERE_PROJECT_ID -ErrorAction SilentlyContinue
            $env:ANTHROPIC_BASE_URL = "http://localhost:8080/providers/anthropic"
            $env:OPENAI_BASE_URL = "http://localhost:8080/providers/auto/v1"
            $env:OPENAI_API_BASE = $env:OPENAI_BASE_URL
            $env:AIDER_OPENAI_API_BASE = $env:OPENAI_BASE_URL
            $env:KIMI_BASE_URL = "http://localhost:8080/providers/kimi/v1"
            $env:GOOGLE_GEMINI_BASE_URL = "http://localhost:8080"
        } else {
            $route = "$(& quillmere-scrivan project add $root --quiet --print-route-prefix 2>$null)".Trim()
            if ($route -ne "") {
                $env:QUILLMERE_PROJECT_ID = [uri]::UnescapeDataString(($route -split '/')[-1])
                $env:ANTHROPIC_BASE_URL = "$route/providers/anthropic"
                $env:OPENAI_BASE_URL = "$route/providers/auto/v1"
                $env:OPENAI_API_BASE = "$route/providers/auto/v1"
                $env:AIDER_OPENAI_API_BASE = "$route/providers/auto/v1"
                $env:KIMI_BASE_URL = "$route/providers/kimi/v1"
                $env:GOOGLE_GEMINI_BASE_URL = $route
            }
        }
    }
    if ($global:__TyOriginalPrompt) {
        & $global:__TyOriginalPrompt
    } else {
        "PS $($executionContext.SessionState.Path.CurrentLocation)$('>' * ($nestedPromptLevel + 1)) "
    }
}
$global:__TyPromptHookInstalled = $true
)PS";

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string rstripped(std::string_view text) { return std::string(common::rstrip(text)); }

std::string without_leading_breaks(std::string_view text) {
  const auto first = text.find_first_not_of("\r\n");
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

struct Block {
  std::size_t begin = std::string::npos;
  std::size_t end = std::string::npos;  // position of the end marker
};

Block find_block(const std::string& text) {
  Block block;
  block.begin = text.find(HOOK_BEGIN);
  if (block.begin != std::string::npos) block.end = text.find(HOOK_END, block.begin + HOOK_BEGIN.size());
  return block;
}

std::string home_folder() { return quillmere::api::expand_user("~").string(); }

std::optional<std::string> shell_of(std::string_view program) {
  const std::string name = common::lower(fs::path(std::string(program)).filename().string());
  if (name == "zsh" || name == "bash" || name == "fish") return name;
  if (name == "pwsh" || name == "pwsh.exe" || name == "powershell" || name == "powershell.exe") return "powershell";
  return std::nullopt;
}

}  // namespace

std::string hook_for_shell(std::string_view shell) {
  std::string body;
  if (shell == "bash") {
    body = std::string(POSIX_FUNCTION) + std::string(BASH_TRIGGER);
  } else if (shell == "zsh") {
    body = std::string(POSIX_FUNCTION) + std::string(ZSH_TRIGGER);
  } else if (shell == "fish") {
    body = FISH_BODY;
  } else if (shell == "powershell") {
    body = POWERSHELL_BODY;
  } else {
    throw std::invalid_argument("unsupported shell: " + common::py_repr(shell));
  }
  return "\n" + std::string(HOOK_BEGIN) + "\n" + trimmed(body) + "\n" + std::string(HOOK_END) + "\n";
}

void write_hook(std::string_view shell, const fs::path& config_path) {
  fs::path backup = config_path;
  backup += HOOK_BACKUP_SUFFIX;
  std::error_code ec;
  const bool exists = fs::exists(config_path, ec);
  std::string text = exists ? read_user_text(config_path) : std::string();
  const Block block = find_block(text);
  if (block.begin != std::string::npos && block.end == std::string::npos) {
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(block.begin), '\n');
    throw UnterminatedHookBlock(config_path.string() + ": line " + std::to_string(line) + " holds \"" +
                                std::string(HOOK_BEGIN) + "\" without \"" + std::string(HOOK_END) +
                                "\" after it; the profile was left unchanged");
  }
  if (exists && !fs::exists(backup, ec)) {
    write_file_atomically(backup, text);
    // The backup is as private as the profile it copies.
    fs::permissions(backup, fs::status(user_file_target(config_path)).permissions(), ec);
  }
  if (block.begin != std::string::npos) {
    std::string kept = rstripped(std::string_view(text).substr(0, block.begin));
    const std::string after = text.substr(block.end + HOOK_END.size());
    if (!after.empty()) kept += "\n" + without_leading_breaks(after);
    text = std::move(kept);
  }
  if (config_path.has_parent_path()) fs::create_directories(config_path.parent_path());
  const std::string hook = hook_for_shell(shell);
  replace_user_file(config_path, rstripped(text) + hook);
}

bool remove_hook(const fs::path& config_path) {
  std::error_code ec;
  if (!fs::exists(config_path, ec)) return false;
  const std::string text = read_user_text(config_path);
  const Block block = find_block(text);
  if (block.begin == std::string::npos || block.end == std::string::npos) return false;
  std::string result = rstripped(std::string_view(text).substr(0, block.begin));
  const std::string after = text.substr(block.end + HOOK_END.size());
  if (!common::strip(after).empty()) {
    result += "\n" + without_leading_breaks(after);
  } else if (!result.empty()) {
    result += "\n";
  }
  replace_user_file(config_path, result);
  return true;
}

std::vector<fs::path> remove_known_hooks(const std::optional<fs::path>& home_dir) {
  const fs::path home = home_dir ? *home_dir : fs::path(home_folder());
  std::vector<fs::path> removed;
  for (const auto& relative : {fs::path("Documents/PowerShell/Microsoft.PowerShell_profile.ps1"),
                                  fs::path("Documents/WindowsPowerShell/Microsoft.PowerShell_profile.ps1"),
                                  fs::path(".bashrc"), fs::path(".zshrc"), fs::path(".config/fish/config.fish")}) {
    if (remove_hook(home / relative)) removed.push_back(home / relative);
  }
  return removed;
}

std::optional<std::string> detect_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell && *shell) return shell_of(shell);
  const char* ps_path = std::getenv("PSModulePath");
  if (ps_path && *ps_path) return "powershell";
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_shell) return shell_of(entry->pw_shell);
  return std::nullopt;
}

fs::path config_path_for_shell(std::string_view shell) { return profile_for_shell(shell, fs::path(home_folder())); }

fs::path profile_for_shell(std::string_view shell, const fs::path& home) {
  if (shell == "zsh") return home / ".zshrc";
  if (shell == "bash") return home / ".bashrc";
  if (shell == "fish") return home / ".config" / "fish" / "config.fish";
  if (shell == "powershell") return home / "Documents" / "PowerShell" / "Microsoft.PowerShell_profile.ps1";
  throw std::invalid_argument("unsupported shell: " + std::string(shell));
}

}  // namespace tessary_orvo::projects
