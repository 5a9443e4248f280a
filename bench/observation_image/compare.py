#!/usr/bin/python3
"""Times one 2880x1800 screenshot scaled to long edge 1536 and written as PNG,
by bench_observation_image and by Pillow (resize(LANCZOS), save(compress_level
=1)) in one run, and prints both medians and their ratio (goal <= 1.5). Also
checks that an image within the limit is written byte for byte.
  bench/observation_image/compare.py [build/release/bench/observation_image/bench_observation_image]
"""
import io
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    HERE, "../../build/release/bench/observation_image/bench_observation_image")
LONG_EDGE = 1536
REPEATS = 15


def screenshot(w, h):
    """A page-like picture: flat panels, text, thin rules and one photo."""
    rnd = random.Random(7)
    im = Image.new("RGB", (w, h), (250, 250, 252))
    d = ImageDraw.Draw(im)
    d.rectangle((0, 0, w, 120), fill=(32, 33, 36))
    for y in range(160, h - 40, 36):
        x = 80
        while x < w * 0.6:
            word = "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randrange(2, 10)))
            d.text((x, y), word, fill=(20, 20, 20))
            x += 12 * len(word) + 14
        d.line((60, y + 30, w * 0.62, y + 30), fill=(220, 220, 225))
    photo = Image.effect_noise((w // 3, h // 2), 60).convert("RGB")
    im.paste(photo.resize((w // 3, h // 2)), (int(w * 0.64), 200))
    for _ in range(40):
        x, y = rnd.randrange(w - 300), rnd.randrange(h - 80)
        d.rounded_rectangle((x, y, x + 280, y + 64), 12, fill=(rnd.randrange(256), 120, 200))
    return im


def pillow_once(src, dst):
    im = Image.open(src)
    s = min(LONG_EDGE / max(im.size), 1.0)
    size = (max(int(s * im.width), 1), max(int(s * im.height), 1))
    im.resize(size, Image.LANCZOS).save(dst, compress_level=1)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "shot.png")
        screenshot(2880, 1800).save(src)  # as a browser writes it: default level
        ours_out = os.path.join(tmp, "ours.png")
        peer_out = os.path.join(tmp, "pillow.png")
        times = []
        for _ in range(REPEATS):
            start = time.perf_counter()
            pillow_once(src, peer_out)
            times.append(time.perf_counter() - start)
        peer = statistics.median(times)
        run = subprocess.run([BIN, src, ours_out, str(LONG_EDGE), str(REPEATS)], check=True, capture_output=True,
                             text=True)
        ours = json.loads(run.stdout)["seconds"]
        a, b = Image.open(ours_out), Image.open(peer_out)
        worst = max(abs(x - y) for x, y in zip(a.tobytes(), b.tobytes())) if a.size == b.size else None
        print("2880x1800 -> %dx%d" % a.size)
        print("kit::image  %7.1f ms  %8d bytes" % (ours * 1e3, os.path.getsize(ours_out)))
        print("Pillow      %7.1f ms  %8d bytes" % (peer * 1e3, os.path.getsize(peer_out)))
        print("ratio       %7.2f  (goal <= 1.5)" % (ours / peer))
        print("largest sample difference from Pillow: %s" % worst)

        small = os.path.join(tmp, "small.png")
        screenshot(1280, 800).save(small)
        subprocess.run([BIN, small, ours_out, str(LONG_EDGE), "1"], check=True, capture_output=True)
        with open(small, "rb") as f1, open(ours_out, "rb") as f2:
            same = f1.read() == f2.read()
        print("1280x800 within the limit, written byte for byte: %s" % ("yes" if same else "NO"))
        return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
