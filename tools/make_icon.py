"""Redraws res/nubrel.ico (a drawing pad and pencil) at nine sizes and formats."""
import math
import os
import struct
import zlib
from collections import Counter

INK = (48, 44, 62)
A0, A1 = 8, 26  # ends of the 16 px pencil, counted in x + y
PAPER, BAND, RULE = (255, 252, 240), (84, 132, 204), (176, 204, 236)
LEAD, WOOD, FERRULE, ERASER = (104, 100, 118), (242, 206, 150), (196, 200, 212), (240, 128, 150)
YELLOW = ((255, 226, 96), (250, 196, 36), (222, 156, 18))  # light, mid, shaded facet


def round_rect(x, y, x0, y0, x1, y1, r):
    """Signed distance from (x, y) to a rounded rectangle."""
    qx = abs(x - (x0 + x1) / 2) - ((x1 - x0) / 2 - r)
    qy = abs(y - (y0 + y1) / 2) - ((y1 - y0) / 2 - r)
    return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r


def picture(size):
    """Return colour(x, y) -> RGB or None for the picture drawn `size` pixels square."""
    s = size / 16  # artwork is laid out on a 16-unit grid, so edges land on whole pixels
    t = 1 if size == 16 else max(2, round(size / 24))  # outline width in pixels
    px0, py0, px1, py1 = 1 * s, 1 * s, 12 * s, 15 * s
    radius = max(2, 1.2 * s)
    band = py0 + 3 * s  # coloured binding strip along the top
    rule_w = max(1, round(size / 40))
    rules = [round(y * s) for y in ((6, 9, 12) if size >= 32 else (6, 9))]
    # Pencil: tip near the middle of the sheet, eraser past its lower right corner.
    tip, end, h = (5.8 * s, 5.8 * s), 14.3 * s, 1.75 * s
    length = (end - tip[0]) * math.sqrt(2)
    cone, lead, ferrule, cap = 3 * s, 1.15 * s, length - 3.1 * s, length - 1.5 * s
    div = 0.25 * t if size >= 48 else 0  # dividing lines between pencil parts

    def pencil(x, y):
        dx, dy = x - tip[0], y - tip[1]
        u, v = (dx + dy) / math.sqrt(2), (dy - dx) / math.sqrt(2)
        side = (abs(v) * cone - h * u) / math.hypot(cone, h)  # the sharpened cone's sides
        d = max(side, u - cap, abs(v) - h)
        d = min(d, math.hypot(u - cap, v) - h)  # rounded eraser end
        seams = (cone, ferrule, ferrule + 0.5 * s, cap - 0.4 * s)
        if d >= 0 or (div and any(abs(u - k) < div for k in seams)):
            return d, INK
        if u < cone:
            return d, LEAD if u < lead else WOOD
        if u < ferrule:
            return d, YELLOW[0 if v < -h / 3 else 1 if v < h / 3 else 2]
        return d, FERRULE if u < cap - 0.4 * s else ERASER

    def pencil16(x, y):
        """Pixel-art pencil for 16 px: a runs along it, b across it in diagonal rows of pixels."""
        x, y = int(x), int(y)

        def body(a, b):
            if not (A0 <= a <= A1 and abs(b) <= min(1, a - A0, A1 - a)):
                return None
            if a < A0 + 3:
                return LEAD if a == A0 else WOOD
            return YELLOW[1 - b] if a < A1 - 5 else FERRULE if a < A1 - 3 else ERASER

        a, b = x + y, x - y
        if c := body(a, b):
            return -1, c
        near = any(body(a + da, b + db) for da, db in ((1, 1), (1, -1), (-1, 1), (-1, -1)))
        return (0 if near else 1), INK

    def colour(x, y):
        d, c = pencil16(x, y) if size == 16 else pencil(x, y)
        if d < 0:
            return c
        if d < t:
            return INK
        d = round_rect(x, y, px0, py0, px1, py1, radius)
        if d >= 0:
            return None
        if d > -t or (size >= 32 and band <= y < band + t):
            return INK
        if y < band:
            return BAND
        if any(r <= y < r + rule_w for r in rules) and px0 + 2 * s <= x < px1 - 2 * s:
            return RULE
        return PAPER

    return colour


def render(size):
    """Rasterise with ss*ss supersamples (one sample at 16 px); returns rows of (r, g, b, a)."""
    ss = 1 if size == 16 else 4
    colour, rows = picture(size), []
    offs = [(i + 0.5) / ss for i in range(ss)]
    for y in range(size):
        row = []
        for x in range(size):
            hits = [c for oy in offs for ox in offs if (c := colour(x + ox, y + oy))]
            if not hits:
                row.append((0, 0, 0, 0))
                continue
            n = len(hits)
            rgb = [round(sum(c[i] for c in hits) / n) for i in range(3)]
            row.append((*rgb, round(255 * n / (ss * ss))))
        rows.append(row)
    return rows


def median_cut(counts, n):
    """Reduce {colour tuple: count} to at most n colours; returns (palette, colour -> index)."""
    boxes = [list(counts)]
    while len(boxes) < n:
        spans = [(max(max(c[i] for c in b) - min(c[i] for c in b) for i in range(len(b[0]))), j)
                 for j, b in enumerate(boxes) if len(b) > 1]
        if not spans:
            break
        box = boxes.pop(max(spans)[1])
        k = max(range(len(box[0])), key=lambda i: max(c[i] for c in box) - min(c[i] for c in box))
        box.sort(key=lambda c: (c[k], c))
        half, acc, cut = sum(counts[c] for c in box) / 2, 0, 1
        for cut, c in enumerate(box[:-1], 1):
            acc += counts[c]
            if acc >= half:
                break
        boxes += [box[:cut], box[cut:]]
    palette, index = [], {}
    for b in boxes:
        w = sum(counts[c] for c in b)
        palette.append(tuple(round(sum(c[i] * counts[c] for c in b) / w) for i in range(len(b[0]))))
        index.update((c, len(palette) - 1) for c in b)
    return palette, index


def and_mask(img):
    """1-bit mask rows, bottom-up: set where the pixel is (mostly) transparent."""
    out = bytearray()
    for row in reversed(img):
        bits = bytearray((len(row) + 31) // 32 * 4)
        for x, p in enumerate(row):
            bits[x // 8] |= (p[3] < 128) << (7 - x % 8)
        out += bits
    return bytes(out)


def dib(img, bpp):
    size = len(img)
    head = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bpp, 0, 0, 0, 0, 256 if bpp == 8 else 0, 0)
    if bpp == 32:
        return head + b"".join(bytes((b, g, r, a)) for row in reversed(img) for r, g, b, a in row) + and_mask(img)
    counts = Counter(p[:3] for row in img for p in row if p[3] >= 128)
    palette, index = median_cut(counts, 255)
    palette = [(0, 0, 0)] + palette + [(0, 0, 0)] * (255 - len(palette))  # index 0: transparent, black
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    pixels = bytes(index[p[:3]] + 1 if p[3] >= 128 else 0 for row in reversed(img) for p in row)
    return head + table + pixels + and_mask(img)


def png(img, palettised):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    size, extra = len(img), b""
    if palettised:
        counts = Counter(p for row in img for p in row if p[3])
        palette, index = median_cut(counts, 255)
        palette = [(0, 0, 0, 0)] + palette
        extra = chunk(b"PLTE", bytes(v for p in palette for v in p[:3])) + chunk(b"tRNS", bytes(p[3] for p in palette))
        raw = b"".join(b"\0" + bytes(index[p] + 1 if p[3] else 0 for p in row) for row in img)
    else:
        raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in img)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 3 if palettised else 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


LAYOUT = [(16, 8), (32, 8), (48, 8), (16, 32), (32, 32), (48, 32), (64, 32), (256, 8), (256, 32)]


def build():
    cache = {s: render(s) for s in sorted({s for s, _ in LAYOUT})}
    blobs = [png(cache[s], b == 8) if s == 256 else dib(cache[s], b) for s, b in LAYOUT]
    out, offset = struct.pack("<HHH", 0, 1, len(LAYOUT)), 6 + 16 * len(LAYOUT)
    for (s, b), blob in zip(LAYOUT, blobs):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, b, len(blob), offset)
        offset += len(blob)
    return out + b"".join(blobs)


def check(data):
    """Parse the icon back and confirm each image matches LAYOUT."""
    assert struct.unpack_from("<HHH", data) == (0, 1, len(LAYOUT))
    for i, (s, b) in enumerate(LAYOUT):
        w, h, _, _, planes, bits, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        assert (w or 256, h or 256, planes, bits) == (s, s, 1, b), i
        blob = data[offset:offset + length]
        assert len(blob) == length, i
        if s == 256:
            assert blob[:8] == b"\x89PNG\r\n\x1a\n", i
            assert struct.unpack_from(">IIBB", blob, 16) == (s, s, 8, 3 if b == 8 else 6), i
        else:
            _, bw, bh, _, bb = struct.unpack_from("<IiiHH", blob)
            table, mask = 1024 if b == 8 else 0, (s + 31) // 32 * 4 * s
            assert (bw, bh, bb) == (s, 2 * s, b) and length == 40 + table + s * s * b // 8 + mask, i


if __name__ == "__main__":
    data = build()
    check(data)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "res", "nubrel.ico")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print(f"wrote {os.path.normpath(path)}: {len(data)} bytes, {len(LAYOUT)} images")
