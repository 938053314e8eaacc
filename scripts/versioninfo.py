#!/usr/bin/env python3
"""Prints the fields of a Windows version resource, one "Name=Value" a line.

    wrestool -x --raw -t 16 PROGRAM.exe | python3 scripts/versioninfo.py

Input is the raw VS_VERSIONINFO block. The fixed part gives FILEVERSION and
PRODUCTVERSION (as a.b.c.d), the string tables every VALUE (CompanyName,
FileVersion, ...), VarFileInfo its Translation pairs. Exit status 1 when the
block is not a well-formed version resource.
"""
import struct
import sys

FIXED_SIGNATURE = 0xFEEF04BD


def node(data, at):
    """One node at offset at: (key, value bytes, text flag, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    if length < 6 or end > len(data):
        raise ValueError("node at %d runs past the block" % at)
    pos = at + 6
    key_end = pos
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end >= end:
            raise ValueError("unterminated key at %d" % at)
    key = data[pos:key_end].decode("utf-16-le")
    pos = align(key_end + 2)
    # A text value counts UTF-16 units, a binary one bytes.
    size = value_length * 2 if kind == 1 else value_length
    value = data[pos:pos + size]
    pos = align(pos + size)
    children = []
    while pos < end:
        child = node(data, pos)
        children.append(child)
        pos = align(child[4])
    return key, value, kind == 1, children, end


def align(offset):
    return (offset + 3) & ~3


def version(ms, ls):
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def fields(data):
    key, value, _, children, _ = node(data, 0)
    if key != "VS_VERSION_INFO" or len(value) < 52:
        raise ValueError("not a VS_VERSIONINFO block")
    fixed = struct.unpack_from("<13I", value)
    if fixed[0] != FIXED_SIGNATURE:
        raise ValueError("bad VS_FIXEDFILEINFO signature")
    out = [("FILEVERSION", version(fixed[2], fixed[3])),
           ("PRODUCTVERSION", version(fixed[4], fixed[5]))]
    for name, _, _, blocks, _ in children:
        if name == "StringFileInfo":
            for _, _, _, strings, _ in blocks:
                for skey, svalue, _, _, _ in strings:
                    out.append((skey, svalue.decode("utf-16-le").rstrip("\0")))
        elif name == "VarFileInfo":
            for vkey, vvalue, _, _, _ in blocks:
                pairs = struct.unpack("<%dH" % (len(vvalue) // 2), vvalue)
                out.append((vkey, " ".join("0x%04x" % p for p in pairs)))
    return out


def main():
    data = sys.stdin.buffer.read()
    try:
        result = fields(data)
    except (ValueError, struct.error, UnicodeDecodeError) as e:
        print("versioninfo: %s" % e, file=sys.stderr)
        return 1
    for name, value in result:
        print("%s=%s" % (name, value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
