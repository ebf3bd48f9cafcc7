#!/usr/bin/python3
"""Paints the picker page's picture: a calm shore in the page's teal, 2640 x 1760.

The scene is built for the page's crops: the wide layout shows a tall strip
around 78% across (sun, sea and beach), the narrow layout a band about 73%
down (horizon, surf and sand), so the interest sits right of centre.

usage: make-shore.py OUTPUT.ppm   (make-all.sh encodes it to WebP)
"""

import sys

import numpy as np
from scipy import ndimage

W, H = 2640, 1760
HORIZON = 0.43  # fraction of the height
SUN = (0.705, 0.215)  # fraction across, fraction down

rng = np.random.default_rng(20240611)

v, u = np.mgrid[0:H, 0:W].astype(np.float32)
u /= W
v /= H


def hex_rgb(text):
    text = text.lstrip("#")
    return np.array([int(text[i:i + 2], 16) / 255 for i in (0, 2, 4)], np.float32)


def mix(a, b, t):
    t = np.clip(t, 0, 1)[..., None]
    return a * (1 - t) + b * t


def ramp(stops, t):
    """Colour along a list of (position, colour) stops."""
    t = np.clip(t, 0, 1)
    out = np.zeros(t.shape + (3,), np.float32)
    positions = [p for p, _ in stops]
    for channel in range(3):
        out[..., channel] = np.interp(t, positions, [hex_rgb(c)[channel] for _, c in stops])
    return out


def smoothstep(a, b, x):
    t = np.clip((x - a) / (b - a), 0, 1)
    return t * t * (3 - 2 * t)


def lattice(shape):
    return rng.random(shape).astype(np.float32)


def sample(grid, y, x):
    """Smooth noise from a random lattice at any coordinates (wrapping)."""
    return ndimage.map_coordinates(grid, [y.ravel(), x.ravel()], order=3,
                                   mode="grid-wrap").reshape(y.shape)


def fbm(y, x, octaves, size=256):
    total = np.zeros(y.shape, np.float32)
    amplitude, norm = 1.0, 0.0
    for octave in range(octaves):
        total += amplitude * sample(lattice((size, size)), y * 2 ** octave, x * 2 ** octave)
        norm += amplitude
        amplitude *= 0.5
    return total / norm


# Sky: soft teal overhead, warm pale haze at the horizon, a low sun.
sky_t = v / HORIZON
image = ramp([(0.0, "#7fb9b8"), (0.45, "#b5d8d2"), (0.8, "#e3eee4"), (1.0, "#f3f1e2")], sky_t)
sun_dx = (u - SUN[0]) * W / H
sun_dy = v - SUN[1]
sun_d = np.sqrt(sun_dx ** 2 + sun_dy ** 2)
glow = np.exp(-(sun_d / 0.16) ** 2) * 0.55 + np.exp(-(sun_d / 0.05) ** 2) * 0.5
image = mix(image, hex_rgb("#fff4d8"), glow)
disc = 1 - smoothstep(0.03, 0.042, sun_d)
image = mix(image, hex_rgb("#fffbee"), disc)

# Clouds: long, thin and faint, stronger high up and away from the sun.
cy, cx = v * 14, u * 3.2
clouds = fbm(cy, cx, 5)
clouds = smoothstep(0.52, 0.78, clouds) * (1 - smoothstep(0.1, 0.4, sky_t * 0.5 + v * 0.2))
clouds *= 0.55 + 0.45 * smoothstep(0.05, 0.25, sun_d)
image = mix(image, hex_rgb("#f7fbf6"), clouds * 0.75)

# A far headland on the left, hazy, fading into the air.
ridge = HORIZON - (0.052 * smoothstep(0.52, 0.08, u) + 0.012 * fbm(u * 0, u * 9, 3) *
                   smoothstep(0.55, 0.2, u))
land = (v > ridge) & (v <= HORIZON + 0.002)
land_colour = mix(hex_rgb("#7fa8a3")[None, None, :].repeat(H, 0).repeat(W, 1),
                  hex_rgb("#b3cfc8"), smoothstep(0.25, 0.5, u))
image = np.where(land[..., None], mix(image, land_colour, 0.9 * smoothstep(0.55, 0.3, u) + 0.1),
                 image)

# Sea, seen in perspective: depth grows towards the horizon.
below = np.maximum(v - HORIZON, 1e-4)
depth = 0.06 / below
ground_x = (u - 0.5) * depth * 1.5
shore_line = 0.655 + 0.085 * (u - 0.5) + 0.012 * np.sin(u * 6.3 + 1.0) \
    + 0.006 * (fbm(u * 0, u * 14, 3) - 0.5)
sea = (v > HORIZON) & (v < shore_line)

sea_t = (v - HORIZON) / (shore_line - HORIZON)
sea_colour = ramp([(0.0, "#5e9e98"), (0.05, "#2b827a"), (0.35, "#0f6d66"),
                   (0.72, "#1f8c82"), (0.9, "#4fb1a3"), (1.0, "#8ccfbf")], sea_t)

# Wavelets: streaks that shrink with distance and fade into the haze.
near = smoothstep(0.02, 0.5, sea_t)
ripples = fbm(depth * 38.0, ground_x * 5.0, 4)
sea_colour *= (1 + (ripples - 0.5) * (0.1 + 0.3 * near))[..., None]
swell = np.sin(depth * 9.0 + ground_x * 0.8 + ripples * 3.0)
sea_colour *= (1 + 0.05 * swell * near)[..., None]

# Sun glitter: a column of sparkles below the sun, widening towards us.
glitter_width = 0.03 + (v - HORIZON) * 0.3
column = np.exp(-((u - SUN[0]) * W / H / glitter_width) ** 2)
sparkle = smoothstep(0.58, 0.82, fbm(depth * 90.0, ground_x * 14.0, 3))
sea_colour = mix(sea_colour, hex_rgb("#fdf6df"), column * (0.15 + 0.85 * sparkle) *
                 (1 - smoothstep(0.1, 0.85, sea_t)) * 0.9)

# Waves breaking towards the beach: a bright crest with foam trailing behind.
for position, width, strength in ((0.70, 0.012, 0.45), (0.82, 0.014, 0.7), (0.92, 0.018, 0.9)):
    offset = sea_t - position - 0.014 * np.sin(u * 13 + position * 40) \
        - 0.03 * (fbm(u * 0 + position * 7, u * 16, 3) - 0.5)
    crest = np.where(offset < 0, np.exp(-(offset / (width * 0.45)) ** 2),
                     np.exp(-(offset / (width * 1.8)) ** 2))
    lace = smoothstep(0.3, 0.72, fbm(v * 90, u * 40 + position * 5, 3))
    sea_colour = mix(sea_colour, hex_rgb("#f2faf6"), crest * strength * (0.25 + 0.75 * lace))

image = np.where(sea[..., None], sea_colour, image)

# Beach: a dark, glossy band of wet sand, a lace of foam at the water's edge,
# then dry sand with soft ripples.
beach_t = (v - shore_line) / (1 - shore_line)
sand = ramp([(0.0, "#b9b6a2"), (0.1, "#cdc3aa"), (0.22, "#e6d8bc"), (0.6, "#eddfc4"),
             (1.0, "#e0cdaa")], beach_t)
# The last wave's reach: a thin wavy line of foam up the beach, wet sand below it.
reach = 0.11 + 0.025 * np.sin(u * 9 + 0.7) + 0.03 * (fbm(u * 0 + 3.0, u * 11, 3) - 0.5)
wet = 1 - smoothstep(reach - 0.02, reach + 0.004, beach_t)
# Wet sand mirrors the sky: pale, cool and streaked along the shore.
mirror = ramp([(0.0, "#a9cbc0"), (0.6, "#c9d4c6"), (1.0, "#d3cbb3")], beach_t / reach)
mirror *= (1 + (fbm(v * 160, u * 6, 3) - 0.5) * 0.06)[..., None]
sand = mix(sand, mirror, wet * 0.8)
sand = mix(sand, hex_rgb("#fbf5e2"), column * wet * 0.5)
mark = np.exp(-((beach_t - reach) / 0.0035) ** 2)
sand = mix(sand, hex_rgb("#f3f5ec"), mark * 0.7 * smoothstep(0.3, 0.6, fbm(v * 70, u * 26 + 9, 3)))
dunes = fbm(v * 9, u * 2.5 + v * 1.5, 4)
sand *= (1 + (dunes - 0.5) * 0.14)[..., None]
# Wind ripples in the dry sand, in perspective, fading out before the water.
wind = np.sin(depth * 2400.0 + ground_x * 40.0 + dunes * 24.0)
patches = smoothstep(0.35, 0.7, fbm(v * 5, u * 4 + 2.0, 3))
sand *= (1 + 0.03 * wind * patches * smoothstep(0.35, 0.75, beach_t))[..., None]
edge = np.exp(-((v - shore_line) / 0.0045) ** 2)
foam = smoothstep(0.3, 0.65, fbm(v * 80, u * 30, 3))
sand = mix(sand, hex_rgb("#f7fcf8"), edge * (0.5 + 0.5 * foam))
image = np.where((v >= shore_line)[..., None], sand, image)

# Soften the seams, add a fine grain against banding, and a light vignette.
image = ndimage.gaussian_filter(image, sigma=(0.8, 0.8, 0))
grain = rng.normal(0, 0.005, (H, W)).astype(np.float32)
grain += np.where(v > shore_line, rng.normal(0, 0.012, (H, W)), 0).astype(np.float32)
image += grain[..., None]
vignette = 1 - 0.08 * (((u - 0.6) / 0.8) ** 2 + ((v - 0.45) / 0.9) ** 2)
image *= vignette[..., None]

pixels = (np.clip(image, 0, 1) * 255 + 0.5).astype(np.uint8)
with open(sys.argv[1] if len(sys.argv) > 1 else "shore.ppm", "wb") as out:
    out.write(b"P6\n%d %d\n255\n" % (W, H))
    out.write(pixels.tobytes())
