"""Python bindings of libtarn_portraitlowlighten over its nine C functions (ctypes).

    import numpy as np, tarn_lowlight as tl
    with tl.Context() as ctx:
        ctx.set_faces([(560, 200, 900, 600)])
        ctx.set_source(frame, tl.BGR24)
        ctx.init()                      # bundled metadata XML and models by default
        out = ctx.process(frame, tl.BGR24)

Frames are NumPy uint8 arrays: BGR24/RGB24 (h, w, 3), BGRA32 (h, w, 4), GRAY8 (h, w),
NV21/NV12/YV12 (h * 3 // 2, w) in the usual planar layout, YUV444P (3, h, w).
The library is found through TARN_LOWLIGHT_LIB, else in the project's build folders.
"""
import contextlib
import ctypes
import glob
import os

import numpy as np

BGR24, RGB24, BGRA32, GRAY8, NV12, NV21, YUV444P, YV12 = 1, 2, 4, 9, 17, 18, 19, 20
PARAM_FACEINFO, PARAM_IMGSRC = 0x101, 0x102

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.dirname(os.path.dirname(_HERE))
DEFAULT_XML = os.path.join(_ROOT, "models", "lowlight_metadata.xml")
DEFAULT_MODELS = os.path.join(_ROOT, "models")

MEANINGS = {
    0: "success",
    -1: "null argument, missing plane or data, or a size below 1",
    -2: "memory not obtained",
    -4: "pixel format not handled, or formats that must match differ",
    2: "sizes that must match differ, an unknown key or mode, or a wrong state",
    3: "metadata reader: an argument is null",
    4: "smoothing window does not fit the frame",
    6: "metadata file: no root element, or a model element absent or without text",
    18: "metadata file could not be loaded or is not well-formed XML",
}


class LibraryError(RuntimeError):
    """A non-zero result of the library; `code` holds it."""

    def __init__(self, call, code):
        self.call = call
        self.code = code
        super().__init__(f"{call} returned {code} ({MEANINGS.get(code, 'status of the inference library')})")


class ImageBuffer(ctypes.Structure):
    _fields_ = [("format", ctypes.c_uint32), ("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("reserved", ctypes.c_int32), ("plane", ctypes.c_void_p * 4), ("stride", ctypes.c_int32 * 4)]


class FaceRect(ctypes.Structure):
    _fields_ = [("left", ctypes.c_int32), ("top", ctypes.c_int32), ("right", ctypes.c_int32),
                ("bottom", ctypes.c_int32)]


class FaceInfo(ctypes.Structure):
    _fields_ = [("prtFace", ctypes.POINTER(FaceRect)), ("lFaceNum", ctypes.c_int32),
                ("plFaceAngle", ctypes.POINTER(ctypes.c_int32))]


class InitParam(ctypes.Structure):
    _fields_ = [("xmlPath", ctypes.c_char_p), ("modelFolderPath", ctypes.c_char_p)]


class VersionInfo(ctypes.Structure):
    _fields_ = [("lMajor", ctypes.c_int32), ("lMinor", ctypes.c_int32), ("lPatch", ctypes.c_int32),
                ("lReserved", ctypes.c_int32), ("pcVersion", ctypes.c_char_p), ("pcBuildDate", ctypes.c_char_p)]


_SINK = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p)


def _find_library():
    env = os.environ.get("TARN_LOWLIGHT_LIB")
    if env:
        return env
    candidates = sorted(glob.glob(os.path.join(_ROOT, "build*", "**", "libtarn_portraitlowlighten.so"),
                                  recursive=True), key=os.path.getmtime, reverse=True)
    if not candidates:
        raise OSError("libtarn_portraitlowlighten.so not found: build the project or set TARN_LOWLIGHT_LIB")
    return candidates[0]


_lib = None


def _library():
    global _lib
    if _lib is None:
        path = _find_library()
        # The stand-ins sit beside the library in a build tree; load them first, globally.
        folder = os.path.dirname(path)
        for dep in ("libtarnlog.so", "libsysprop.so", "platform/kdnn/libkdnn.so", "libkdnn.so"):
            p = os.path.join(folder, dep)
            if os.path.exists(p):
                ctypes.CDLL(p, mode=ctypes.RTLD_GLOBAL)
        lib = ctypes.CDLL(path)
        ctx_p = ctypes.c_void_p
        lib.tarnPortraitLowLightEnCreate.argtypes = [ctypes.POINTER(ctx_p)]
        lib.tarnPortraitLowLightEnGetVersion.restype = ctypes.POINTER(VersionInfo)
        lib.tarnPortraitLowLightEnDestroy.argtypes = [ctx_p]
        lib.tarnPortraitLowLightEnInit.argtypes = [ctx_p, ctypes.POINTER(InitParam)]
        lib.tarnPortraitLowLightEnProcess.argtypes = [ctx_p, ctypes.POINTER(ImageBuffer), ctypes.POINTER(ImageBuffer)]
        lib.tarnPortraitLowLightEnUnInit.argtypes = [ctx_p]
        lib.tarnPortraitLowLightEnSetLogLevel.argtypes = [ctypes.c_int32]
        lib.tarnPortraitLowLightEnSetParam.argtypes = [ctx_p, ctypes.c_int32, ctypes.c_void_p]
        lib.tarnPortraitLowLightEnAbort.argtypes = [ctx_p]
        _lib = lib
    return _lib


def version():
    v = _library().tarnPortraitLowLightEnGetVersion().contents
    return (v.lMajor, v.lMinor, v.lPatch), v.pcVersion.decode(), v.pcBuildDate.decode()


def set_log_level(level):
    return _library().tarnPortraitLowLightEnSetLogLevel(int(level))


@contextlib.contextmanager
def capture_logs(level=3):
    """Collects the library's log lines as (priority, tag, text) while the block runs."""
    lib = _library()
    log_lib = ctypes.CDLL(None)
    lines = []

    def sink(prio, tag, text, _user):
        lines.append((prio, tag.decode(), text.decode(errors="replace")))

    cb = _SINK(sink)
    set_sink = log_lib.tarnLogSetSink
    set_sink.argtypes = [_SINK, ctypes.c_void_p]
    old = lib.tarnPortraitLowLightEnSetLogLevel(int(level))
    set_sink(cb, None)
    try:
        yield lines
    finally:
        set_sink(_SINK(), None)
        lib.tarnPortraitLowLightEnSetLogLevel(old)


def _record(array, fmt):
    """An ImageBuffer over a C-contiguous uint8 array (kept alive by the caller)."""
    a = array
    if a.dtype != np.uint8 or not a.flags["C_CONTIGUOUS"]:
        raise ValueError("frames must be C-contiguous uint8 arrays")
    rec = ImageBuffer()
    rec.format = fmt
    base = a.ctypes.data
    if fmt in (BGR24, RGB24, BGRA32):
        ch = 4 if fmt == BGRA32 else 3
        if a.ndim != 3 or a.shape[2] != ch:
            raise ValueError(f"format {fmt} needs an (h, w, {ch}) array")
        h, w = a.shape[:2]
        rec.plane[0] = base
        rec.stride[0] = w * ch
    elif fmt == GRAY8:
        if a.ndim != 2:
            raise ValueError("GRAY8 needs an (h, w) array")
        h, w = a.shape
        rec.plane[0] = base
        rec.stride[0] = w
    elif fmt in (NV21, NV12, YV12):
        if a.ndim != 2 or a.shape[0] % 3:
            raise ValueError("4:2:0 frames need an (h * 3 // 2, w) array")
        h, w = a.shape[0] * 2 // 3, a.shape[1]
        if h % 2 or w % 2:
            raise ValueError("4:2:0 frames need an even width and height")
        rec.plane[0] = base
        rec.stride[0] = w
        if fmt == YV12:
            rec.plane[1] = base + w * h
            rec.plane[2] = base + w * h + (w // 2) * (h // 2)
            rec.stride[1] = rec.stride[2] = w // 2
        else:
            rec.plane[1] = base + w * h
            rec.stride[1] = w
    elif fmt == YUV444P:
        if a.ndim != 3 or a.shape[0] != 3:
            raise ValueError("YUV444P needs a (3, h, w) array")
        h, w = a.shape[1:]
        for p in range(3):
            rec.plane[p] = base + p * w * h
            rec.stride[p] = w
    else:
        raise ValueError(f"unsupported format {fmt}")
    rec.width, rec.height = w, h
    return rec


class Context:
    """One shot's context. Use as a context manager, or call close()."""

    def __init__(self):
        self._lib = _library()
        self._ctx = ctypes.c_void_p()
        self._source = None
        self._initialised = False
        res = self._lib.tarnPortraitLowLightEnCreate(ctypes.byref(self._ctx))
        if res != 0:
            if self._ctx:
                self._lib.tarnPortraitLowLightEnDestroy(self._ctx)
            raise LibraryError("tarnPortraitLowLightEnCreate", res)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._ctx:
            self._lib.tarnPortraitLowLightEnUnInit(self._ctx)
            self._lib.tarnPortraitLowLightEnDestroy(self._ctx)
            self._ctx = ctypes.c_void_p()

    def _check(self, call, res):
        if res != 0:
            raise LibraryError(call, res)

    def set_faces(self, faces):
        """faces: up to three (left, top, right, bottom[, angle]) tuples."""
        n = len(faces)
        rects = (FaceRect * max(n, 1))()
        angles = (ctypes.c_int32 * max(n, 1))()
        for i, f in enumerate(faces):
            rects[i] = FaceRect(*[int(v) for v in f[:4]])
            angles[i] = int(f[4]) if len(f) > 4 else 0
        info = FaceInfo(rects, n, angles)
        self._check("tarnPortraitLowLightEnSetParam",
                    self._lib.tarnPortraitLowLightEnSetParam(self._ctx, PARAM_FACEINFO, ctypes.byref(info)))

    def set_source(self, array, fmt):
        """The image judged at initialisation; kept alive until init() returns."""
        self._source = np.ascontiguousarray(array)
        rec = _record(self._source, fmt)
        self._check("tarnPortraitLowLightEnSetParam",
                    self._lib.tarnPortraitLowLightEnSetParam(self._ctx, PARAM_IMGSRC, ctypes.byref(rec)))

    def init(self, xml=DEFAULT_XML, models=DEFAULT_MODELS):
        param = InitParam(os.fsencode(xml), os.fsencode(models))
        try:
            self._check("tarnPortraitLowLightEnInit",
                        self._lib.tarnPortraitLowLightEnInit(self._ctx, ctypes.byref(param)))
        finally:
            self._source = None

    def process(self, array, fmt):
        """Returns the enhanced frame as a new array of the input's shape."""
        src = np.ascontiguousarray(array)
        out = np.zeros_like(src)
        rin, rout = _record(src, fmt), _record(out, fmt)
        self._check("tarnPortraitLowLightEnProcess",
                    self._lib.tarnPortraitLowLightEnProcess(self._ctx, ctypes.byref(rin), ctypes.byref(rout)))
        return out


def enhance(frame, fmt, faces, source=None, xml=DEFAULT_XML, models=DEFAULT_MODELS):
    """One shot in one call: returns the enhanced frame."""
    with Context() as ctx:
        ctx.set_faces(faces)
        ctx.set_source(frame if source is None else source, fmt)
        ctx.init(xml, models)
        return ctx.process(frame, fmt)
