#!/usr/bin/env python3
"""Writes the generated seeds of the fuzz targets into fuzz/seeds/<target>/:
inputs at N-1, N and N+1 of the limits each target guards (with the knobs
that lower them), and binary parts (ZIP, TNEF) that mutation alone rarely
builds. Hand-written seeds beside them are left alone.

Usage: fuzz/make_seeds.py [target ...]   (all targets by default)
"""
import io
import os
import struct
import sys
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# The stand-in engine's marker signatures (standin/zelqa/tests/ZelqaTestUtil.h).
ALPHA = b"ZEPA-TEST-MARKER-ALPHA-7F3C"  # cleanable
BRAVO = b"ZEPA-TEST-MARKER-BRAVO-19D2"  # not cleanable
SPY = b"ZEPA-TEST-MARKER-SPY-4A6E"  # spyware, cleanable


def write(target, name, data):
    d = os.path.join(HERE, "seeds", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def text(size, seed=1):
    """Mail-like text of exactly size bytes, no signature in it."""
    words = [b"invoice", b"meeting", b"Regards,", b"the", b"attached", b"report\r\n", b"quarterly",
             b"please", b"find", b"2024"]
    out = bytearray()
    x = seed
    while len(out) < size:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += words[x % len(words)] + b" "
    return bytes(out[:size])


def make_zip(members):
    """members: (name, bytes, method) tuples; a name ending in "/" is a directory."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, method in members:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
            info.compress_type = method
            if name.endswith("/"):
                info.external_attr = 0o40755 << 16 | 0x10
            z.writestr(info, data)
    return buf.getvalue()


def set_flag_bit(zipdata, bit):
    """Sets a general-purpose flag bit in every local and central header."""
    b = bytearray(zipdata)
    for magic, at in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        i = b.find(magic)
        while i >= 0:
            flags = struct.unpack_from("<H", b, i + at)[0] | (1 << bit)
            struct.pack_into("<H", b, i + at, flags)
            i = b.find(magic, i + 4)
    return bytes(b)


def set_declared_size(zipdata, size):
    """Makes every header claim size uncompressed bytes."""
    b = bytearray(zipdata)
    for magic, at in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        i = b.find(magic)
        while i >= 0:
            struct.pack_into("<I", b, i + at, size)
            i = b.find(magic, i + 4)
    return bytes(b)


def compressed_size(zipdata):
    """Compressed size of the first member, from its central header."""
    i = zipdata.find(b"PK\x01\x02")
    return struct.unpack_from("<I", zipdata, i + 20)[0]


D, S = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED


# --------------------------------------------------------------------------
# zelqa_scan: knobs flags, layer, count, size / 64, ratio; then the bytes.

def scan_knobs(flags=0, layers=6, count=200, size64=0, ratio=200):
    return bytes([flags, layers, count, size64, ratio])


def zelqa_scan():
    t = "zelqa_scan"
    k = scan_knobs
    write(t, "plain-alpha-memory", k() + text(300) + ALPHA + text(40))
    write(t, "plain-alpha-disk-clean", k(flags=1) + text(300) + ALPHA + text(40) + ALPHA)
    write(t, "plain-bravo-disk", k(flags=1) + BRAVO)
    mixed = make_zip([("a.txt", text(500), D), ("alpha.bin", text(100) + ALPHA, D),
                      ("bravo.bin", BRAVO + text(50), S), ("spy.exe", b"MZ" + SPY, D), ("dir/", b"", S)])
    for mode in range(4):
        write(t, "zip-mixed-disk-action%d" % mode, k(flags=1 | mode << 1) + mixed)
    write(t, "zip-mixed-memory", k() + mixed)
    write(t, "zip-mixed-post-callback", k(flags=8) + mixed)
    for stop in (1, 2, 3, 5):
        write(t, "zip-mixed-stop-call%d" % stop, k(flags=1 | 8 | stop << 4) + mixed)
    one = make_zip([("only.bin", ALPHA, D)])
    write(t, "zip-sole-member-delete", k(flags=1 | 3 << 1) + one)
    # Member count: limit 3, archives of 2, 3 and 4 members.
    for n in (2, 3, 4):
        z = make_zip([("m%d.txt" % i, text(40, i), D) for i in range(n)])
        write(t, "count-limit3-members%d" % n, k(count=3) + z)
    # Declared size: limit 2 * 64 = 128 bytes, members of 127, 128, 129.
    for n in (127, 128, 129):
        write(t, "size-limit128-member%d" % n, k(size64=2) + make_zip([("s.bin", text(n), S)]))
    # Ratio: a member whose size is an exact multiple r of its compressed size,
    # under the limits r - 1, r and r + 1.
    for n in range(4000, 9000):
        z = make_zip([("r.txt", text(n, 7), D)])
        c = compressed_size(z)
        if n % c == 0 and n // c <= 250:
            for r in (n // c - 1, n // c, n // c + 1):
                write(t, "ratio-limit%d-member-ratio%d" % (r, n // c), k(ratio=r) + z)
            break
    # Layers: archives nested 3 deep under the limits 2, 3 and 4; none entered
    # at 0; the engine's maximum taken clamped.
    inner = make_zip([("deep.bin", text(20) + ALPHA, D)])
    mid = make_zip([("inner.zip", inner, D), ("x.txt", text(30), D)])
    top = make_zip([("mid.zip", mid, S), ("y.txt", text(30), D)])
    for layers in (2, 3, 4):
        write(t, "layer-limit%d-depth3" % layers, k(layers=layers, flags=8) + top)
    write(t, "layer-limit0", k(layers=0) + top)
    write(t, "layer-limit41-clamped", k(layers=41) + top)
    write(t, "layer-nested-disk-clean", k(flags=1 | 2 << 1) + top)
    # Encrypted, damaged and not-really-ZIP members.
    write(t, "encrypted-member", k() + set_flag_bit(make_zip([("e.bin", text(60), S)]), 0))
    broken = bytearray(make_zip([("d.txt", text(2000), D)]))
    broken[40:60] = b"\xff" * 20
    write(t, "damaged-deflate", k() + bytes(broken))
    write(t, "nested-not-zip", k() + make_zip([("fake.zip", b"PK\x03\x04" + text(100), S)]))
    write(t, "head-only", k() + b"PK\x03\x04" + text(30))
    write(t, "empty-archive", k() + b"PK\x05\x06" + b"\0" * 18)
    # A member that unpacks to more than its headers claim: the limits hold
    # on the bytes read.
    liar = set_declared_size(make_zip([("liar.txt", text(3000, 3), D)]), 100)
    write(t, "unpacked-over-size-limit", k(size64=2) + liar)
    write(t, "unpacked-over-ratio-limit", k(ratio=2) + liar)
    # The post-extract callback is the third call for a one-member archive.
    write(t, "post-callback-stops", k(flags=8 | 3 << 4) + make_zip([("c.txt", text(50), D)]))
    # Every type the engine tells.
    magics = [b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", b"{\\rtf1", b"%PDF-1.4", b"MZ\x90\x00", b"GIF89a",
              b"\xFF\xD8\xFF\xE0", b"\x89PNG\r\n\x1A\n", b"\x1F\x8B\x08\x00", b"Rar!\x1A\x07\x00",
              b"7z\xBC\xAF\x27\x1C", b"\xCA\xFE\xBA\xBE", b"MThd", b"ID3\x03", b"\x00\x00\x01\xBA",
              b"RIFF\x10\x00\x00\x00WAVE", b"RIFF\x10\x00\x00\x00AVI ", b"RIFF\x10\x00\x00\x00WEBP",
              b"RIFF\x10\x00\x00\x00XXXX", b"BZh9", b"BM\x10\x00\x00\x00\x00\x00\x00\x00", b"\xE9\x10\x00"]
    for i, m in enumerate(magics):
        write(t, "type%02d" % i, k() + m + text(40))


# --------------------------------------------------------------------------

TARGETS = {
    "zelqa_scan": zelqa_scan,
}


def main(argv):
    names = argv[1:] or sorted(TARGETS)
    for name in names:
        if name not in TARGETS:
            raise SystemExit("unknown target %s" % name)
        TARGETS[name]()


if __name__ == "__main__":
    main(sys.argv)
