#!/usr/bin/env bash
# Runs a command inside the environment the tests need: a private D-Bus session bus with an
# unlocked gnome-keyring (Secret Service) whose files live under a temporary home, so the real
# user's keyring is never touched. Works headless and as root. When the keyring cannot be started
# the reason is printed and the command still runs; the keyring tests then fail with that cause.
set -euo pipefail

say() { printf 'test-env: %s\n' "$*" >&2; }

secrets_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

# Inside the session: starts gnome-keyring on this bus, runs the command, stops the keyring.
# --unlock creates the login keyring with the password read from standard input, which is a pipe
# here because CI has no terminal.
run_inside_session() {
  local keyring_pid= log="$RORO_TEST_ENV_ROOT/keyring.log" password status=0
  if ! command -v gnome-keyring-daemon >/dev/null; then
    say "gnome-keyring-daemon is missing (package gnome-keyring); keyring tests will fail"
  else
    password=$(head -c 18 /dev/urandom | base64)
    printf %s "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$log" 2>&1 &
    keyring_pid=$!
    wait_for_keyring "$keyring_pid" "$log" || keyring_pid=
  fi
  unset RORO_TEST_ENV_ROOT  # a nested call builds a session of its own
  export RORO_TEST_KEYRING=private  # tests that write into the keyring check for this
  "$@" || status=$?
  if [[ -n "$keyring_pid" ]]; then
    kill "$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
  fi
  return "$status"
}

wait_for_keyring() {
  local pid=$1 log=$2
  for _ in $(seq 100); do
    if secrets_owned; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      say "gnome-keyring-daemon exited before it served the Secret Service:"
      sed 's/^/  /' "$log" >&2
      return 1
    fi
    sleep 0.1
  done
  say "gnome-keyring-daemon did not claim org.freedesktop.secrets within 10 seconds:"
  sed 's/^/  /' "$log" >&2
}

if [[ -n "${RORO_TEST_ENV_ROOT:-}" ]]; then
  run_inside_session "$@"
  exit
fi

if ! command -v dbus-run-session >/dev/null; then
  say "dbus-run-session is missing (package dbus); running without a D-Bus session"
  exec "$@"
fi

# The temporary home is set before the bus starts: services the bus activates (the keyring, its
# prompter) inherit the bus daemon's environment, not ours.
root=$(mktemp -d "${TMPDIR:-/tmp}/roro-test-env.XXXXXX")
trap 'rm -rf "$root"' EXIT
export RORO_TEST_ENV_ROOT="$root"
export HOME="$root/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$root/run"
mkdir -p "$XDG_DATA_HOME/keyrings" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$HOME" "$XDG_RUNTIME_DIR"
status=0
dbus-run-session -- "$0" "$@" || status=$?
exit "$status"
