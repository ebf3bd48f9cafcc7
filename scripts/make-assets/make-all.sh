#!/usr/bin/env bash
# Remakes the picker page's fonts and picture and the program's icons from
# Debian packages (see SOURCES.md). The outputs are committed; the build never
# runs this. Needs: python3-fonttools python3-brotli python3-numpy
# python3-scipy fonts-noto-core fonts-lemonada webp imagemagick.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
client="$root/build-cache/client"
python=/usr/bin/python3 # Debian's, which has the packaged modules

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "fonts"
"$python" "$here/make-fonts.py" "$client/fonts"

echo "picture"
"$python" "$here/make-shore.py" "$work/shore.ppm"
cwebp -quiet -q 85 -m 6 -sharp_yuv -metadata none "$work/shore.ppm" -o "$client/shore.webp"

echo "icons"
sizes=(16 20 24 32 40 48 64 256)
"$python" "$here/make-icons.py" "$client/index.html" "$work" "${sizes[@]}" >/dev/null
cp "$work/icon-256.png" "$root/config/icon.png"
frames=()
for size in "${sizes[@]}"; do frames+=("$work/icon-$size.png"); done
convert "${frames[@]}" "$root/config/icon.ico"
ls -l "$client"/fonts/*.woff2 "$client/shore.webp" "$root/config/icon.png" "$root/config/icon.ico"
