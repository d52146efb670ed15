#!/bin/sh
# Renders the page's logo (assets/logo.png, 264 x 264) from logo.svg.
# Needs rsvg-convert (Debian: librsvg2-bin). The PNG is committed, so
# building the program doesn't need this.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rsvg-convert --width 264 --height 264 --format png \
  --output "$here/../src/assets/logo.png" "$here/logo.svg"
