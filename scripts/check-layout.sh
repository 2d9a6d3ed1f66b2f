#!/usr/bin/env bash
# Fails when a module under src/ includes a module that comes after it in the layout: the order of
# RORO_MODULES in the top CMakeLists.txt, lowest first. Prints each offending file and line.
# src/main.cpp is the program's entry and may include any module. A folder under src/ that the
# order does not name fails too, so a new module cannot slip past the check. Inside src/transfer/,
# the job rooms send/, receive/ and copy/ never include one another, and the shared rooms none of them.
# Usage: check-layout.sh [project root]   (default: this script's project)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

order=$(sed -n '/^set(RORO_MODULES/,/)/p' CMakeLists.txt | sed 's/set(RORO_MODULES//; s/)//' | tr -s ' \n' '\n' | grep -v '^$')
if [[ -z "$order" ]]; then
  echo "check-layout: no RORO_MODULES list in $root/CMakeLists.txt"
  exit 2
fi
# One pass over every include of every module: file:line:text from grep, judged by awk.
failed=0
{ grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' src/*/ || true; } |
  awk -v order="$(echo $order)" -v folders="$(cd src && ls -d */ | tr -d / | tr '\n' ' ')" '
  BEGIN {
    n = split(order, names, " ")
    for (i = 1; i <= n; i++) rank[names[i]] = i
    m = split(folders, present, " ")
    for (i = 1; i <= m; i++) {
      if (!(present[i] in rank)) {
        print "src/" present[i] "/: module " present[i] " is not in the layout (RORO_MODULES)"
        failed = 1
      }
    }
  }
  {
    split($0, parts, ":")
    file = parts[1]; line = parts[2]
    split(file, path, "/"); module = path[2]
    text = substr($0, length(file) + length(line) + 3)
    sub(/^[^"]*"/, "", text); sub(/\/.*/, "", text)
    if ((module in rank) && (text in rank) && rank[text] > rank[module]) {
      print file ":" line ": " module " includes " text ", which comes after it in the layout"
      failed = 1
    }
  }
  END { exit failed }
 ' || failed=1
if (( failed )); then
  echo "check-layout: upward includes found (order: $(echo $order))"
  exit 1
fi

# Inside the transfer module, each job has a room of its own: send/, receive/ and copy/ never include
# one another, and what the jobs share (the top of the module, protocol/, selection/, disk/) includes
# no job's room.
jobs='send|receive|copy'
{ grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' \
    "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"transfer/($jobs)/" src/transfer/ || true; } |
  awk -v jobs="$jobs" '
  {
    split($0, parts, ":")
    file = parts[1]; line = parts[2]
    split(file, path, "/"); room = (path[3] ~ "^(" jobs ")$") ? path[3] : ""
    text = substr($0, length(file) + length(line) + 3)
    sub(/^[^"]*"transfer\//, "", text); sub(/\/.*/, "", text)
    if (room == "") {
      print file ":" line ": shared transfer code includes the " text "/ job"
      failed = 1
    } else if (room != text) {
      print file ":" line ": transfer job " room "/ includes the " text "/ job"
      failed = 1
    }
  }
  END { exit failed }
 ' || failed=1
if (( failed )); then
  echo "check-layout: transfer rooms include one another (send/, receive/ and copy/ stand apart)"
  exit 1
fi
echo "check-layout: every module includes only the modules before it; the transfer jobs stand apart"
