
# >>> quillmere cd-hook >>>
function ty_cd_hook --on-variable PWD
    set -l root (git -C "$PWD" rev-parse --show-toplevel 2>/dev/null)
    if test "$root" = "$TY_QUILLMERE_LAST_ROOT"
        return
    end
    set -gx TY_QUILLMERE_LAST_ROOT "$root"
    set -l base "http://localhost:38799"
    if test -z "$root"
        set -e QUILLMERE_PROJECT_ID
    else
        set -l route ('/opt/it\'s here/quillmere-scrivan' project add "$root" --quiet --print-route-prefix 2>/dev/null)
        if test -z "$route"
            return
        end
        set -gx QUILLMERE_PROJECT_ID (string unescape --style=url (string replace -r '^.*/' '' "$route"))
        set base "$route"
    end
    if string match -qr '^(|http://localhost:38799(/.*)?)$' -- "$ANTHROPIC_BASE_URL"
        set -gx ANTHROPIC_BASE_URL "$base/providers/anthropic"
    end
    if string match -qr '^(|http://localhost:38799(/.*)?)$' -- "$OPENAI_BASE_URL"
        set -gx OPENAI_BASE_URL "$base/providers/auto/v1"
    end
    if string match -qr '^(|http://localhost:38799(/.*)?)$' -- "$OPENAI_API_BASE"
        set -gx OPENAI_API_BASE "$base/providers/auto/v1"
    end
    if string match -qr '^(|http://localhost:38799(/.*)?)$' -- "$AIDER_OPENAI_API_BASE"
        set -gx AIDER_OPENAI_API_BASE "$base/providers/auto/v1"
    end
    if string match -qr '^(|http://localhost:38799(/.*)?)$' -- "$KIMI_BASE_URL"
        set -gx KIMI_BASE_URL "$base/providers/kimi/v1"
    end
    if string match -qr '^(|http://localhost:38799(/.*)?)$' -- "$GOOGLE_GEMINI_BASE_URL"
        set -gx GOOGLE_GEMINI_BASE_URL "$base"
    end
end
ty_cd_hook
# <<< quillmere cd-hook <<<
