#!/usr/bin/python3
"""Makes the bundled low-light portrait from a public-domain photograph.

Source: "astronaut.png" shipped by scikit-image (Debian python3-skimage): NASA photograph of
astronaut Eileen Collins, public domain (NASA images are not copyrighted).

The picture is enlarged to 1536 x 1536 (the analysis turns enhancement off below 1024 in either
dimension) and darkened with a simple sensor model: linear light scaled by a short exposure,
photon shot noise (Poisson at a given full-well), read noise (Gaussian, in electrons), then the
sRGB curve and 8-bit quantisation. Deterministic (fixed seed).

Usage: /usr/bin/python3 tools/samples/make_lowlight_portrait.py [OUT.png]
"""
import sys

import numpy as np
from skimage import data, io, transform

SIZE = 1536
EXPOSURE = 0.07      # fraction of the original exposure
FULL_WELL = 4000.0   # electrons at white
READ_NOISE = 3.0     # electrons (rms)
SEED = 20261220


def srgb_to_linear(c):
    return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)


def linear_to_srgb(c):
    c = np.clip(c, 0.0, 1.0)
    return np.where(c <= 0.0031308, c * 12.92, 1.055 * np.power(c, 1 / 2.4) - 0.055)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "samples/lowlight_portrait.png"
    rgb = data.astronaut().astype(np.float64) / 255.0
    rgb = transform.resize(rgb, (SIZE, SIZE), order=3, mode="reflect", anti_aliasing=False)
    lin = srgb_to_linear(np.clip(rgb, 0, 1)) * EXPOSURE
    rng = np.random.default_rng(SEED)
    electrons = rng.poisson(lin * FULL_WELL).astype(np.float64)
    electrons += rng.normal(0.0, READ_NOISE, size=electrons.shape)
    dark = linear_to_srgb(electrons / FULL_WELL)
    img = np.clip(np.floor(dark * 255.0 + 0.5), 0, 255).astype(np.uint8)
    io.imsave(out, img, check_contrast=False)
    print(f"wrote {out}: {SIZE}x{SIZE}, mean {img.mean():.1f}")


if __name__ == "__main__":
    main()
