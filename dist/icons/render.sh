#!/usr/bin/env bash
# Renders the PNG icon sizes from blobinserts.svg. They are committed, so building needs no SVG
# renderer; run this after changing the SVG (needs rsvg-convert, Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 32 48 64 128 256; do
    mkdir -p "${size}x${size}"
    rsvg-convert -w "$size" -h "$size" blobinserts.svg -o "${size}x${size}/blobinserts.png"
done
