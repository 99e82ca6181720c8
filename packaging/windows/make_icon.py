#!/usr/bin/env python3
"""Writes the program's Windows icon (.ico) from its SVG.

Each size is drawn by rsvg-convert as a PNG and stored whole in the icon
file, as Windows has read icons since Vista.
Usage: make_icon.py RSVG_CONVERT SVG OUTPUT
"""
import struct
import subprocess
import sys

SIZES = [16, 24, 32, 48, 64, 256]

rsvg, svg, output = sys.argv[1:4]
images = [subprocess.run([rsvg, "-w", str(s), "-h", str(s), svg], check=True, capture_output=True).stdout
          for s in SIZES]
header = struct.pack("<HHH", 0, 1, len(images))
offset = len(header) + 16 * len(images)
entries = b""
for size, png in zip(SIZES, images):
    side = 0 if size >= 256 else size  # 0 stands for 256
    entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset)
    offset += len(png)
with open(output, "wb") as f:
    f.write(header + entries + b"".join(images))
