#!/bin/sh
# Renders the application icon's PNG sizes from its SVG source (needs rsvg-convert, librsvg2-bin).
set -eu
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" org.loamstead.app.svg -o "org.loamstead.app-$size.png"
done
# The 16-pixel image's raw pixels: the default window icon built into the program.
python3 png_rgba.py org.loamstead.app-16.png org.loamstead.app-16.rgba
