#!/usr/bin/env bash
# Runs a command inside the environment the tests need.
set -euo pipefail
exec "$@"
