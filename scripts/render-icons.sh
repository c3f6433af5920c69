#!/usr/bin/env bash
# Renders the hand-drawn application icon (hicolor/scalable/apps/io.github.sshclock.SshClock.svg)
# into the hicolor PNG sizes under data/icons/hicolor. Run it after changing the SVG and commit
# the PNGs: the build then needs no SVG renderer. Needs rsvg-convert (Debian: librsvg2-bin).
# the build then needs no SVG renderer. Needs rsvg-convert (Debian: librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../data/icons/hicolor"
id=io.github.sshclock.SshClock
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" scalable/apps/$id.svg -o "${size}x${size}/apps/$id.png"
done
