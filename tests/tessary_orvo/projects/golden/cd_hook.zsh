
# >>> quillmere cd-hook >>>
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

typeset -gaU chpwd_functions
chpwd_functions+=(ty_cd_hook)
ty_cd_hook
# <<< quillmere cd-hook <<<
