#!/usr/bin/env bash
# Installs everything the build and every test layer need. Idempotent: quick when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libwebkit2gtk-4.1-dev libsoup-3.0-dev libgtk-3-dev libx11-dev libxdamage-dev libxtst-dev
  libasio-dev nlohmann-json3-dev libbrotli-dev libssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium xvfb xauth xdotool x11-utils imagemagick openssl
  python3 python3-fonttools python3-brotli python3-websocket webp
  fonts-noto-core fonts-noto-extra fonts-lemonada
  dbus-x11 at-spi2-core
  dbus-daemon procps util-linux
  pulseaudio gstreamer1.0-plugins-good
)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -d tests/page/node_modules/playwright-core ]; then
  (cd tests/page && npm install --no-audit --no-fund --no-package-lock --silent)
fi

# The web editor that a desktop test serves to an office page (tests/desktop/package.json pins it).
quill_wanted=$(node -p "require('./tests/desktop/package.json').devDependencies.quill")
quill_have=$(node -p "require('./tests/desktop/node_modules/quill/package.json').version" 2>/dev/null || true)
if [ "$quill_have" != "$quill_wanted" ]; then
  (cd tests/desktop && npm install --no-audit --no-fund --no-package-lock --silent)
fi

# The UTS #46 mapping data that the IDNA table's generator reads (tools/idna/package.json pins it).
tr46_wanted=$(node -p "require('./tools/idna/package.json').dependencies.tr46")
tr46_have=$(node -p "require('./tools/idna/node_modules/tr46/package.json').version" 2>/dev/null || true)
if [ "$tr46_have" != "$tr46_wanted" ]; then
  (cd tools/idna && npm install --no-audit --no-fund --no-package-lock --silent)
fi
