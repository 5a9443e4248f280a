"""Prints the image-token table the estimator is checked against: the
documented patch and tile rules evaluated in double precision, one line per
case: model detail width height tokens ("-" when no family matches).

    /usr/bin/python3 image_tokens.py > image_tokens.txt
"""
import math

PATCH, TILE = "patch", "tile"


def rule(model, detail):
    def names(family):
        return model == family or (model.startswith(family + "-") and len(model) > len(family) + 1
                                   and model[len(family) + 1].isdigit())

    for f in ("gpt-6-astra", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna"):
        if names(f):
            if detail == "low":
                return (PATCH, 512, None, 120)
            if detail == "auto":
                return (PATCH, 65535, None, 120)
            return (PATCH, 65535 if f == "gpt-6-astra" else 2048, 2500, 120)
    if names("gpt-5.5"):
        return {"low": (PATCH, 512, None, 120), "high": (PATCH, 2048, 2500, 120),
                "auto": (PATCH, 6000, 10000, 120)}[detail]
    if any(names(f) for f in ("gpt-5.4", "gpt-5.4-mini", "gpt-5.4-nano")):
        return (PATCH, 2048, 6144 if detail == "low" else 2500, 120)
    if names("gpt-5.2"):
        return (PATCH, 2048, 6144, 120)
    if names("gpt-4.1-mini"):
        return (PATCH, 2048, 6144, 162)
    if names("gpt-4o-mini"):
        return (TILE, 2833, 5667)
    if any(names(f) for f in ("gpt-4o", "gpt-4.1")):
        return (TILE, 85, 170)
    if any(names(f) for f in ("gpt-5.1", "gpt-5")):
        return (TILE, 70, 140)
    if any(names(f) for f in ("o1", "o1-pro", "o3")):
        return (TILE, 75, 150)
    return None


def round_half_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def patch(width, height, side, budget, rate):
    s = min(side / max(width, height), 1.0)
    w = max(round_half_away(s * width), 1.0)
    h = max(round_half_away(s * height), 1.0)
    patches = math.ceil(w / 32) * math.ceil(h / 32)
    if budget is not None and patches > budget:
        f = math.sqrt(budget * 1024 / (w * h))
        a = f * w / 32
        b = f * h / 32
        f = f * min(math.floor(a) / a, math.floor(b) / b)
        w2 = max(math.floor(f * w), 1)
        h2 = max(math.floor(f * h), 1)
        patches = math.ceil(w2 / 32) * math.ceil(h2 / 32)
    return math.ceil(patches * rate / 100)


def tile(width, height, base, per_tile, detail):
    if detail == "low":
        return base
    s = min(2048 / max(width, height), 1.0)
    w = max(round_half_away(s * width), 1.0)
    h = max(round_half_away(s * height), 1.0)
    t = min(768 / min(w, h), 1.0)
    w2 = max(math.floor(t * w), 1)
    h2 = max(math.floor(t * h), 1)
    return base + per_tile * math.ceil(w2 / 512) * math.ceil(h2 / 512)


MODELS = ["gpt-6-astra", "gpt-5.6-sol", "gpt-5.6-terra-2026-01-01", "gpt-5.6-luna", "gpt-5.5", "gpt-5.4",
          "gpt-5.4-mini", "gpt-5.4-nano", "gpt-5.2", "gpt-4.1-mini", "gpt-4o-mini", "gpt-4o", "gpt-4o-2024-08-06",
          "gpt-4.1", "gpt-5.1", "gpt-5", "gpt-5-2025-08-07", "o1", "o1-pro", "o3", "gpt-4o-audio", "GPT-4o",
          "gpt-5.4-", "gpt-5.5x", "o3-mini"]
SIZES = [(1, 1), (31, 33), (64, 64), (512, 512), (1000, 1000), (1023, 1025), (1536, 768), (1920, 1080),
         (2048, 2048), (3000, 1999), (4096, 2048), (2048, 4096), (8000, 300), (300, 8000), (7000, 7000),
         (65535, 1), (1, 65535), (12345, 6789)]

for model in MODELS:
    for detail in ("low", "high", "auto"):
        for (w, h) in SIZES:
            r = rule(model, detail)
            if r is None:
                tokens = "-"
            elif r[0] == PATCH:
                tokens = patch(w, h, r[1], r[2], r[3])
            else:
                tokens = tile(w, h, r[1], r[2], detail)
            print(model, detail, w, h, tokens)
