
# >>> quillmere cd-hook >>>
ty_cd_hook() {
    local root route id base
    root=$(git -C "$PWD" rev-parse --show-toplevel 2>/dev/null) || root=""
    [ "$root" = "${TY_QUILLMERE_LAST_ROOT:-}" ] && return
    export TY_QUILLMERE_LAST_ROOT="$root"
    if [ -z "$root" ]; then
        unset QUILLMERE_PROJECT_ID
        base="http://localhost:38799"
    else
        route=$('/opt/it'\''s here/quillmere-scrivan' project add "$root" --quiet --print-route-prefix 2>/dev/null) || return
        [ -z "$route" ] && return
        id="${route##*/}"
        export QUILLMERE_PROJECT_ID="$(printf '%b' "${id//\%/\\x}")"
        base="$route"
    fi
    case "${ANTHROPIC_BASE_URL:-}" in ""|http://localhost:38799|http://localhost:38799/*) export ANTHROPIC_BASE_URL="$base/providers/anthropic" ;; esac
    case "${OPENAI_BASE_URL:-}" in ""|http://localhost:38799|http://localhost:38799/*) export OPENAI_BASE_URL="$base/providers/auto/v1" ;; esac
    case "${OPENAI_API_BASE:-}" in ""|http://localhost:38799|http://localhost:38799/*) export OPENAI_API_BASE="$base/providers/auto/v1" ;; esac
    case "${AIDER_OPENAI_API_BASE:-}" in ""|http://localhost:38799|http://localhost:38799/*) export AIDER_OPENAI_API_BASE="$base/providers/auto/v1" ;; esac
    case "${KIMI_BASE_URL:-}" in ""|http://localhost:38799|http://localhost:38799/*) export KIMI_BASE_URL="$base/providers/kimi/v1" ;; esac
    case "${GOOGLE_GEMINI_BASE_URL:-}" in ""|http://localhost:38799|http://localhost:38799/*) export GOOGLE_GEMINI_BASE_URL="$base" ;; esac
}

case ";${PROMPT_COMMAND:-};" in
  *";ty_cd_hook;"*) ;;
  *) PROMPT_COMMAND="ty_cd_hook;${PROMPT_COMMAND:-:}" ;;
esac
if ! declare -F cd >/dev/null; then
    cd() { builtin cd "$@" || return; ty_cd_hook; return 0; }
fi
ty_cd_hook
# <<< quillmere cd-hook <<<
