#!/usr/bin/env bash
# The layout check against a copy of the project: it passes on the copy as it is, and fails, naming
# the file and line, once one upward include is planted; a module missing from the order fails too.
set -euo pipefail
project="$(cd "$(dirname "$0")/.." && pwd)"
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -r "$project/src" "$project/CMakeLists.txt" "$copy/"
check="$project/scripts/check-layout.sh"

fail() {
  echo "FAILED: $*"
  exit 1
}

"$check" "$copy" >/dev/null || fail "the unchanged copy does not pass"

printf '#include "app/program.hpp"\n' >>"$copy/src/state/load.cpp"
planted_line=$(wc -l <"$copy/src/state/load.cpp")
if output=$("$check" "$copy"); then fail "an upward include from state to app passed"; fi
grep -qF "src/state/load.cpp:$planted_line: state includes app" <<<"$output" ||
  fail "the report does not name the planted line: $output"

cp "$project/src/state/load.cpp" "$copy/src/state/load.cpp"
printf '#include "desktop/shell/app.hpp"\n' >>"$copy/src/main.cpp"
"$check" "$copy" >/dev/null || fail "main.cpp may include the desktop"

cp "$project/src/main.cpp" "$copy/src/main.cpp"
for planted in "src/transfer/copy/copy_job.cpp:copy/ includes the send/" \
               "src/transfer/disk/digests.cpp:shared transfer code includes the send/"; do
  file=${planted%%:*}
  cp "$project/$file" "$copy/$file"
  printf '#include "transfer/send/queued_send.hpp"\n' >>"$copy/$file"
  planted_line=$(wc -l <"$copy/$file")
  if output=$("$check" "$copy"); then fail "$file including a send/ header passed"; fi
  grep -qF "$file:$planted_line: " <<<"$output" && grep -qF "${planted#*:}" <<<"$output" ||
    fail "the report does not name the planted line of $file: $output"
  cp "$project/$file" "$copy/$file"
done
"$check" "$copy" >/dev/null || fail "the restored copy does not pass"

mkdir -p "$copy/src/stray"
printf '#include "runtime/result.hpp"\n' >"$copy/src/stray/x.cpp"
if output=$("$check" "$copy"); then fail "a module outside the order passed"; fi
grep -qF "module stray is not in the layout" <<<"$output" || fail "the stray module is not named: $output"
echo "check-layout-test: 5 passed, 0 failed"
