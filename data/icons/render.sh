#!/bin/sh
# Renders the program's icon for the hicolor theme, a PNG per usual size,
# from the page's logo (frontend/logo/logo.svg, which is also the scalable
# icon). The PNGs are committed, so building and packaging don't need this.
# Needs rsvg-convert (Debian: librsvg2-bin).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
logo="$here/../../frontend/logo/logo.svg"
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "$here/hicolor/${size}x${size}/apps"
  rsvg-convert --width "$size" --height "$size" --format png \
    --output "$here/hicolor/${size}x${size}/apps/solvane.png" "$logo"
done
