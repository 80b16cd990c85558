#!/usr/bin/env bash
# Puts the built program on PATH as `quillmere-scrivan`: a link in
# ~/.local/bin (made when missing), said as it is made. A file there that is
# not such a link is left as it is. Says when ~/.local/bin is not on PATH.
# Usage: tools/link-command.sh /absolute/path/to/quillmere-scrivan
set -uo pipefail
BIN="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
DIR="$HOME/.local/bin"
LINK="$DIR/quillmere-scrivan"

if ! mkdir -p "$DIR" 2>/dev/null; then
  echo "$DIR cannot be made: run the command as $BIN."
  exit 0
fi
if [ -L "$LINK" ]; then
  target="$(readlink "$LINK")"
  if [ "$target" != "$BIN" ]; then
    if [ "$(basename "$target")" = quillmere-scrivan ]; then
      # A link of ours to another build: this build takes its place.
      ln -sfn "$BIN" "$LINK" && echo "Linked $LINK -> $BIN (it pointed to $target)."
    else
      echo "$LINK is a link to $target, not to this build: left as it is. Run this build as $BIN."
      exit 0
    fi
  fi
elif [ -e "$LINK" ]; then
  echo "$LINK exists and is not a link to this build: left as it is. Run this build as $BIN."
  exit 0
else
  ln -s "$BIN" "$LINK" && echo "Linked $LINK -> $BIN: \`quillmere-scrivan\` runs this build."
fi
case ":$PATH:" in
  *":$DIR:"*) ;;
  *)
    if grep -qs '\.local/bin' "$HOME/.profile"; then
      echo "$DIR is not on PATH in this shell; your ~/.profile adds it at your next login. Until then run $BIN, or: export PATH=\"\$HOME/.local/bin:\$PATH\""
    else
      echo "$DIR is not on PATH: add it (for instance in ~/.profile: export PATH=\"\$HOME/.local/bin:\$PATH\"), or run $BIN."
    fi
    ;;
esac
exit 0
