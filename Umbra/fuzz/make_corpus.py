#!/usr/bin/env python3
"""Writes the property fuzzer's seed inputs: for every object, one input per
property it answers (its size asked, then its data in a buffer of exactly
that size) and, for each settable property, one that writes a valid value;
and one input that performs and aborts each configuration change.

The objects and their properties come from the driver tests' catalogue,
Umbra/tests/support/catalogue.def; a valid value for each settable property
is in SETTERS below. The input format is described at the top of
property_fuzzer.cpp. Selectors are written as literal four-character codes,
so the seeds do not depend on the order of the fuzzer's selector table.

Usage: make_corpus.py [output folder]   (default: the corpus folder beside it)
       make_corpus.py --check [folder]  (exit 1 unless the folder holds these
                                         seeds as made; seeds added by hand stay)
"""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CATALOGUE = os.path.join(HERE, "..", "tests", "support", "catalogue.def")
CORPUS = os.path.join(HERE, "corpus")


def read_catalogue(path=CATALOGUE):
    """{object id: [(code, settable)]} in the catalogue's order."""
    groups, rows = {}, []
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.split("//")[0].strip()
            if not line:
                continue
            m = re.fullmatch(r"UMBRA_OBJECTS\((\w+)((?:,\s*\d+)+)\)", line)
            if m:
                groups[m.group(1)] = [int(n) for n in m.group(2).split(",")[1:]]
                continue
            m = re.fullmatch(r'UMBRA_PROPERTY\((\w+),\s*"(.{4})",\s*(Settable|ReadOnly),\s*\w+\)', line)
            if not m:
                sys.exit("%s:%d: neither UMBRA_OBJECTS nor UMBRA_PROPERTY: %s" % (path, number, line))
            rows.append((m.group(1), m.group(2), m.group(3) == "Settable"))
    tables = {}
    for group, code, settable in rows:
        if group not in groups:
            sys.exit("%s: group %s has no UMBRA_OBJECTS line" % (path, group))
        for obj in groups[group]:
            tables.setdefault(obj, []).append((code, settable))
    return dict(sorted(tables.items()))


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def fourcc(s):
    return int.from_bytes(s.encode("ascii"), "big")


def stream_format(rate):
    lpcm, flags = fourcc("lpcm"), 1 | 8
    return struct.pack("<dIIIIIIII", rate, lpcm, flags, 8, 1, 8, 2, 32, 0)


def address(obj, selector, qualifier=b"\x00"):
    # object, literal selector, global scope, main element, qualifier
    return bytes([obj, 0xFF]) + u32(fourcc(selector)) + b"\x00\x00" + qualifier


def qualifier_for(selector):
    if selector in ("uidb", "uidd"):
        return b"\x02\x00"  # a string: the speaker build's device UID
    if selector == "scin":
        return b"\x03" + u32(1)  # item 1
    return b"\x00"


def size_then_get(obj, selector):
    return b"\x02" + address(obj, selector, qualifier_for(selector)) + b"\x00"


def raw_set(obj, selector, data):
    return b"\x04" + address(obj, selector) + b"\xF0" + u16(len(data)) + b"\x00" + data


SETTERS = {
    "nsrt": lambda: struct.pack("<d", 44100.0),
    "sfmt": lambda: stream_format(96000.0),
    "pft ": lambda: stream_format(16000.0),
    "sact": lambda: u32(0),
    "lcsv": lambda: struct.pack("<f", 0.5),
    "lcdv": lambda: struct.pack("<f", -6.0),
    "bcvl": lambda: u32(1),
    "spcv": lambda: struct.pack("<f", 0.25),
    "scci": lambda: u32(1),
    "bxon": lambda: u32(0),
    "iden": lambda: u32(1),
}


def seeds():
    tables = read_catalogue()
    missing = sorted({code for props in tables.values() for code, settable in props
                      if settable and code not in SETTERS and code != "lnam"})
    if missing:
        sys.exit("make_corpus.py: no valid value for settable %s: add one to SETTERS in %s" %
                 (", ".join("'%s'" % c for c in missing), os.path.abspath(__file__)))
    out = {}
    for obj, props in tables.items():
        for selector, settable in props:
            name = "%02d-%s" % (obj, selector.replace(" ", "_").replace("#", "N"))
            out[name] = b"\x00" + size_then_get(obj, selector)
            if settable and selector in SETTERS:
                out[name + "-set"] = (b"\x00" + raw_set(obj, selector, SETTERS[selector]()) +
                                      size_then_get(obj, selector))
    # The box's name is a string reference (data kind 5 picks a string).
    out["02-lnam-set"] = (b"\x00\x04" + address(2, "lnam") + b"\xF0" + u16(8) + b"\x05\x01" +
                          size_then_get(2, "lnam"))
    # Each configuration change performed and aborted, on both devices.
    changes = b"\x00"
    for action in (1, 2, 3):
        for device in (3, 12):
            changes += bytes([5, device, action, 6, device, action])
    out["configuration-changes"] = changes
    return out


def check(folder):
    want = seeds()
    have = {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)}
    stale = sorted(n for n in want if have.get(n) != want[n])
    if not stale:
        print("%d seeds in %s match Umbra/tests/support/catalogue.def" % (len(want), folder))
        return 0
    for name in stale:
        print("seed %s: %s" % (name, "differs" if name in have else "missing"))
    print("The fuzzer's seeds do not match Umbra/tests/support/catalogue.def; renew them with "
          "Umbra/fuzz/make_corpus.py")
    return 1


def main():
    args = sys.argv[1:]
    if args and args[0] == "--check":
        return check(args[1] if len(args) > 1 else CORPUS)
    out = args[0] if args else CORPUS
    os.makedirs(out, exist_ok=True)
    made = seeds()
    for name, data in made.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(made), out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
