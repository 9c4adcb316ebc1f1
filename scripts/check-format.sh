#!/usr/bin/env bash
# Fails, naming them, when C or C++ files of the tree differ from what clang-format
# makes of them with the tree's .clang-format. `clang-format -i FILE` mends one.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-$(command -v clang-format || command -v clang-format-14 || true)}
if [ -z "$format" ]; then
    echo "check-format: clang-format is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' | grep -v '^tests/fuzz/corpus/')
else
    mapfile -t files < <(find . -path ./build -prune -o -path ./tests/fuzz/corpus -prune -o \
        -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||')
fi
differ=()
for f in "${files[@]}"; do
    "$format" --style=file "$f" | cmp -s - "$f" || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
    printf 'check-format: %d file(s) differ from .clang-format (clang-format -i FILE):\n' \
        "${#differ[@]}" >&2
    printf '  %s\n' "${differ[@]}" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format has them"
