"""The bindings against the C tool and the library's own results."""
import os
import subprocess
import sys
import tempfile

import numpy as np
import pytest
from skimage import io

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import tarn_lowlight as tl  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, "samples", "lowlight_portrait.png")
FACE = (527, 196, 817, 486)


def tool_path():
    path = os.environ.get("TARN_LOWLIGHT_TOOL")
    if path:
        return path
    lib = tl._find_library()
    return os.path.join(os.path.dirname(lib), "tools", "tarn-lowlight")


def sample_bgr():
    rgb = io.imread(SAMPLE)[:, :, :3]
    return np.ascontiguousarray(rgb[:, :, ::-1])


def test_same_bytes_as_the_tool_on_the_sample():
    bgr = sample_bgr()
    out = tl.enhance(bgr, tl.BGR24, [FACE])
    with tempfile.TemporaryDirectory() as d:
        raw = os.path.join(d, "out_%dX%d.bgr" % (bgr.shape[1], bgr.shape[0]))
        subprocess.run([tool_path(), "--face", ",".join(map(str, FACE)), SAMPLE, raw], check=True,
                       capture_output=True)
        tool = np.fromfile(raw, dtype=np.uint8).reshape(bgr.shape)
    assert np.array_equal(out, tool)
    assert out.mean() > bgr.mean() + 5  # visibly brighter


def test_yuv_frames_round_trip_shapes():
    h, w = 1024, 1024
    rng = np.random.default_rng(1)
    frame = rng.integers(20, 60, size=(h * 3 // 2, w), dtype=np.uint8)
    for fmt in (tl.NV21, tl.NV12):
        out = tl.enhance(frame, fmt, [(300, 300, 700, 700)])
        assert out.shape == frame.shape and out.dtype == np.uint8


def test_errors_carry_the_library_code():
    with tl.Context() as ctx:
        ctx.set_faces([FACE])
        with pytest.raises(tl.LibraryError) as e:
            ctx.init()  # no source image given
        assert e.value.code == -1
    with tl.Context() as ctx:
        ctx.set_faces([FACE])
        ctx.set_source(sample_bgr(), tl.BGR24)
        with pytest.raises(tl.LibraryError) as e:
            ctx.init(xml="/nonexistent/metadata.xml")
        assert e.value.code == 18


def test_small_frame_passes_through_and_logs():
    bgra = np.random.default_rng(2).integers(0, 255, size=(64, 64, 4), dtype=np.uint8)
    with tl.capture_logs(3) as lines:
        with tl.Context() as ctx:
            ctx.set_faces([(8, 8, 40, 40)])
            ctx.set_source(bgra, tl.BGRA32)
            ctx.init()
            out = ctx.process(bgra, tl.BGRA32)
    assert np.array_equal(out, bgra)
    texts = [t for _, _, t in lines]
    assert any(t.startswith("tarnPortraitLowLightEnInit Start!") for t in texts)
    assert all(tag == "PortraitLowLightEnhance" for _, tag, _ in lines)


def test_version():
    (major, minor, patch), text, _ = tl.version()
    assert (major, minor, patch) == (1, 0, 18)
    assert text == "_libPortraitLowLightEnhance_1.0.18"
