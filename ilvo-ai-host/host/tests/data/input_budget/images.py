"""Writes screenshots in the common formats into the folder given as argv[1]
and prints one line per file: name, then the width and height `identify`
reads (Pillow and ImageMagick write them; the estimator reads only the
headers within its decoded prefix).
"""
import os
import struct
import subprocess
import sys

from PIL import Image

os.chdir(sys.argv[1])
img = Image.new("RGB", (333, 77), (200, 40, 90))
img.save("plain.png")
img.save("plain.jpg", quality=80)
img.save("lossy.webp", lossless=False)
img.save("lossless.webp", lossless=True)
Image.new("RGBA", (333, 77), (1, 2, 3, 100)).save("extended.webp", lossless=False)
img.save("plain.gif")
img.save("plain.bmp")
subprocess.run(["/usr/bin/convert", "-size", "640x360", "xc:skyblue", "magick.webp"], check=True)

with open("plain.jpg", "rb") as f:
    jpeg = f.read()


def with_exif(name, size):
    # An APP1 block ahead of the frame header, as cameras write it.
    exif = b"Exif\0\0" + b"II*\0\x08\0\0\0\0\0" + bytes(size)
    app1 = b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif
    with open(name, "wb") as f:
        f.write(jpeg[:2] + app1 + jpeg[2:])


with_exif("exif_30k.jpg", 30000)  # frame header within the first 48 KiB
with_exif("exif_60k.jpg", 60000)  # beyond it

for name in sorted(os.listdir(".")):
    out = subprocess.run(["/usr/bin/identify", "-format", "%w %h\n", name], check=True, capture_output=True, text=True)
    print(name, out.stdout.splitlines()[0])
