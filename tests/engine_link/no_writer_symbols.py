#!/usr/bin/env python3
"""Fails, naming each one, when a program holds a symbol of the engine's writers.

Usage: no_writer_symbols.py [--nm NM] PROGRAM

Defined and undefined symbols both count: an undefined liblzma encoder means that the
program calls it.
"""
import argparse
import re
import subprocess
import sys

# What only the writers use. A name matches anywhere in nm's demangled line, so
# "kvpatch::CreateEnsemblePatch" covers CreateEnsemblePatchFiles too.
WRITER_SYMBOLS = [
    r"kvpatch::PackLzmaFile\b",
    r"kvpatch::PackLzmaBuffer\b",
    r"kvpatch::PackPlainLzmaFile\b",
    r"kvpatch::WriteLzmaFileHeader\b",
    r"kvpatch::CreateByteDiff\b",
    r"kvpatch::CreateEnsemblePatch",
    r"kvpatch::BuildSuffixArray",
    r"kvpatch::BuildBurrowsWheeler",
    r"kvpatch::EncodeLzma2Item",
    r"kvpatch::RunLzma2Encoder\b",
    r"kvpatch::WriteLzma2ItemHeader\b",
    r"\blzma_raw_encoder\b",
    r"\blzma_properties_encode\b",
    r"\blzma_lzma_preset\b",
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", default="nm")
    parser.add_argument("program")
    args = parser.parse_args()

    listing = subprocess.run([args.nm, "-C", args.program], check=True,
                             capture_output=True, text=True).stdout
    patterns = [re.compile(p) for p in WRITER_SYMBOLS]
    found = []
    for line in listing.splitlines():
        if any(p.search(line) for p in patterns):
            # The symbol without its address (none when undefined) and type letter.
            found.append(re.sub(r"^\s*(?:[0-9a-fA-F]+\s+)?\S\s+", "", line))
    for symbol in sorted(set(found)):
        print(f"{args.program}: links the engine writer symbol {symbol}")
    if found:
        return 1
    print(f"{args.program}: no engine writer symbol")
    return 0


if __name__ == "__main__":
    sys.exit(main())
