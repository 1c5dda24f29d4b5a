#!/usr/bin/env bash
# Every C++ file changed since the formatter joined the checks must be as
# .clang-format lays it out. Files nobody has touched since then are laid
# out when they are next changed, so that the history of the rest is not
# rewritten wholesale. Prints the files that differ and fails; `--fix`
# formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

# The last commit before the formatter was run on changed files.
BASE=f8d5b7dfaccf72a22e7f9ba1959e027176efcbfd
FORMAT=${CLANG_FORMAT:-clang-format-14}

if ! git rev-parse --verify -q "$BASE^{commit}" >/dev/null; then
  echo "check-format: no history to compare with (not a clone of the repository); skipped"
  exit 0
fi

mapfile -t files < <(git diff --name-only --diff-filter=d "$BASE" -- \
  'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'fuzz/*.cpp')
mapfile -t untracked < <(git ls-files --others --exclude-standard -- \
  'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'fuzz/*.cpp')
files+=("${untracked[@]}")
((${#files[@]})) || exit 0

if [[ ${1:-} == --fix ]]; then
  "$FORMAT" -i "${files[@]}"
  exit 0
fi

bad=()
for f in "${files[@]}"; do
  "$FORMAT" --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if ((${#bad[@]})); then
  echo "check-format: not laid out as .clang-format says (scripts/check-format.sh --fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
