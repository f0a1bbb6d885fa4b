"""The bindings against the C tool and the library's own results."""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
import pytest
from skimage import io

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
try:  # an installed package first, else the one beside these tests
    import tarn_lowlight as tl
except ImportError:
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import tarn_lowlight as tl  # noqa: E402

SAMPLE = os.path.join(ROOT, "samples", "lowlight_portrait.png")
FACE = (527, 196, 817, 486)


def tool_path():
    path = os.environ.get("TARN_LOWLIGHT_TOOL")
    if path:
        return path
    prefix = tl.installed_prefix()
    if prefix:
        return os.path.join(prefix, "bin", "tarn-lowlight")
    return os.path.join(os.path.dirname(tl.library_path()), "tools", "tarn-lowlight")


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
        assert e.value.code == tl.ERR_INVALID
    with tl.Context() as ctx:
        ctx.set_faces([FACE])
        ctx.set_source(sample_bgr(), tl.BGR24)
        with pytest.raises(tl.LibraryError) as e:
            ctx.init(xml="/nonexistent/metadata.xml")
        assert e.value.code == tl.ERR_XML_FILE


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


def test_version_is_the_project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        project = re.search(r"project\(\s*tarn_portraitlowlighten\s+VERSION\s+([0-9.]+)", f.read()).group(1)
    numbers, text, _ = tl.version()
    assert ".".join(map(str, numbers)) == project
    assert text == "_libPortraitLowLightEnhance_" + project


def test_result_codes_are_the_headers():
    with open(os.path.join(ROOT, "include", "tarn_portraitlowlighten.h")) as f:
        header = dict(re.findall(r"TARN_LOWLIGHT_((?:OK|ERR_\w+)) = (-?\d+)", f.read()))
    assert header and {k: int(v) for k, v in header.items()} == {k: getattr(tl, k) for k in header}
    assert set(tl.MEANINGS) == {int(v) for v in header.values()}


def test_rgba32_reaches_the_library():
    # RGBA32 frames cannot enter the working layout: the library refuses them, output = input.
    rgba = np.random.default_rng(3).integers(0, 255, size=(64, 64, 4), dtype=np.uint8)
    with tl.Context() as ctx:
        with pytest.raises(tl.LibraryError) as e:
            ctx.process(rgba, tl.RGBA32)
        assert e.value.code == tl.ERR_FORMAT


def test_more_faces_than_the_library_keeps_are_refused():
    faces = [(10 * i, 10, 10 * i + 8, 18) for i in range(tl.MAX_FACES + 1)]
    with tl.Context() as ctx:
        ctx.set_faces(faces[:tl.MAX_FACES])
        with pytest.raises(ValueError, match="at most 3"):
            ctx.set_faces(faces)


def _fake_elf(path, is64, machine):
    head = bytearray(64)
    head[:4] = b"\x7fELF"
    head[4] = 2 if is64 else 1
    head[5] = 1  # little-endian
    head[18:20] = machine.to_bytes(2, "little")
    with open(path, "wb") as f:
        f.write(bytes(head))


def test_a_library_of_another_machine_is_refused(tmp_path, monkeypatch):
    other = 183 if tl._ELF_MACHINE.get(os.uname().machine) != 183 else 62
    lib = tmp_path / tl._LIB_NAME
    _fake_elf(lib, True, other)
    monkeypatch.setattr(tl, "_lib", None)
    monkeypatch.setenv("TARN_LOWLIGHT_LIB", str(lib))
    with pytest.raises(OSError, match="is built for (aarch64|x86-64), 64-bit, but this Python runs on"):
        tl._library()
    # In build folders, this machine's library wins over a newer one of another machine.
    ours = tmp_path / "build" / "host" / tl._LIB_NAME
    foreign = tmp_path / "build" / "arm64" / tl._LIB_NAME
    for p in (ours, foreign):
        p.parent.mkdir(parents=True)
    _fake_elf(ours, True, tl._ELF_MACHINE[os.uname().machine])
    _fake_elf(foreign, True, other)
    os.utime(ours, (1, 1))
    assert tl._build_tree_candidates(str(tmp_path)) == [str(ours), str(foreign)]


def test_installed_layouts():
    site = "/opt/p/lib/python3.11/site-packages/tarn_lowlight"
    assert tl._package_prefix(site) == "/opt/p"
    assert tl._package_prefix("/usr/lib/python3/dist-packages/tarn_lowlight") == "/usr"
    assert tl._package_prefix(os.path.join(ROOT, "python", "tarn_lowlight")) is None
    assert tl._prefix_of_library("/opt/p/lib/x86_64-linux-gnu/libtarn_portraitlowlighten.so.1") == "/opt/p"
    assert tl._prefix_of_library("/opt/p/lib64/libtarn_portraitlowlighten.so.1") == "/opt/p"
    assert tl._prefix_of_library(os.path.join(ROOT, "build", "host", "libtarn_portraitlowlighten.so")) is None
