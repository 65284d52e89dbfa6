#!/usr/bin/env python3
"""Writes the property fuzzer's seed inputs: for every object, one input per
property it answers (its size asked, then its data in a buffer of exactly
that size) and, for each settable property, one that writes a valid value;
and one input that performs and aborts each configuration change.

The input format is described at the top of property_fuzzer.cpp. Selectors
are written as literal four-character codes, so the seeds do not depend on
the order of the fuzzer's selector table.

Usage: make_corpus.py [output folder]   (default: the corpus folder beside it)
"""
import os
import struct
import sys

COMMON = ["bcls", "clas", "stdv", "ownd"]
CONTROL = COMMON + ["cscp", "celm"]
DEVICE = COMMON + ["lnam", "lmak", "ctrl", "uid ", "muid", "tran", "akin", "clkd", "livn", "goin",
                   "dflt", "sflt", "ltnc", "stm#", "saft", "nsrt", "nsr#", "icon", "hidn", "dch2",
                   "srnd", "ring"]
STREAM = COMMON + ["sact", "sdir", "term", "schn", "ltnc", "sfmt", "pft ", "sfma", "pfta"]
TABLES = {
    1: ["bcls", "clas", "stdv", "lmak", "ownd", "box#", "uidb", "dev#", "uidd", "rsrc"],
    2: COMMON + ["lnam", "lmod", "lmak", "iden", "snum", "fwvn", "buid", "tran", "bhau", "bhvi",
                 "bhmi", "bpro", "bxon", "bxof", "bdv#"],
    3: DEVICE,
    4: STREAM,
    5: CONTROL + ["lcsv", "lcdv", "lcdr", "lcsd", "lcds"],
    6: CONTROL + ["bcvl"],
    7: STREAM,
    8: CONTROL + ["lcsv", "lcdv", "lcdr", "lcsd", "lcds"],
    9: CONTROL + ["bcvl"],
    10: CONTROL + ["spcv"],
    11: CONTROL + ["scci", "scai", "scin"],
    12: DEVICE,
}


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


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    seeds = {}
    for obj, selectors in TABLES.items():
        for selector in selectors:
            name = "%02d-%s" % (obj, selector.replace(" ", "_").replace("#", "N"))
            seeds[name] = b"\x00" + size_then_get(obj, selector)
            if selector in SETTERS and not (obj in (3, 12) and selector != "nsrt"):
                seeds[name + "-set"] = (b"\x00" + raw_set(obj, selector, SETTERS[selector]()) +
                                        size_then_get(obj, selector))
    # The box's name is a string reference (data kind 5 picks a string).
    seeds["02-lnam-set"] = (b"\x00\x04" + address(2, "lnam") + b"\xF0" + u16(8) + b"\x05\x01" +
                            size_then_get(2, "lnam"))
    # Each configuration change performed and aborted, on both devices.
    changes = b"\x00"
    for action in (1, 2, 3):
        for device in (3, 12):
            changes += bytes([5, device, action, 6, device, action])
    seeds["configuration-changes"] = changes
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(seeds), out))


if __name__ == "__main__":
    main()
