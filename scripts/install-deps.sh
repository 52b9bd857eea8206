#!/usr/bin/env bash
# Installs the Debian packages the project needs, and only those that are
# missing. This is the one list of packages of the project. Idempotent; runs
# as root or through sudo.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake g++ pkg-config git clang-format
  # fuzzing (libFuzzer with clang)
  clang libclang-rt-14-dev
  # the stack's libraries
  libssl-dev libcurl4-openssl-dev libjansson-dev libasio-dev
  # tests and benchmarks; stress-ng loads the machine for scripts/test-under-load.sh
  googletest libgtest-dev libgmock-dev libbenchmark-dev libuv1-dev stress-ng
  # hermetic network tests
  iproute2 util-linux
  # the desktop application and its GUI tests (JUCE's GUI modules read the
  # X11, FreeType and image headers; the image libraries and XFixes are linked)
  juce-modules-source xvfb xdotool openbox wmctrl x11-utils desktop-file-utils
  # the application's typeface (embedded at build time)
  fonts-inter
  libx11-dev libxext-dev libxfixes-dev libxrandr-dev libxinerama-dev libxcursor-dev
  libfreetype-dev libfontconfig-dev libpng-dev libjpeg-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    echo "install-deps: missing packages (${missing[*]}) and neither root nor sudo" >&2
    exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
