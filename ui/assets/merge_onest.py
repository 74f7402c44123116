#!/usr/bin/python3
"""Joins the per-script subsets of one Onest weight into one font file.

The npm package ships each weight as separate subsets (latin, latin-ext, cyrillic,
cyrillic-ext), all named "Onest". Qt picks one file per family and style, so Cyrillic text would
fall back to another family; one merged file per weight keeps every glyph in "Onest".

Usage: merge_onest.py <output.ttf> <subset.woff2>...
"""
import io
import sys

from fontTools.merge import Merger
from fontTools.ttLib import TTFont


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    output, subsets = sys.argv[1], sys.argv[2:]
    plain = []
    for path in subsets:
        font = TTFont(path)
        font.flavor = None  # the merger reads plain sfnt data
        data = io.BytesIO()
        font.save(data)
        data.seek(0)
        plain.append(data)
    Merger().merge(plain).save(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
