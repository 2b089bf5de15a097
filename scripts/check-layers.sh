#!/usr/bin/env bash
# Fails when a file of a lower folder includes a header of a higher one. Folders from the
# bottom up: platform, libs, json, diagnostics, core, camera, capture, analysis, driver,
# service, tools, web. Tests and benchmarks sit above everything and are not checked.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A rank=(
  [platform]=0
  [libs]=1 [dfpd]=1 [ovgraphic]=1 [ovlogfile]=1 [barcode]=1
  [json]=2 [diagnostics]=3 [core]=4 [camera]=5 [capture]=6 [analysis]=7
  [driver]=8 [service]=9 [tools]=10 [web]=11
)

violations=0
while IFS= read -r file; do
  folder=${file%%/*}
  own=${rank[$folder]:-}
  [[ -n $own ]] || continue
  while IFS=: read -r line target; do
    prefix=${target%%/*}
    theirs=${rank[$prefix]:-}
    [[ -n $theirs ]] || continue
    if ((theirs > own)); then
      echo "$file:$line: $folder includes $target from the higher folder $prefix" >&2
      violations=$((violations + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][a-z_]+/' "$file" |
             sed -E 's/^([0-9]+):[^<"]*[<"]([^>"]+)[>"].*/\1:\2/')
done < <(git ls-files -- '*.h' '*.hpp' '*.c' '*.cpp' '*.cpp.in' '*.h.in')

if ((violations > 0)); then
  echo "check-layers: $violations include(s) point upward" >&2
  exit 1
fi
echo "check-layers: every include points down or sideways"
