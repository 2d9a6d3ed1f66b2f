#!/usr/bin/env bash
# Installs the Debian packages the build (and, with "test", the tests and benchmarks) need.
# As root it installs what is missing with apt-get; otherwise it names what is missing and fails.
set -euo pipefail
mode=${1:-build}

build_packages=(
  cmake ninja-build g++ pkg-config ccache
  libasio-dev nlohmann-json3-dev libssl-dev libsecret-1-dev libglib2.0-dev
  libavahi-core-dev libicu-dev libbrotli-dev brotli liburing-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-bin gnome-keyring iproute2 util-linux xvfb xauth python3 python3-dbusmock openssl x11-utils
  procps webkit2gtk-driver python3-selenium python3-pytest
)

packages=("${build_packages[@]}")
if [ "$mode" = test ]; then
  packages+=("${test_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "These Debian packages are missing: ${missing[*]}. Install them as root (apt-get install ${missing[*]}) or run this command as root." >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
