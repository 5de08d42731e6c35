#!/bin/bash
# Installs the Debian packages Morvane builds, runs and tests with; only what is missing. Prints
# one line naming them; apt-get's own output goes to a log file ($MORVANE_STEP_LOG_DIR), which
# a failure names.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
. "$ROOT/tools/steps.sh"
PACKAGES=(
    build-essential cmake pkg-config git
    libsdl2-dev libx11-dev
    libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers glslc
    libharfbuzz-dev libstb-dev libfreetype-dev
    portaudio19-dev libopusfile-dev libopus-dev libogg-dev libsamplerate0-dev libfftw3-dev
    libenet-dev nlohmann-json3-dev libtinygltf-dev zlib1g-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xauth x11-utils xdotool
    opus-tools python3
)
missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
# sudo may ask for a password: ask now, on the terminal, before the output goes to the log.
[ -n "$SUDO" ] && sudo -v
install_packages() {
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "$@"
}
run_step install-dependencies "Installing ${#missing[@]} packages: ${missing[*]}" install_packages "${missing[@]}"
