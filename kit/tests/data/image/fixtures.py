"""Writes the image test fixtures into the folder given as argv[1].

Header fixtures (h_*) come from Pillow and ImageMagick; header.txt lists each
with the size `identify` reads. Codec fixtures (c_*.png) get the pixels
Pillow decodes beside them (.rgb / .rgba). Resize fixtures (r_*) hold a
source image and Pillow's Lanczos results, listed in resize.txt.
"""
import os
import random
import struct
import subprocess
import sys

from PIL import Image

os.chdir(sys.argv[1])
CONVERT = "/usr/bin/convert"
IDENTIFY = "/usr/bin/identify"


def noisy(w, h, mode, seed):
    """Gradients with noise and hard edges, so every tap of the filter counts."""
    rnd = random.Random(seed)
    px = bytearray()
    for y in range(h):
        for x in range(w):
            edge = 255 if (x // 9 + y // 7) % 2 else 0
            px += bytes((x * 255 // w, (y * 255 // h + rnd.randrange(64)) % 256, edge ^ rnd.randrange(32)))
            if mode == "RGBA":
                px.append(0 if x % 13 == 0 else 255 if y % 5 else rnd.randrange(256))
    return Image.frombytes(mode, (w, h), bytes(px))


# Headers.
base = noisy(1234, 567, "RGB", 1)
base.save("h.png")
base.save("h_plain.jpg", quality=85)
with open("h_plain.jpg", "rb") as f:
    jpeg = f.read()
# A large EXIF block (APP1) ahead of the frame header, as cameras write.
exif = b"Exif\0\0" + b"II*\0\x08\0\0\0\0\0" + os.urandom(60000)
app1 = b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif
with open("h_exif.jpg", "wb") as f:
    f.write(jpeg[:2] + app1 + jpeg[2:])
noisy(321, 123, "RGB", 2).save("h_progressive.jpg", progressive=True)
noisy(77, 55, "RGB", 3).save("h.gif")
subprocess.run([CONVERT, "h.gif", "GIF87:h_87.gif"], check=True)
noisy(513, 257, "RGB", 4).save("h_vp8.webp", quality=80)
noisy(8191, 3, "RGB", 5).save("h_vp8l.webp", lossless=True)
noisy(300, 201, "RGBA", 6).save("h_vp8x.webp", quality=80)
subprocess.run([CONVERT, "-size", "640x9", "xc:red", "-define", "webp:lossless=false", "h_im.webp"], check=True)
noisy(97, 45, "RGB", 7).save("h.bmp")
with open("h.bmp", "rb") as f:
    bmp = bytearray(f.read())
struct.pack_into("<i", bmp, 22, -45)  # rows stored top down
with open("h_topdown.bmp", "wb") as f:
    f.write(bmp)
subprocess.run([CONVERT, "h.bmp", "BMP2:h_os2.bmp"], check=True)
with open("header.txt", "w") as out:
    for name in sorted(n for n in os.listdir(".") if n.startswith("h") and n != "header.txt"):
        size = subprocess.run([IDENTIFY, "-format", "%w %h\n", name], check=True, capture_output=True, text=True)
        out.write(name + " " + size.stdout.splitlines()[0] + "\n")

# Codec.
rgb = noisy(61, 37, "RGB", 8)
rgba = noisy(61, 37, "RGBA", 9)
rgb.save("c_rgb.png")
rgba.save("c_rgba.png")
rgb.convert("L").save("c_grey.png")
rgba.convert("LA").save("c_grey_alpha.png")
rgb.quantize(200).save("c_palette.png")
palette = rgb.quantize(16)
palette.info["transparency"] = 3
palette.save("c_palette_trns.png", transparency=3)
subprocess.run([CONVERT, "c_rgb.png", "-interlace", "PNG", "c_interlaced.png"], check=True)
# 16 bits per sample, with and without the colour chunks ImageMagick adds.
subprocess.run([CONVERT, "c_rgb.png", "PNG48:c_deep.png"], check=True)
subprocess.run([CONVERT, "c_rgb.png", "-define", "png:exclude-chunk=gAMA,cHRM,sRGB,bKGD", "PNG48:c_deep_plain.png"],
               check=True)
for name in sorted(n for n in os.listdir(".") if n.startswith("c_")):
    im = Image.open(name)
    alpha = im.mode in ("RGBA", "LA") or "transparency" in im.info
    im = im.convert("RGBA" if alpha else "RGB")
    with open(name + (".rgba" if alpha else ".rgb"), "wb") as f:
        f.write(im.tobytes())

# Resize: Pillow's Lanczos over an RGB and an RGBA source.
with open("resize.txt", "w") as out:
    for mode, ext in (("RGB", "rgb"), ("RGBA", "rgba")):
        src = noisy(301, 203, mode, 10)
        with open("r_src." + ext, "wb") as f:
            f.write(src.tobytes())
        for w, h in ((160, 108), (300, 203), (301, 100), (640, 431), (1, 1), (7, 203), (999, 2)):
            name = "r_%dx%d.%s" % (w, h, ext)
            with open(name, "wb") as f:
                f.write(src.resize((w, h), Image.LANCZOS).tobytes())
            out.write("%s %s %d %d\n" % (ext, name, w, h))
