#!/usr/bin/env bash
# The network transfer benchmark: two devices as separate processes over loopback, beside scp and
# rsync over a private sshd. Usage: bench/transfer/run.sh [build folder] [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build-bench}
rounds=${2:-${RORO_BENCH_ROUNDS:-3}}
peer="$dir/tests/e2e/peer/rorozavari-peer"
if [ ! -x "$peer" ]; then
  echo "bench/transfer: $peer is not built; skipped"
  exit 0
fi

missing=()
[ -x /usr/sbin/sshd ] || missing+=(openssh-server)
command -v rsync >/dev/null || missing+=(rsync)
command -v scp >/dev/null || missing+=(openssh-client)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "bench/transfer: ${missing[*]} missing; run as root to install them. Skipped."
    exit 0
  fi
fi

# Debian's interpreter, which has the page tests' packages; another python3 earlier on PATH may not.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
exec "$python" bench/transfer/bench_transfer.py --peer "$peer" --rounds "$rounds"
