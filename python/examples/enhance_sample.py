#!/usr/bin/python3
"""Enhances the bundled sample from Python in a few lines."""
import os
import sys

import numpy as np
from skimage import io

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tarn_lowlight as tl  # noqa: E402

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
bgr = np.ascontiguousarray(io.imread(os.path.join(root, "samples", "lowlight_portrait.png"))[:, :, 2::-1])
out = tl.enhance(bgr, tl.BGR24, faces=[(527, 196, 817, 486)])
io.imsave(sys.argv[1] if len(sys.argv) > 1 else "enhanced.png", out[:, :, ::-1], check_contrast=False)
print(f"mean luma-ish: {bgr.mean():.1f} -> {out.mean():.1f}")
