#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Non-interactive and idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev clang-format clang-tidy
  # libraries
  libopencv-dev libjpeg62-turbo-dev libtiff-dev libpng-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libzxing-dev libsdbus-c++-dev libsdbus-c++-bin libsystemd-dev libsqlite3-dev libxcb1-dev
  # vidora-web: HTTP server, XML, PDF, DNS-SD
  libcpp-httplib-dev libxml2-dev libcairo2-dev libavahi-client-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # run time tools used by the scripts and the end-to-end tests
  dbus dbus-daemon systemd libglib2.0-bin sqlite3 python3 util-linux procps
  # a virtual display for the histogram monitor's window (xwd takes its screenshot)
  xvfb xauth x11-apps
  # vidora-web's clients in the tests: scanimage through sane-airscan, the page in headless Chromium
  sane-utils sane-airscan chromium chromium-driver python3-selenium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "setup: done"
