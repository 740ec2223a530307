#!/usr/bin/env bash
# Installs what the build and the tests need; safe to run again (installs only what is missing).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libboost1.81-dev libboost-url1.81-dev
  libserialport-dev libssl-dev zlib1g-dev nlohmann-json3-dev libturbojpeg0-dev
  libsrtp2-dev libusrsctp-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # the linker (much quicker than the default one on the large test programs)
  lld
  # node and npm: the machine has them; Debian's npm conflicts with that node
  # ffmpeg's H.264/H.265 encoders (the codec interop tests make their streams with them)
  ffmpeg libx264-164 libx265-199 curl socat graphviz iproute2 python3 python3-gi
  openssl
  gir1.2-gst-rtsp-server-1.0 gir1.2-gstreamer-1.0 gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  # webrtcbin from Python (the WebRTC interop tests and their test peer): ICE, its typelibs,
  # an H.264 encoder and decoder
  gstreamer1.0-nice gir1.2-gst-plugins-bad-1.0 gir1.2-nice-0.1 gstreamer1.0-plugins-ugly
  gstreamer1.0-libav
  xvfb xauth xdotool x11-apps imagemagick webkit2gtk-driver
  chromium chromium-driver
  # the WebRTC tests' own STUN and TURN server, on loopback
  coturn
  # aiortc, an independent WebRTC stack in Python, and its WebSocket client (tests/e2e/peers)
  python3-aiortc python3-websockets
  # Firefox ESR, driven by puppeteer-core, as a WebRTC peer (tests/e2e/peers)
  firefox-esr
  fonts-noto-cjk fonts-dejavu-core
  openbox x11-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v npm >/dev/null || missing+=(nodejs npm)

# Only the package installs need root: as a normal user they go through sudo, and everything
# else (npm, the build, the tests) stays the user's, so no root-owned file lands in the tree.
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  as_root=()
  if ((EUID != 0)); then
    how="sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}"
    if ! command -v sudo >/dev/null; then
      echo "error: these packages are missing: ${missing[*]}" >&2
      echo "sudo is not installed; as root run: apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
    if ! sudo true; then
      echo "error: these packages are missing: ${missing[*]}" >&2
      echo "sudo was refused; someone with sudo rights must run: $how" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 \
    install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page and end-to-end test packages, from their lock files.
for dir in frontend tests/e2e src/relay/www_libs; do
  if [[ -f "$dir/package-lock.json" ]]; then
    stamp="$dir/node_modules/.installed-lock"
    if [[ ! -f "$stamp" ]] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$dir/package-lock.json" "$stamp"
    fi
  fi
done
