#!/usr/bin/env bash
# Makes the GIF seeds of the gif fuzz target with ImageMagick: frame offsets,
# local palettes, transparency, each disposal method, interlacing and a
# 256-colour palette, all tiny. Usage: make_gif_seeds.sh <folder>
set -euo pipefail
out="${1:?folder}"
mkdir -p "$out"
cd "$out"
# Three frames of different sizes at offsets, each disposal method once.
convert -dispose None -size 12x10 xc:navy \
  -dispose Background -page 12x10+2+1 -size 5x4 xc:red \
  -dispose Previous -page 12x10+6+5 -size 6x5 xc:lime \
  -loop 0 -delay 4 disposal.gif
# Transparent pixels over a background frame.
convert -size 8x8 xc:none -fill blue -draw 'rectangle 2,2 5,5' \
  \( -size 8x8 xc:none -fill yellow -draw 'circle 4,4 4,1' \) -loop 0 -delay 0 transparent.gif
# Interlaced rows.
convert -size 9x7 gradient:red-blue -interlace GIF -loop 3 interlaced.gif
# A full 256-colour palette in one frame, then a frame with its own palette.
convert -size 16x16 plasma:fractal -seed 7 -colors 256 \( -size 16x16 gradient:green-white \) \
  +map -loop 0 -delay 2 palettes.gif
