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


def ratio_zip():
    """An archive whose one member's size is an exact multiple r (its ratio)
    of its compressed size, and r."""
    for n in range(4000, 9000):
        z = make_zip([("r.txt", text(n, 7), D)])
        c = compressed_size(z)
        if n % c == 0 and n // c <= 125:
            return z, n // c
    raise SystemExit("no member of an exact ratio found")


def archive_limit_seeds(t, knobs):
    """Archives one under, at and over each limit: member count 3, declared
    size 2 * 64 bytes, the ratio of an exact-ratio member, layers 3 deep;
    knobs(count=, size64=, ratio=, layers=) gives the knob bytes."""
    for n in (2, 3, 4):
        z = make_zip([("m%d.txt" % i, text(40, i), D) for i in range(n)])
        write(t, "count-limit3-members%d" % n, knobs(count=3) + z)
    for n in (127, 128, 129):
        write(t, "size-limit128-member%d" % n, knobs(size64=2) + make_zip([("s.bin", text(n), S)]))
    z, ratio = ratio_zip()
    for r in (ratio - 1, ratio, ratio + 1):
        write(t, "ratio-limit%d-member-ratio%d" % (r, ratio), knobs(ratio=r) + z)
    for layers in (2, 3, 4):
        write(t, "layer-limit%d-depth3" % layers, knobs(layers=layers) + nested_zip())


def nested_zip():
    """Archives three deep, an infected member in the deepest."""
    inner = make_zip([("deep.bin", text(20) + ALPHA, D)])
    mid = make_zip([("inner.zip", inner, D), ("x.txt", text(30), D)])
    return make_zip([("mid.zip", mid, S), ("y.txt", text(30), D)])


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
    archive_limit_seeds(t, lambda **limit: k(flags=8, **limit))
    # No archive entered at layer limit 0; the engine's maximum taken clamped.
    top = nested_zip()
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
# zelqa_pattern: knob (digits of the file number, prefix, padding), then the file.

def pattern(number, sigs, count=None, end="end\n"):
    """sigs: (name, cleanable, spyware, bytes[, "heuristic"]) tuples."""
    out = "ZELQA-PATTERN 1\nnumber %s\nsignatures %s\n" % (number, len(sigs) if count is None else count)
    for sig in sigs:
        name, clean, spy, data = sig[:4]
        out += "sig %s %d %d %s%s\n" % (name, clean, spy, data.hex(), " " + sig[4] if len(sig) > 4 else "")
    return (out + end).encode("latin-1")


def zelqa_pattern():
    t = "zelqa_pattern"
    k = b"\x02"  # "vkvptn.111"
    standard = [("ZEPA.Test.Alpha", 1, 0, ALPHA), ("ZEPA.Test.Bravo", 0, 0, BRAVO)]
    write(t, "standard", k + pattern(1234567, standard))
    write(t, "malware", k + pattern(2345678, [("ZEPA.Test.Spy", 1, 1, SPY)]))
    write(t, "heuristic", k + pattern(7, [("Family.Gen", 0, 0, b"HEURISTIC-FAMILY", "heuristic")]))
    write(t, "heuristic-cleanable", k + pattern(7, [("Family.Gen", 1, 0, b"HEURISTIC-FAMILY", "heuristic")]))
    write(t, "heuristic-wrong-word", k + pattern(7, [("Family.Gen", 0, 0, b"HEURISTIC-FAMILY", "guess")]))
    write(t, "empty-set", k + pattern(1, []))
    fillers = b"ZELQA-PATTERN 1\r\n\r\n# comment\r\nnumber 5\r\n  \t \r\nsignatures 1\r\n" \
              b"\t# another\r\nsig A.B 0 1 " + ALPHA.hex().encode() + b"\r\nend\r\n"
    write(t, "fillers-crlf", k + fillers)
    write(t, "no-end", k + pattern(1, standard, end=""))
    write(t, "after-end", k + pattern(1, standard, end="end\nsig X 0 0 0011223344556677\n"))
    write(t, "duplicate-name", k + pattern(1, [("Same", 0, 0, ALPHA), ("Same", 0, 0, BRAVO)]))
    write(t, "control-character", k + pattern(1, standard).replace(b"number", b"num\x01ber"))
    for n in (1023, 1024, 1025):
        write(t, "line-%d" % n, k + pattern(1, standard, end="#" + "x" * (n - 1) + "\nend\n"))
    for n in (65534, 65535, 65536):
        write(t, "count-%d" % n, k + pattern(1, standard, count=n))
    write(t, "count-one-short", k + pattern(1, standard, count=1))
    for n in (7, 8, 9, 255, 256, 257):
        write(t, "signature-%d-bytes" % n, k + pattern(1, [("Len.Test", 0, 0, (ALPHA * 10)[:n])]))
    for n in (62, 63, 64):
        write(t, "name-%d" % n, k + pattern(1, [("N" * n, 0, 0, ALPHA)]))
    for number in ("4294967295", "4294967296", "1" * 19, "1" * 20, "-1", "0x10"):
        write(t, "number-%s" % number, k + pattern(number, standard))
    # File names of 14, 15 and 16 characters; the prefix without its dot.
    for digits in (7, 8, 9):
        write(t, "file-name-%d" % (7 + digits), bytes([digits - 1]) + pattern(1, standard))
    write(t, "prefix-without-dot", b"\x12" + pattern(1, standard))
    # Padded to one byte under, at and over the file-size limit.
    for knob, label in ((0xFD, "under"), (0xFE, "at"), (0xFF, "over")):
        write(t, "size-%s-limit" % label, bytes([knob]) + pattern(1, standard))


# --------------------------------------------------------------------------
# TNEF streams (also inside messages of the pipeline and milter targets).

TNEF_SIGNATURE = 0x223E9F78
ATT_TITLE, ATT_DATA, ATT_MAPI, ATT_ATTACHMENT = 0x00018010, 0x0006800F, 0x00069003, 0x00069005
PR_ATTACH_DATA_OBJ, PR_LONG_FILENAME, PR_DISPLAY_NAME = 0x3701000D, 0x3707001E, 0x3001001E
PR_ATTACH_DATA_BIN, PR_LONG_FILENAME_W, PR_BODY = 0x37010102, 0x3707001F, 0x1000001E
IID_MESSAGE = struct.pack("<I", 0x00020307) + b"\0\0\0\0\xc0\0\0\0\0\0\0\x46"
IID_STORAGE = struct.pack("<I", 0x0000000B) + b"\0\0\0\0\xc0\0\0\0\0\0\0\x46"


def tnef_attribute(level, ident, data):
    return struct.pack("<BII", level, ident, len(data)) + data + struct.pack("<H", sum(data) & 0xFFFF)


def tnef_stream(attributes):
    return struct.pack("<IH", TNEF_SIGNATURE, 0) + b"".join(attributes)


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def mapi_props(props):
    """props: (tag, [values]) with bytes values, variable-size types only."""
    out = struct.pack("<I", len(props))
    for tag, values in props:
        out += struct.pack("<II", tag, len(values))
        for v in values:
            out += struct.pack("<I", len(v)) + pad4(v)
    return out


def tnef_file(name, data):
    """The attributes of one attached file: title, data, attachment record."""
    return [tnef_attribute(2, ATT_TITLE, name + b"\0"), tnef_attribute(2, ATT_DATA, data),
            tnef_attribute(2, ATT_ATTACHMENT, mapi_props([(PR_LONG_FILENAME, [name + b"\0"])]))]


def tnef_files(files):
    return tnef_stream([a for name, data in files for a in tnef_file(name, data)])


def tnef_embedded(inner, name=b"inner.msg"):
    """A stream whose one attachment is the message inner, embedded as an object."""
    return tnef_stream([tnef_attribute(2, ATT_TITLE, name + b"\0"), tnef_attribute(
        2, ATT_ATTACHMENT, mapi_props([(PR_ATTACH_DATA_OBJ, [IID_MESSAGE + inner])]))])


def tnef_nested(depth, leaf):
    """depth streams in all: the file's own, then embedded ones to a stream holding leaf."""
    stream = tnef_files([(b"leaf.exe", leaf)])
    for _ in range(depth - 1):
        stream = tnef_embedded(stream)
    return stream


def tnef():
    t = "tnef"
    plain = [(b"a.txt", text(40)), (b"b.exe", b"MZ" + text(30)), (b"c.doc", text(50, 3))]
    # File cap 3 (low nibble), streams of 2, 3 and 4 files.
    for n in (2, 3, 4):
        write(t, "file-cap3-files%d" % n, b"\x03\x00" + tnef_files((plain * 2)[:n]))
    # Byte cap 8 * 8 = 64 bytes; attachments of 63, 64 and 65 bytes in all.
    for n in (63, 64, 65):
        write(t, "byte-cap64-bytes%d" % n, b"\x00\x08" + tnef_files([(b"x.bin", text(n - 20)), (b"y.bin", text(20))]))
    # The callback asks to stop at its first, second and third call.
    for k in (1, 2, 3):
        write(t, "stop-at-call%d" % k, bytes([k << 4, 0]) + tnef_files(plain))
    # Embedded messages: 19, 20 and 21 streams deep (the file's own is the first).
    for depth in (19, 20, 21):
        write(t, "depth%d" % depth, b"\x00\x00" + tnef_nested(depth, b"MZ" + text(20)))
    # Objects other than messages, counted against the file cap as noted.
    objects = [IID_STORAGE + text(30, i) for i in range(3)]
    attach = tnef_attribute(2, ATT_ATTACHMENT, mapi_props([(PR_ATTACH_DATA_OBJ, objects)]))
    for cap in (2, 3, 4):
        write(t, "object-cap%d-objects3" % cap, bytes([cap, 0]) + tnef_stream([attach]))
    # Titles one under, at and over the longest string taken.
    for n in (254, 255, 256):
        write(t, "title-%d" % n, b"\x00\x00" + tnef_files([(b"t" * (n - 4) + b".txt", text(10))]))
    # A long file name that is only an extension, completed by the display name.
    ext = tnef_attribute(2, ATT_ATTACHMENT, mapi_props([(PR_LONG_FILENAME, [b".exe\0"]),
                                                       (PR_DISPLAY_NAME, [b"shown\0"])]))
    write(t, "name-from-display", b"\x00\x00" + tnef_stream([tnef_attribute(2, ATT_DATA, b"MZ" + text(9)), ext]))
    # Data in the attachment's data property beside its data attribute, and
    # long names in Unicode, the 8-bit one first or last.
    props = tnef_attribute(2, ATT_ATTACHMENT, mapi_props([(PR_ATTACH_DATA_BIN, [b"MZ" + text(20)]),
                                                         (PR_LONG_FILENAME_W, ["run.com\0".encode("utf-16-le")])]))
    write(t, "data-property-unicode-name", b"\x00\x00" + tnef_stream(
        [tnef_attribute(2, ATT_TITLE, b"a.txt\0"), tnef_attribute(2, ATT_DATA, text(9)), props]))
    both = tnef_attribute(2, ATT_ATTACHMENT, mapi_props([(PR_LONG_FILENAME_W, ["uni.com\0".encode("utf-16-le")]),
                                                        (PR_LONG_FILENAME, [b"eight.dat\0"])]))
    write(t, "names-unicode-then-8bit", b"\x00\x00" + tnef_stream([tnef_attribute(2, ATT_DATA, text(9)), both]))
    # A list of many fixed-size values, and more lists claiming counts they
    # lack than the damage lines logged.
    fixed = struct.pack("<I", 300) + b"".join(struct.pack("<II", 0x0003 | (0x1000 + i) << 16, i) for i in range(300))
    write(t, "fixed-values", b"\x00\x00" + tnef_stream(tnef_file(b"f.txt", text(9))[:2] +
                                                        [tnef_attribute(2, ATT_ATTACHMENT, fixed)]))
    claims = tnef_attribute(2, ATT_ATTACHMENT, struct.pack("<III", 1, 0x30011003, 0xFFFFFFFF))
    write(t, "damaged-lists", b"\x00\x00" + tnef_stream([claims] * 20))
    # Working directory one byte under, at and over the longest path taken.
    for choice in (1, 2, 3):
        write(t, "work-dir-choice%d" % choice, bytes([0, choice << 6]) + tnef_files(plain[:1]))


# --------------------------------------------------------------------------
# vkfeed_manifest: the manifest text.

def manifest(lines, tail="end\n"):
    return "VKFEED 1\n" + "".join(line + "\n" for line in lines) + tail


def entry(kind="virus-pattern", version="1234568", build="0", size="12", digest="b" * 64, name="vkvptn.101"):
    return " ".join((kind, version, build, size, digest, name))


def vkfeed_manifest():
    t = "vkfeed_manifest"
    three = [entry("engine", "1.000", "1001", "40", "a" * 64, "libzelqa.so"), entry(),
             entry("malware-pattern", "2345678", "0", "0", "c" * 64, "vkaptn.100")]
    body = manifest(three)
    # Manifests one byte under, at and over the size limit (64 KiB).
    for n, label in ((65535, "under"), (65536, "at"), (65537, "over")):
        filler = "x" * (n - len(body) - 1)
        write(t, "size-%s-limit" % label, manifest(three[:2] + [filler] + three[2:]))
    # Names one under, at and over the longest (64).
    for n in (63, 64, 65):
        write(t, "name-%d" % n, manifest([entry(name="v" * n)]))
    # Component sizes one under, at and over the largest (256 MiB).
    for n in (268435455, 268435456, 268435457):
        write(t, "component-%d" % n, manifest([entry(size=str(n))]))
    for size in ("0", "1", "65536", "65537", "00012", "18446744073709551616", "1" * 20):
        write(t, "component-size-%s" % size[:12], manifest([entry(size=size)]))
    for version in ("1.0", "1.0000", "1.00000", "65535.1", "65536.1", "1.", ".1", "1.2.3", "x.1"):
        write(t, "engine-version-%s" % version, manifest([entry("engine", version, "7", "3", "d" * 64, "e.so")]))
    for build in ("4294967295", "4294967296", "-1"):
        write(t, "build-%s" % build, manifest([entry(build=build)]))
    write(t, "kind-twice", manifest([entry(), entry(name="other")]))
    write(t, "name-twice", manifest([entry(), entry("malware-pattern")]))
    for name in (".hidden", "..", "a/b", "a b", "a\x00b", "A-Z_a.z+0"):
        write(t, "name-%s" % name.replace("/", "slash").replace("\x00", "nul").replace(" ", "space"),
              manifest([entry(name=name)]))
    write(t, "digest-upper", manifest([entry(digest="B" * 64)]))
    write(t, "digest-short", manifest([entry(digest="b" * 63)]))
    write(t, "crlf", manifest([entry()]).replace("\n", "\r\n"))
    write(t, "no-final-newline", manifest([entry()], tail="end"))
    write(t, "after-end", manifest([entry()], tail="end\nmore\n"))
    write(t, "empty-field", manifest([entry().replace(" ", "  ", 1)]))
    write(t, "empty", manifest([]))


# --------------------------------------------------------------------------
# codec: byte 0 the codec (0-2 decoders, 3 Q words, 4-6 encoders, 7 subject)
# and the feed (<< 3), byte 1 the cuts or the output limit; then the input.

def codec():
    t = "codec"
    import base64
    import quopri
    # Encoded words that decode to one byte under, at and over the word limit.
    for n in (1023, 1024, 1025):
        word = text(n, 5)
        write(t, "subject-b-%d" % n, b"\x07\x00=?UTF-8?B?" + base64.b64encode(word) + b"?= tail")
        q = quopri.encodestring(word, header=True).replace(b"=\n", b"")
        write(t, "subject-q-%d" % n, b"\x07\x00=?iso-8859-1?Q?" + q + b"?=")
    # Charset names one under, at and over the longest taken.
    for n in (59, 60, 61):
        write(t, "subject-charset-%d" % n, b"\x07\x00=?" + b"C" * n + b"?Q?caf=E9?=")
    for cs in range(8):
        write(t, "subject-target-charset%d" % cs, b"\x07" + bytes([cs]) +
              b"=?utf-8?q?a=0Db=C2=85c=7F?= =?utf-8?b?4pyTIGNhZsOp?=")
    # uuencode names one under, at and over the longest written.
    for n in (199, 200, 201):
        write(t, "uu-name-%d" % n, b"\x06\x00" + b"n" * (n - 5) + b"a b\tc" + b"\n" + text(100))
    # uuencoded lines one under, at and over the longest held.
    for n in (255, 256, 257):
        write(t, "uu-line-%d" % n, b"\x02\x00begin 644 x\n" + b"M" + b"!" * (n - 1) + b"\nend\n")
    # From a file, and into outputs that take too little.
    for kind in range(7):
        write(t, "from-file-%d" % kind, bytes([kind | 1 << 3, 0]) + text(300) + b"=41=\r\n" + b"TWFu\n")
        write(t, "short-output-%d" % kind, bytes([kind | 2 << 3, 3]) + text(2000, kind))
    # A chunk larger than the staging block in one update.
    write(t, "long-plain-run-qp", b"\x01\x00" + b"plain " * 1500)
    # uuencoded files in a text: one, one without its end line, one begun
    # inside another, and blocks one under, at and over the most found.
    import binascii
    def uu_block(name, data):
        lines = b"".join(binascii.b2a_uu(data[i:i + 45]) for i in range(0, len(data), 45))
        return b"begin 644 " + name + b"\n" + lines + b"`\nend\n"
    feed = bytes([2 | 3 << 3, 0])
    write(t, "uu-blocks-one", feed + b"Hello,\n\n" + uu_block(b"run.exe", text(200)) + b"\nBye\n")
    write(t, "uu-blocks-no-end", feed + b"see\n" + uu_block(b"a.bin", text(90))[:-4])
    write(t, "uu-blocks-nested", feed + b"begin 644 outer\n" + uu_block(b"inner", text(60)))
    for n in (63, 64, 65):
        write(t, "uu-blocks-%d" % n, feed + b"".join(uu_block(b"f%d" % i, text(10)) for i in range(n)))
    # Base64 with "=" where no padding can stand, and padding between chunks.
    write(t, "base64-stray-pads", b"\x00\x00R=V=ZJ\r\n=TCBQ=QVlMT0FE\r\nTQ=\r\n=TWE=TWFu\r\n")
    # File names in encoded words, and words that stay as written.
    write(t, "name-words", b"\x07\x08=?UTF-8?B?cnVu?= =?UTF-8?Q?=2Eexe?= =?bogus?X?x?= =?utf-8?b?4pyT?=.txt")
    # A name of 256 KiB of unclosed words: a search per word to the end of the
    # text costs minutes here, one pass milliseconds.
    write(t, "name-unclosed-words", b"\x07\x08" + b"=?x?Q?a" * (256 * 1024 // 7))
    # uuencoded files that decode to four times the text and one byte more:
    # each line claims 63 bytes and carries none.
    for lines, extra in ((1, 2), (1, 1)):
        write(t, "uu-files-claiming-%d" % extra, feed + b"begin 644 z\n" + b"_\n" * lines + b"\n" * extra)


# --------------------------------------------------------------------------
# Messages (stamp, mime, pipeline and milter targets).

def part(headers, body):
    return "".join(h + "\r\n" for h in headers).encode("latin-1") + b"\r\n" + body


def multipart(parts, boundary="b1", kind="mixed", headers=(), epilogue=b""):
    out = part(list(headers) + ['Content-Type: multipart/%s; boundary="%s"' % (kind, boundary)],
               b"preamble\r\n")
    for p in parts:
        out += b"--" + boundary.encode() + b"\r\n" + p + b"\r\n"
    return out + b"--" + boundary.encode() + b"--\r\n" + epilogue


def b64(data):
    import base64
    return base64.encodebytes(data).replace(b"\n", b"\r\n")


def attachment(name, data, ctype="application/octet-stream", encoding="base64"):
    body = b64(data) if encoding == "base64" else data
    return part(["Content-Type: %s; name=\"%s\"" % (ctype, name),
                 "Content-Disposition: attachment; filename=\"%s\"" % name,
                 "Content-Transfer-Encoding: %s" % encoding], body)


# --------------------------------------------------------------------------
# stamp: knob (threshold, kind, place, stamp-file set, logs), then the message.

def stamp():
    t = "stamp"
    plain = part(["Content-Type: text/plain; charset=utf-8"], b"Hello\r\n")
    # Subjects one under, at and over the longest value taken, and a UTF-8
    # character of 2, 3 and 4 bytes across the cut.
    for n in (1023, 1024, 1025):
        write(t, "subject-%d" % n, b"\x00" + b"Subject: " + b"s" * n + b"\r\n" + plain)
    for ch in ("\u00e9", "\u2713", "\U0001F600"):
        u = ch.encode("utf-8")
        write(t, "subject-cut-%d-byte-char" % len(u), b"\x00Subject: " + b"s" * 1023 + u + b"tail\r\n" + plain)
    # Stamp files one byte under, at and over the size limit.
    for stamp_set in (1, 2, 3):
        write(t, "stamp-file-set%d" % stamp_set, bytes([stamp_set << 5]) + b"Subject: x\r\n" + plain)
    # Every kind at the top and at the bottom, with log lines on.
    for kind in range(4):
        for place in range(2):
            write(t, "kind%d-place%d-logs" % (kind, place), bytes([0x80 | kind << 2 | place << 4]) +
                  multipart([plain, part(["Content-Type: text/html"], b"<p>hi</p>\r\n")]))
    # Parts in other charsets and transfer encodings.
    latin = part(["Content-Type: text/plain; charset=iso-8859-1", "Content-Transfer-Encoding: base64"],
                 b64("caf\u00e9\r\n".encode("latin-1")))
    qp = part(["Content-Type: text/html; charset=\"windows-1252\"", "Content-Transfer-Encoding: quoted-printable"],
              b"<html><body>caf=E9 =\r\nsoft</body></html>\r\n")
    uu = part(["Content-Type: text/plain", "Content-Transfer-Encoding: x-uuencode"],
              b"begin 644 t.txt\r\n%:&5L;&\\*\r\n`\r\nend\r\n")
    utf16 = part(["Content-Type: text/plain; charset=utf-16"], "hi".encode("utf-16"))
    write(t, "charsets-and-encodings", b"\x00" + multipart([latin, qp, uu, utf16]))
    # No part takes a stamp: the message is wrapped once.
    write(t, "no-text-part", b"\x04" + attachment("a.bin", b"\x00\x01binary"))
    write(t, "calendar-only", b"\x08" + part(["Content-Type: text/calendar"], b"BEGIN:VCALENDAR\r\n"))
    write(t, "threshold-0", b"\x01" + multipart([plain, latin]))


# --------------------------------------------------------------------------
# notification: knob, then pieces split at 0xFF: template, values of ids 0 to
# 13, the last one also the sender; the whole as the recipient string.

VARIABLES = ["%ACTION%", "%DATE_TIME%", "%FILE_NAME%", "%MESSAGE_ACTION%", "%MESSAGE_ID%", "%QUARANTINE_PATH%",
             "%RCPTS%", "%SENDER%", "%SUBJECT%", "%VIRUS_NAME%", "%FILE_TYPE%", "%VIRUS_PATTERN_NUM%",
             "%ADDITIONAL_THREATS_PATTERN_NUM%", "%SCAN_ENGINE_VER%"]


def notification():
    t = "notification"
    templ = ("Dear %RCPTS%,\r\n%FILE_NAME% (%VIRUS_NAME%) was %ACTION%; the message %MESSAGE_ACTION%.\r\n"
             "%SUBJECT% %SENDER% %DATE_TIME% %UNKNOWN% %%ACTION%%\r\n").encode()
    values = [b"deleted", b"2024-01-02", b"a.exe", b"REJECT", b"<id@x>", b"/q", b"<r@x>; \"a;b\" <c@y>",
              b"<s@x>", b"Hi\r\nBcc: x", b"EICAR", b"Executable", b"12.345.67", b"23.456.78", b"1.0.1001"]
    pieces = templ + b"\xff" + b"\xff".join(values)
    for kind in range(8):
        write(t, "kind%d" % kind, bytes([kind]) + pieces)
    write(t, "no-queue-directory", b"\x08" + pieces)
    write(t, "no-template", b"\x10" + pieces)
    for knob in (0x20, 0x40, 0x60):
        write(t, "pair-knob%02x" % knob, bytes([knob]) + pieces)
    write(t, "no-recipient", b"\x00" + b"; <> ;\t;")
    write(t, "nul-in-template-and-value", b"\x00a%ACTION%b\x00c\xffx\x00y")
    # Templates one byte under, at and over the size limit (bit 7 lowers it to 4 KiB).
    for knob in (0xFD, 0xFE, 0xFF):
        write(t, "template-pad%02x" % knob, bytes([knob]) + templ + b"\xff<a@b>")
    # Bodies one byte under, at and over the lowered limit once rendered.
    for d in (-1, 0, 1):
        v = 500
        e = 4096 - 8 * v + d
        write(t, "rendered%+d" % d, b"\x80" + b"%ACTION%" * 8 + b"x" * e + b"\xff" + b"v" * v + b"\xff<a@b>")


# --------------------------------------------------------------------------
# mime: the message; a leading NUL makes the next byte knobs (bit 0 low
# limits: 16 nodes, 256-byte fields and padding; bit 1 log lines). The
# message's length picks the layer limit: 20 when (length / 4) is even.

LOW = b"\x00\x01"


def layer_limit_20(msg):
    """msg padded at its end (an epilogue) so the target takes limit 20."""
    while (len(msg) // 4) % 2:
        msg += b"\r\n"
    return msg


def chain(depth):
    """depth nodes deep: multiparts inside multiparts around one leaf."""
    msg = b"Subject: leaf\r\n\r\nx\r\n"
    for i in range(depth - 1, 0, -1):
        msg = ("Content-Type: multipart/mixed; boundary=\"b%d\"\r\n\r\n--b%d\r\n" % (i, i)).encode() + \
              msg + ("\r\n--b%d--\r\n" % i).encode()
    return msg


def nested_messages(levels, encoding=None):
    """levels - 1 embedded messages around a leaf, each in encoding when given."""
    msg = b"Subject: leaf\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
    for _ in range(levels - 1):
        if encoding == "base64":
            msg = b"Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64(msg)
        else:
            msg = b"Content-Type: message/rfc822\r\n\r\n" + msg
    return msg


def parts(n, body=b"x"):
    """A multipart of n - 1 leaves: n nodes with the root."""
    return multipart([part([], body) for _ in range(n - 1)])


def mime():
    t = "mime"
    # Layer limit 20: trees and embedded messages 19, 20 and 21 deep.
    for depth in (19, 20, 21):
        write(t, "layers-%d" % depth, layer_limit_20(chain(depth)))
        write(t, "embedded-layers-%d" % depth, layer_limit_20(nested_messages(depth)))
    # An embedded message too deep inside a good one: the nested message is invalid.
    inner = multipart([part(["Content-Type: message/rfc822"], nested_messages(22))])
    write(t, "invalid-nested-message", layer_limit_20(inner))
    # Node limit, lowered to 16: 15, 16 and 17 nodes.
    for n in (15, 16, 17):
        write(t, "low-nodes-%d" % n, LOW + parts(n))
    # Embedded messages in base64 inside each other: 3, 4 and 5 deep.
    for levels in (4, 5, 6):
        write(t, "encoded-nesting-%d" % (levels - 1), nested_messages(levels, "base64"))
    # Header fields (folds and line end counted) one under, at and over 256.
    for n in (255, 256, 257):
        field = b"Subject: " + b"s" * (n - 11) + b"\r\n"
        write(t, "low-field-%d" % n, LOW + field + b"\r\nbody\r\n")
        folded = b"Subject: " + b"f" * 100 + b"\r\n\t" + b"g" * (n - 112) + b"\r\n"
        write(t, "low-folded-field-%d" % n, LOW + multipart([part([], b"x")], headers=[]).replace(
            b"Content-Type", folded + b"Content-Type", 1))
    # Transport padding after a delimiter: 255, 256 and 257 blanks; a
    # delimiter line one byte under, at and over the reader's bound (lowered
    # to two blocks and 64 bytes); a closing line kept whole or cut.
    for n in (255, 256, 257):
        msg = b'Content-Type: multipart/mixed; boundary="p"\r\n\r\n--p' + b" " * n + b"\r\n\r\nx\r\n--p--\r\n"
        write(t, "low-padding-%d" % n, LOW + msg)
    for n in (131135, 131136, 131137):
        msg = b'Content-Type: multipart/mixed; boundary="p"\r\n\r\n--p' + b" " * (n - 5) + b"\r\n\r\nx\r\n--p--\r\n"
        write(t, "low-padding-line-%d" % n, LOW + msg)
    for n in (262, 263, 264, 265):
        msg = b'Content-Type: multipart/mixed; boundary="p"\r\n\r\n--p\r\n\r\nx\r\n--p--' + b" " * (n - 5) + b"\r\n"
        write(t, "low-closing-line-%d" % n, LOW + msg)
    # File names as encoded words and RFC 2231 continuations.
    names = [
        ("filename=\"=?UTF-8?B?%s?=\"" % b64("r\u00e9sum\u00e9.exe".encode()).strip().decode(), "name=x.exe"),
        ("filename==?iso-8859-1?Q?caf=E9=2Escr?=", "name=\"=?iso-8859-1?Q?caf=E9=2Escr?=\""),
        ("filename*0*=UTF-8''a%20b; filename*1=.exe", "name*=UTF-8''a%20b.exe"),
        ("filename=\"=?x-unknown?Q?a.pif?=\"", "name=a.pif"),
    ]
    for i, (disposition, ctype) in enumerate(names):
        p = part(["Content-Type: application/octet-stream; " + ctype, "Content-Disposition: attachment; " + disposition,
                  "Content-Transfer-Encoding: base64"], b64(b"MZ" + text(20)))
        write(t, "encoded-file-name-%d" % i, multipart([p]))
    # Structured headers that readers of their grammar read otherwise:
    # comments, token ends, text after a quote, stray quotes, encoded words.
    grammar = [
        'multipart/mixed; (c) boundary="b1"',
        'multipart/mixed (c); boundary=b1 (x)',
        'multipart/mixed; boundary=b1=x',
        'multipart/mixed; boundary="b1"x',
        'multipart/mixed; boundary="b1',
        '=?us-ascii?q?multipart/mixed?=; boundary=b1',
        'multipart/mixed; boundary="=?us-ascii?q?b1?="',
        "multipart/mixed; boundary*=''z; boundary=b1",
    ]
    for i, ctype in enumerate(grammar):
        write(t, "grammar-type-%d" % i, multipart([attachment("a.exe", b"MZ")]).replace(
            b'multipart/mixed; boundary="b1"', ctype.encode(), 1))
    names = ["filename=run.com (x)", 'filename=run.com"', "filename=x''run.com", 'filename*="us-ascii\'\'a b.com"',
             "filename*=\"us-ascii''\"", "filename*0=a; filename*1*"]
    for i, disposition in enumerate(names):
        p = part(["Content-Type: application/octet-stream", "Content-Disposition: attachment; " + disposition,
                  "Content-Transfer-Encoding: =?us-ascii?q?base64?="], b64(b"MZ" + text(20)))
        write(t, "grammar-name-%d" % i, multipart([p]))
    # A fragment numbered 1 holds the message; a type without subtype is text.
    first = part(["Content-Type: message/partial; id=\"x\"; number=1; total=3"], multipart([attachment("a.exe", b"MZ")]))
    write(t, "partial-number-1", first)
    write(t, "type-without-subtype", part(["Content-Type: application"], b"begin 644 a.exe\r\nM35H`\r\n`\r\nend\r\n"))
    # Transfer encodings readers show raw that a prefix would decode.
    for i, cte in enumerate([" base64x", " base64 ", "\r\n base64", " x-uuencode\t", " quoted-printable (c)"]):
        write(t, "cte-not-exact-%d" % i, multipart([part(["Content-Type: application/octet-stream",
                                                           "Content-Transfer-Encoding:" + cte], b"MZ" + text(20))]))
    # Readers' forms, with log lines on.
    digest = multipart([b"Subject: d1\r\n\r\none\r\n", part(["Content-Type: text/plain"], b"two")], kind="digest")
    write(t, "logs-digest", b"\x00\x02" + digest)
    partial = part(["Content-Type: message/partial; id=\"x\"; number=1; total=2"], b"Subject: frag\r\n\r\nbody")
    write(t, "logs-partial", b"\x00\x02" + partial)
    uu = part(["Content-Type: text/plain"], b"begin 644 a.exe\r\nM35H`\r\n`\r\nend\r\n")
    write(t, "logs-uu-in-text", b"\x00\x03" + uu)
    qp = part(["Content-Type: message/rfc822", "Content-Transfer-Encoding: quoted-printable"],
              b"Subject: q=\r\n p\r\n\r\nbody=3D\r\n")
    write(t, "logs-encoded-qp-message", b"\x00\x02" + multipart([qp]))
    # The pipeline's edits on the hand-written seeds.
    for name in ("mixed.eml", "nested.eml", "digest.eml", "message-base64.eml", "single.eml", "partial.eml",
                 "uu.eml", "padding.eml"):
        path = os.path.join(HERE, "seeds", t, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                write(t, "edit-" + name, b"\x00\x04" + f.read())
    write(t, "edit-deep", b"\x00\x04" + multipart([chain(4), part(["Content-Type: message/rfc822"], chain(3)),
                                                    attachment("a.exe", b"MZ")]))
    # A header block at its bound (4 MiB) and one byte past, in fields of 512 KiB.
    for extra in (0, 1):
        fields = b"".join(b"X-F: " + b"a" * ((512 << 10) - 7) + b"\r\n" for _ in range(7))
        fields += b"X-F: " + b"a" * ((512 << 10) - 7 + extra) + b"\r\n"
        write(t, "header-block-%d" % ((4 << 20) + extra), fields + b"\r\nbody\r\n")
    # All header blocks of a message under and past its budget (8 MiB, each
    # field counted with 64 bytes beside its own): the shortest fields.
    for fields, name in ((120000, "under"), (125000, "over")):
        blocks = [part(["a:"] * (fields // 4), b"x") for _ in range(4)]
        write(t, "header-budget-" + name, multipart(blocks))
    # Content-Disposition at its bound (64 KiB, a line end counted as two
    # bytes) and one byte past.
    for n in (65536, 65537):
        head = b"Content-Disposition: attachment; filename=\""
        field = head + b"a" * (n - len(head) - 3) + b"\"\r\n"
        write(t, "parameter-field-%d" % n, multipart([field + b"\r\nx"]))
    # Content-Disposition with the most parameters (256) and one more.
    for n in (256, 257):
        field = b"Content-Disposition: attachment" + b"".join(b";\r\n\tp%d=\"a\"" % i for i in range(n))
        write(t, "parameters-%d" % n, multipart([field + b"\r\n\r\nx"]))
    # File names as long as are read: unclosed encoded words, C1 controls, and
    # parameters with semicolons in quotes.
    def folded(text):
        return b"\r\n ".join(text[i:i + 76] for i in range(0, len(text), 76))
    for name, value in (("unclosed-words", b"filename=\"" + folded(b"=?x?Q?a" * 8700) + b"\""),
                        ("c1-controls", b"filename=\"" + folded(b"\xc2\x85" * 30000) + b"\""),
                        ("quoted-semicolons", b"filename*0=a; " + folded(b"p=\"a;b\"; " * 6000) + b"filename*1=b")):
        write(t, "long-name-" + name, multipart([b"Content-Disposition: attachment; " + value + b"\r\n\r\nx"]))
    # A uuencoded body that decodes to four times its size and more: each
    # line claims 45 bytes and carries none.
    for lines in (2, 3):
        uu = part(["Content-Transfer-Encoding: x-uuencode"], b"begin 644 z\r\n" + b"M\r\n" * lines + b"end\r\n")
        write(t, "uu-body-claiming-%d" % lines, multipart([uu]))


# --------------------------------------------------------------------------
# filter: byte 0 disk, rescans and actions; bytes 1-3 the archive limits
# (layers | members << 4 with 15 for none, size / 64, ratio); the attachment.

def filter_knobs(choice=0, layers=0, members=0, size64=0, ratio=0):
    return bytes([choice, layers | members << 4, size64, ratio])


def filter_seeds():
    t = "filter"
    k = filter_knobs
    archive_limit_seeds(t, lambda count=0, **limit: k(members=count, **limit))
    write(t, "encrypted-member", k() + set_flag_bit(make_zip([("e.bin", text(60), S)]), 0))
    broken = bytearray(make_zip([("d.txt", text(2000), D)]))
    broken[40:60] = b"\xff" * 20
    write(t, "damaged-deflate", k() + bytes(broken))
    # Records kept per loan: 1023, 1024 and 1025 infected members.
    for n in (1023, 1024, 1025):
        write(t, "records-%d" % n, k(members=15) + make_zip([("%d" % i, ALPHA, S) for i in range(n)]))
    # Every action, in memory and on disk, with and without rescans.
    mixed = make_zip([("alpha.txt", text(50) + ALPHA, D), ("bravo.bin", BRAVO, S), ("spy.exe", b"MZ" + SPY, D)])
    for first in range(4):
        for second in range(4):
            choice = first << 4 | second << 6 | (first + second) % 2 | ((first * 4 + second) % 3) << 1
            write(t, "actions-%d-%d" % (first, second), k(choice=choice) + mixed)
    write(t, "plain-alpha-disk-rescans", k(choice=1 | 3 << 1 | 3 << 4) + text(100) + ALPHA)
    write(t, "plain-alpha-memory-rescans-logs", k(choice=8 | 3 << 1 | 3 << 4) + text(100) + ALPHA)
    write(t, "zip-logs", k(choice=8 | 1 << 4 | 2 << 6) + mixed)
    write(t, "quarantine-without-directory", k(choice=8 | 2 << 4 | 2 << 6, ratio=128) + mixed)
    write(t, "type-quarantine-without-directory", k(choice=2 << 4, ratio=128) + b"MZ" + text(30))
    write(t, "type-unknown-action-logs", k(choice=8 | 3 << 4) + b"MZ" + text(30))
    write(t, "plain-spy-memory", k(choice=2 << 1) + SPY + text(10))
    for i, magic in enumerate([b"MZ\x90\x00", b"PK\x03\x04", b"\xFF\xD8\xFF\xE0", b"ID3\x03",
                               b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", b"\xCA\xFE\xBA\xBE",
                               b"RIFF\x10\x00\x00\x00WAVE", b"RIFF\x10\x00\x00\x00WEBP", b"\xE9\x10\x00"]):
        write(t, "type%02d" % i, k(choice=(i % 4) << 4 | i % 2) + magic + text(40))


# --------------------------------------------------------------------------
# pipeline: choice byte (type action 0-1, first action 2-3, second action 4,
# stamps 5, message action 6-7), then the message; the whole input's length
# chooses the memory threshold (% 4) and the log lines ((/ 4) % 2).

def sized(data, threshold=0, logs=False, dump=False, no_quarantine=False, general=0):
    """data padded with line ends (an epilogue) to the wanted length class."""
    def general_of(n):
        return {14: 1, 15: 2}.get((n // 256) % 16, 0)
    while (len(data) % 4 != threshold or (len(data) // 4) % 2 != int(logs) or ((len(data) // 8) % 8 == 7) != dump
           or ((len(data) // 64) % 4 == 3) != no_quarantine or general_of(len(data)) != general):
        data += b"\n"
    return data


def raw_attachment(name, data, ctype="application/octet-stream"):
    return part(["Content-Type: %s; name=\"%s\"" % (ctype, name),
                 "Content-Disposition: attachment; filename=\"%s\"" % name,
                 "Content-Transfer-Encoding: binary"], data)


def line_safe(make):
    """make(i) for the first i whose bytes hold no LF and do not end in CR: a
    part sent as binary is read line by line, and a line end inside it would
    change it (a CR inside a line stays as it is)."""
    for i in range(1, 100000):
        data = make(i)
        if b"\n" not in data and not data.endswith(b"\r"):
            return data
    raise SystemExit("no line-safe form found")


def flat(size, seed):
    return text(size, seed).replace(b"\r\n", b"..")


def pipeline():
    t = "pipeline"
    body = part(["Content-Type: text/plain; charset=utf-8"], b"See the attachments.\r\n")
    zipped = line_safe(lambda i: make_zip([
        ("alpha.txt", flat(40, i) + ALPHA, S), ("bravo.bin", BRAVO, S), ("spy.exe", b"MZ" + SPY, S),
        ("inner.zip", line_safe(lambda j: make_zip([("deep.txt", ALPHA + flat(10, j), S)])), S),
        ("clean.txt", flat(30, i + 1), S)]))
    # The first member removed ends the walk: the infected ones come first.
    winmail = line_safe(lambda i: tnef_files([(b"alpha1.doc", flat(20, i) + ALPHA), (b"notes1.txt", flat(50, i)),
                                              (b"bundle.zip", zipped), (b"tool.exe", b"MZ" + flat(40, i))]))
    headers = ["From: <s@example.org>", "To: <r@example.com>", "Subject: attachments", "Message-ID: <p1@x>",
               "MIME-Version: 1.0"]
    raw_tnef = raw_attachment("winmail.dat", winmail, "application/ms-tnef")
    b64_tnef = attachment("winmail.dat", winmail, "application/ms-tnef")
    raw_zip = raw_attachment("bundle.zip", zipped, "application/zip")
    msg = multipart([body, raw_tnef, raw_zip], headers=headers)
    # Every action on raw binary TNEF and ZIP parts, in memory and on disk, with logs.
    for choice in (0x00, 0x05, 0x0A, 0x0F, 0x1A, 0x22, 0x46, 0x8D, 0xC9, 0xE3):
        write(t, "raw-tnef-zip-%02x" % choice, sized(bytes([choice]) + msg, choice % 4, choice % 3 == 0))
    write(t, "base64-tnef", sized(b"\x26" + multipart([body, b64_tnef], headers=headers), 1, True))
    embedded = line_safe(lambda i: tnef_embedded(tnef_files([(b"inner1.exe", b"MZ" + flat(10, i)), (b"inner1.txt", ALPHA)]), b"inner1.msg"))
    write(t, "tnef-embedded-message", sized(b"\x05" + multipart([body, raw_attachment(
        "winmail.dat", embedded, "application/ms-tnef")], headers=headers), 0, True))
    damaged = winmail[:60] + b"\xff" * 8 + winmail[68:]
    write(t, "tnef-damaged", b"\x05" + multipart([body, raw_attachment("winmail.dat", damaged, "application/ms-tnef")],
                                                 headers=headers))
    # A payload in a property the decoder does not read, found in the
    # container's own bytes; a name read two ways by the header readers.
    hidden = line_safe(lambda i: tnef_stream([tnef_attribute(2, ATT_TITLE, b"a.txt\0"),
                                              tnef_attribute(2, ATT_DATA, flat(20, i)),
                                              tnef_attribute(2, ATT_ATTACHMENT, mapi_props([(PR_BODY, [BRAVO])]))]))
    write(t, "tnef-payload-in-property", sized(b"\x05" + multipart([body, raw_attachment(
        "winmail.dat", hidden, "application/ms-tnef")], headers=headers), 0, True))
    two_names = part(["Content-Type: application/octet-stream", "Content-Disposition: attachment; filename=run.com (x)",
                      "Content-Transfer-Encoding: binary"], line_safe(lambda i: b"\xe9\x00" + flat(10, i)))
    write(t, "name-read-two-ways", sized(b"\x05" + multipart([body, two_names], headers=headers), 1, True))
    # Bodies Python's email decodes otherwise: base64 one character over
    # (shown raw), quoted-printable "==", "=" and blanks, "=" CR.
    over = part(["Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64"],
                b64(b"MZ" + text(10)) + b"T\r\n")
    odd_qp = part(["Content-Type: text/plain", "Content-Transfer-Encoding: quoted-printable"],
                  b"a==3D b= \r\nc=\rd\r\n")
    write(t, "decoded-otherwise", sized(b"\x05" + multipart([body, over, odd_qp], headers=headers), 1, True))
    # A uuencoded file in an attachment that is no text part.
    uu_attached = part(["Content-Type: application/octet-stream; name=\"notes.dat\"", "Content-Transfer-Encoding: base64"],
                       b64(b"notes\r\nbegin 644 run.exe\r\n#35H`\r\n`\r\nend\r\n"))
    write(t, "uuencode-in-attachment", sized(b"\x05" + multipart([body, uu_attached], headers=headers), 1, True))
    uu_packed = tnef_files([(b"notes.txt", b"notes\r\nbegin 644 run.exe\r\n#35H`\r\n`\r\nend\r\n")])
    write(t, "uuencode-in-tnef-file", sized(b"\x05" + multipart([body, raw_attachment("winmail.dat", uu_packed,
                                                                                    "application/ms-tnef")],
                                                                 headers=headers), 1, True))
    encrypted = line_safe(lambda i: set_flag_bit(make_zip([("e.bin", flat(60, i), S)]), 0))
    write(t, "zip-encrypted", b"\x44" + multipart([body, raw_attachment("e.zip", encrypted, "application/zip")],
                                                  headers=headers))
    # Whole-message quarantine after a passed hit, with stamps; without its
    # directory; the MIME dump.
    write(t, "passed-hit-quarantined", sized(b"\xA0" + msg, 2, True))
    write(t, "passed-hit-no-quarantine-directory", sized(b"\xA0" + msg, 0, True, no_quarantine=True))
    write(t, "mime-dump", sized(b"\x21" + msg, 1, False, dump=True))
    write(t, "general-action-missing", sized(b"\x00" + msg, 0, True, general=1))
    write(t, "general-action-unknown", sized(b"\x00" + msg, 0, True, general=2))
    # Stamps and notifications for 99, 100 and 101 events at most.
    for n in (99, 100, 101):
        parts = [body] + [raw_attachment("t%03d.exe" % i, b"MZ" + text(8, i)) for i in range(n)]
        write(t, "events-%d" % n, sized(b"\x21" + multipart(parts, headers=headers), 0, True))
    # File names one under, at and over the longest kept in events and reports.
    for n in (1023, 1024, 1025):
        name = "n" * (n - 4) + ".doc"
        write(t, "file-name-%d" % n, b"\x24" + multipart([body, raw_attachment(name, text(10) + ALPHA)], headers=headers))
    # Suffixes of decoded parts one under, at and over the longest taken.
    for n in (62, 63, 64):
        name = "x." + "e" * (n - 3)
        write(t, "suffix-%d" % n, b"\x01" + multipart([body, raw_attachment(name, b"MZ" + text(10))], headers=headers))
    # An infected part inside an encoded embedded message and a digest.
    inner = multipart([body, raw_attachment("in.txt", ALPHA)], boundary="in", headers=["Subject: inner"])
    enc = part(["Content-Type: message/rfc822", "Content-Transfer-Encoding: base64"], b64(inner))
    digest = multipart([inner], boundary="dg", kind="digest")
    write(t, "embedded-infected", sized(b"\x08" + multipart([body, enc, digest], headers=headers), 3, False))
    # uuencoded files in a text: begin lines over one block, and files that
    # decode to many times the text.
    begins = b"".join(b"begin 644 f%d.exe\r\n" % i for i in range(64))
    import binascii
    lines = b"".join(binascii.b2a_uu(b"MZ" + text(43, i)).replace(b"\n", b"\r\n") for i in range(20))
    write(t, "uu-begins-in-text", b"\x01" + multipart([part(["Content-Type: text/plain"], begins + lines)],
                                                        headers=headers))
    write(t, "uu-files-claiming", b"\x01" + multipart([part(["Content-Type: text/plain"],
                                                              b"begin 644 z.bin\r\n" + b"M\r\n" * 200)],
                                                        headers=headers))


# --------------------------------------------------------------------------
# update_text: a pid file, a pattern version text, an engine version field.

def update_text():
    t = "update_text"
    for i, v in enumerate([b"2147483646\n", b"2147483647\n", b"2147483648\n", b"-2147483647", b"+12 tail",
                           b" \t\n 42", b"-", b"", b"4294967295", b"4294967296", b"42949.672.95", b"42949.672.96",
                           b"12.345.67", b"1-000-1001\x00", b"1-000-1001", b"1 000\x00", b"\x00", b"x" * 46 + b"\x00",
                           b"x" * 47 + b"\x00", b"x" * 48]):
        write(t, "text%02d" % i, v)


# --------------------------------------------------------------------------
# purge_name: a log-file name.

def purge_name():
    t = "purge_name"
    names = ["zepa-general.0000-02.28.2003", "zepa-general.0000-02.29.2003", "zepa-general.0000-02.29.2004",
             "zepa-virus.0001-02.29.1900", "zepa-virus.0001-02.29.2000", "zepa-type.0000-04.30.2024",
             "zepa-type.0000-04.31.2024", "zepa-type.0000-12.31.9999", "zepa-type.0000-01.01.0000",
             "x-00.10.2020", "x-13.10.2020", "x-10.00.2020", "x-10.32.2020", "x-10-10-2020", "x-10.10-2020",
             "10.10.2020", "0.10.2020", "x-+1.10.2020", "x-10. 1.2020"]
    for i, name in enumerate(names):
        write(t, "name%02d" % i, name)


# --------------------------------------------------------------------------
# milter: byte 0 the actions (malformed 0-1, message 2-3, virus 4-5, stamps 6,
# disk 7), byte 1 the chunk size (0-6) and a throwing Sendmail (7), byte 2
# recipients - 1 (0-2), messages - 1 (3-4), the first left after its headers (5), close
# (6), logs (7), byte 3 the body's extra sends (0-3), the layer limit (4-6)
# and no working directory (7); then the message.

def milter():
    t = "milter"
    msg = (b"From: a@example.org\nTo: b@example.com\nSubject: attachments\nMIME-Version: 1.0\n" +
           b'Content-Type: multipart/mixed; boundary="m"\n\n--m\nContent-Type: text/plain\n\nhello\n' +
           b"--m\nContent-Type: application/octet-stream; name=a.bin\nContent-Transfer-Encoding: base64\n\n" +
           b64(text(40) + ALPHA) + b"--m--\n")
    # Recipients one under, at and over the limit (3).
    for n in (2, 3, 4):
        write(t, "recipients-%d" % n, bytes([0, 20, n - 1, 0]) + msg)
    # A message of 1 MiB less one byte, 1 MiB and one byte more: 16 sends of
    # a 65535-byte body after a header of 3 + d bytes of value.
    for d in (-1, 0, 1):
        write(t, "size%+d" % d, bytes([0, 127, 0, 15]) + b"Subject: " + b"v" * (3 + d) + b"\n\n" + text(65535))
    # Layer limit 3: messages 2, 3 and 4 levels deep.
    for depth in (2, 3, 4):
        write(t, "layers-%d" % depth, bytes([0, 20, 0, 3 << 4]) + chain(depth).replace(b"\r\n", b"\n"))
    # Messages on one connection, an abort after the headers, a close; logs.
    write(t, "three-messages", bytes([0x05, 3, 2 << 3, 0]) + msg)
    write(t, "left-then-message", bytes([0x10, 7, 1 << 3 | 32, 0]) + msg)
    write(t, "left-then-abort", bytes([0x10, 7, 32, 0]) + msg)
    write(t, "left-then-close", bytes([0x10, 7, 32 | 64, 0]) + msg)
    write(t, "close-with-logs", bytes([0x26, 1, 64 | 128, 1]) + msg)
    write(t, "all-of-them", bytes([0xC9, 9, 3 | 3 << 3 | 32 | 64 | 128, 2]) + msg)
    write(t, "throw-on-add-header", bytes([0x00, 0x80 | 9, 0, 0]) + msg)
    write(t, "no-working-directory-on-disk", bytes([0x80, 9, 0, 0x80]) + msg)


# --------------------------------------------------------------------------

TARGETS = {
    "milter": milter,
    "update_text": update_text,
    "purge_name": purge_name,
    "pipeline": pipeline,
    "filter": filter_seeds,
    "mime": mime,
    "notification": notification,
    "stamp": stamp,
    "codec": codec,
    "vkfeed_manifest": vkfeed_manifest,
    "tnef": tnef,
    "zelqa_pattern": zelqa_pattern,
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
