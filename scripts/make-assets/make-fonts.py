#!/usr/bin/python3
"""Makes the picker page's five WOFF2 fonts from fonts packaged by Debian.

IranSans: Noto Sans Arabic (fonts-noto-core) for the Persian letters, with the
Latin letters of Noto Sans merged in for typed addresses such as "https://".
Lahzeh: Lemonada Light (fonts-lemonada), whose CFF outlines are turned into
TrueType ones so that every font on the page has the same flavour.

usage: make-fonts.py OUTPUT_DIR
"""

import io
import sys
from pathlib import Path

from fontTools import subset
from fontTools.merge import Merger
from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable

NOTO = Path("/usr/share/fonts/truetype/noto")
LEMONADA = Path("/usr/share/fonts/opentype/lemonada")


def code_points(*ranges):
    points = set()
    for r in ranges:
        if isinstance(r, int):
            points.add(r)
        else:
            points.update(range(r[0], r[1] + 1))
    return points


# Persian text: the Arabic letters with Persian additions, the marks the page
# writes (U+0654 in "شمارهٔ"), Persian and Arabic digits, Arabic punctuation.
PERSIAN = code_points(
    (0x060C, 0x060C), (0x061B, 0x061B), (0x061F, 0x061F),
    (0x0621, 0x063A), (0x0640, 0x0655), (0x0660, 0x066C), 0x0670,
    0x067E, 0x0686, 0x0698, 0x06A9, 0x06AF, 0x06C0, 0x06CC,
    (0x06F0, 0x06F9),
    (0x200C, 0x200F),  # ZWNJ, ZWJ and the direction marks
)
# Typed addresses, the placeholder and shared punctuation.
LATIN = code_points(
    (0x0020, 0x007E), 0x00A0, 0x00AB, 0x00B7, 0x00BB, 0x00D7,
    (0x2010, 0x2014), (0x2018, 0x201D), 0x2026, 0x2039, 0x203A,
)

IRANSANS = [
    ("iransans-regular", "Regular", 400),
    ("iransans-medium", "Medium", 500),
    ("iransans-demibold", "SemiBold", 600),
    ("iransans-bold", "Bold", 700),
]


def subset_font(path, unicodes):
    options = subset.Options()
    options.hinting = False
    options.drop_tables += ["DSIG", "GDEF.VarStore"]
    options.name_IDs = [0, 1, 2, 3, 4, 5, 6, 13, 14]
    options.notdef_outline = True
    options.glyph_names = False
    font = TTFont(path, recalcTimestamp=False)  # reproducible output
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=sorted(unicodes))
    subsetter.subset(font)
    return font


def reloaded(font):
    """Round-trips a font through bytes so the merger sees compiled tables."""
    buffer = io.BytesIO()
    font.save(buffer)
    buffer.seek(0)
    return buffer


def rename(font, family, style, note):
    """Derived fonts take names of their own; copyright and licence stay."""
    name = font["name"]
    full = f"{family} {style}"
    postscript = f"{family.replace(' ', '')}-{style}"
    for record in list(name.names):
        if record.nameID in (1, 2, 3, 4, 5, 6, 16, 17):
            name.removeNames(nameID=record.nameID)
    for name_id, text in ((1, family), (2, "Regular"), (3, f"{postscript};tolvane"),
                          (4, full), (5, f"Version 1.000; {note}"), (6, postscript),
                          (16, family), (17, style)):
        name.setName(text, name_id, 3, 1, 0x409)


def iransans(style, weight):
    arabic = subset_font(NOTO / f"NotoSansArabic-{style}.ttf", PERSIAN | {0x20, 0xA0})
    latin = subset_font(NOTO / f"NotoSans-{style}.ttf", LATIN | {0x200C, 0x200D})
    # The first font wins where both map a character, so Persian comes first.
    merged = Merger().merge([reloaded(arabic), reloaded(latin)])
    merged.recalcTimestamp = False
    merged["head"].created = arabic["head"].created
    merged["head"].modified = arabic["head"].modified
    merged["OS/2"].usWeightClass = weight
    rename(merged, "Tolvane Sans", style,
           "subset of Noto Sans Arabic with Latin from Noto Sans")
    return merged


def to_truetype(font, max_error=1.0):
    """Replaces CFF outlines by quadratic glyf outlines."""
    order = font.getGlyphOrder()
    glyph_set = font.getGlyphSet()
    glyf = newTable("glyf")
    glyf.glyphOrder = order
    glyf.glyphs = {}
    for name in order:
        pen = TTGlyphPen(glyph_set)
        glyph_set[name].draw(Cu2QuPen(pen, max_error, reverse_direction=True))
        glyf.glyphs[name] = pen.glyph()
    font["loca"] = newTable("loca")
    font["glyf"] = glyf
    del font["CFF "]
    if "VORG" in font:
        del font["VORG"]
    font["head"].glyphDataFormat = 0
    font.sfntVersion = "\x00\x01\x00\x00"

    maxp = font["maxp"]
    maxp.tableVersion = 0x00010000
    for field in ("maxZones", "maxTwilightPoints", "maxStorage", "maxFunctionDefs",
                  "maxInstructionDefs", "maxStackElements", "maxSizeOfInstructions",
                  "maxComponentElements", "maxPoints", "maxContours",
                  "maxCompositePoints", "maxCompositeContours", "maxComponentDepth"):
        setattr(maxp, field, 0)
    maxp.maxZones = 1

    post = font["post"]
    post.formatType = 2.0
    post.extraNames = []
    post.mapping = {}
    post.glyphOrder = None
    return font


def lahzeh():
    font = subset_font(LEMONADA / "Lemonada-Light.otf", PERSIAN | LATIN)
    to_truetype(font)
    font["OS/2"].usWeightClass = 300
    rename(font, "Tolvane Display", "Light", "subset of Lemonada Light as TrueType")
    return font


def save_woff2(font, path):
    # Compile once as TrueType so maxp and the bounding boxes are recomputed.
    font = TTFont(reloaded(font), recalcTimestamp=False)
    font.flavor = "woff2"
    font.save(path)
    print(f"{path}: {path.stat().st_size} bytes")


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    out.mkdir(parents=True, exist_ok=True)
    for file, style, weight in IRANSANS:
        save_woff2(iransans(style, weight), out / f"{file}.woff2")
    save_woff2(lahzeh(), out / "lahzeh-light.woff2")


if __name__ == "__main__":
    main()
