
# >>> quillmere cd-hook >>>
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
# <<< quillmere cd-hook <<<
