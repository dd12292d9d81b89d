#!/usr/bin/env bash
# Checks that every C and C++ file of the repository is as clang-format (.clang-format) leaves
# it, and names each file that is not. `clang-format -i FILE` applies the layout.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1
if ! command -v clang-format >/dev/null; then
  echo "clang-format not found: tools/setup.sh installs it"
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c')
else
  mapfile -t files < <(find . -path ./build -prune -o \
                         \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -type f -print |
                         sed 's|^\./||' | sort)
fi
# clang-format names each file it would change in its warnings ("FILE:LINE:COL: error: ...").
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -n 16 clang-format --dry-run --Werror 2>&1 |
  sed -n -E 's/^([^:]+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' | sort -u)
echo "${#files[@]} files checked, ${#unformatted[@]} not formatted"
if [ ${#unformatted[@]} -gt 0 ]; then
  printf '  not formatted: %s\n' "${unformatted[@]}"
  echo "apply the layout with: clang-format -i FILE..."
  exit 1
fi
