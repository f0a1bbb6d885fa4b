"""Python bindings of libtarn_portraitlowlighten over its nine C functions (ctypes).

    import numpy as np, tarn_lowlight as tl
    with tl.Context() as ctx:
        ctx.set_faces([(560, 200, 900, 600)])
        ctx.set_source(frame, tl.BGR24)
        ctx.init()                      # bundled metadata XML and models by default
        out = ctx.process(frame, tl.BGR24)

Frames are NumPy uint8 arrays: BGR24/RGB24 (h, w, 3), BGRA32/RGBA32 (h, w, 4), GRAY8 (h, w),
NV21/NV12/YV12 (h * 3 // 2, w) in the usual planar layout, YUV444P (3, h, w).

The library is found through TARN_LOWLIGHT_LIB, else as an installed copy (in the prefix this
package is installed in, then through the dynamic loader's search), else in the source tree's
build folders. The default models are the ones installed beside the library, else the source
tree's.
"""
import contextlib
import ctypes
import glob
import os
import platform
import re
import struct
import sysconfig

import numpy as np

BGR24, RGB24, BGRA32, RGBA32, GRAY8, NV12, NV21, YUV444P, YV12 = 1, 2, 4, 7, 9, 17, 18, 19, 20
PARAM_FACEINFO, PARAM_IMGSRC = 0x101, 0x102
MAX_FACES = 3  # TARN_LOWLIGHT_MAX_FACES

_HERE = os.path.dirname(os.path.abspath(__file__))
_SOURCE_ROOT = os.path.dirname(os.path.dirname(_HERE))  # the repository, when run from it
_HEADER_NAME = "tarn_portraitlowlighten.h"


def _result_codes():
    """The public header's result codes by name without the TARN_LOWLIGHT_ prefix: the copy the
    package was built with, else the source tree's."""
    for path in (os.path.join(_HERE, _HEADER_NAME), os.path.join(_SOURCE_ROOT, "include", _HEADER_NAME)):
        if os.path.isfile(path):
            with open(path) as f:
                enum = re.search(r"enum TarnLowLightResult \{(.*?)\};", f.read(), re.S)
            if enum:
                return {m[0]: int(m[1]) for m in re.findall(r"TARN_LOWLIGHT_(\w+) = (-?\d+)", enum.group(1))}
    raise ImportError(f"tarn_lowlight: no {_HEADER_NAME} with the result codes beside the package or in the source tree")


# Result codes, named and valued as in the public header: OK, ERR_INVALID, ERR_NO_MEMORY, ...
RESULT_CODES = _result_codes()
globals().update(RESULT_CODES)

MEANINGS = {RESULT_CODES[name]: text for name, text in {
    "OK": "success",
    "ERR_INVALID": "null argument, missing plane or data, a size below 1, or no network loaded",
    "ERR_NO_MEMORY": "memory not obtained",
    "ERR_FORMAT": "pixel format not handled, or formats that must match differ",
    "ERR_MISMATCH": "sizes that must match differ, an unknown key or mode, or a wrong state",
    "ERR_XML_ARGUMENT": "metadata reader: an argument is null",
    "ERR_SMOOTH_WINDOW": "smoothing window does not fit the frame",
    "ERR_XML_CONTENT": "metadata file: no root element, or a model element absent or without text",
    "ERR_XML_FILE": "metadata file could not be loaded or is not well-formed XML",
}.items()}

_LIB_NAME = "libtarn_portraitlowlighten.so"
_SONAME = _LIB_NAME + ".1"  # the ABI these bindings are written for
_DATA_DIR = os.path.join("share", "tarn_portraitlowlighten")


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


# ELF e_machine of the machines Python reports in platform.machine().
_ELF_MACHINE = {"x86_64": 62, "amd64": 62, "aarch64": 183, "arm64": 183, "i386": 3, "i686": 3,
                "armv7l": 40, "riscv64": 243, "ppc64le": 21, "ppc64": 21, "s390x": 22}
_ELF_NAME = {62: "x86-64", 183: "aarch64", 3: "i386", 40: "arm", 243: "riscv", 21: "ppc64",
             22: "s390x"}


def _elf_header(path):
    """(64-bit?, e_machine) of an ELF file, or None when it is not one."""
    with open(path, "rb") as f:
        head = f.read(20)
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    order = "<" if head[5] == 1 else ">"
    return head[4] == 2, struct.unpack(order + "H", head[18:20])[0]


def _foreign(path):
    """Why the library at path cannot load into this process, or None when it can."""
    header = _elf_header(path)
    if header is None:
        return f"{path} is not an ELF shared library"
    is64, machine = header
    want = _ELF_MACHINE.get(platform.machine())
    bits = struct.calcsize("P") * 8
    if (want is not None and machine != want) or is64 != (bits == 64):
        built = f"{_ELF_NAME.get(machine, f'machine {machine}')}, {64 if is64 else 32}-bit"
        return (f"{path} is built for {built}, but this Python runs on {platform.machine()}, "
                f"{bits}-bit: build the library for this machine or point TARN_LOWLIGHT_LIB at one")
    return None


def _prefix_of_library(path):
    """P for P/lib/libX.so or P/lib/<multiarch>/libX.so, else None."""
    d = os.path.dirname(os.path.abspath(path))
    for _ in range(2):
        if os.path.basename(d) in ("lib", "lib64", "lib32"):
            return os.path.dirname(d)
        d = os.path.dirname(d)
    return None


def _package_prefix(here=_HERE):
    """The prefix this package is installed in (P/lib/pythonX.Y/site-packages/...), or None."""
    d = os.path.dirname(here)
    if os.path.basename(d) not in ("site-packages", "dist-packages"):
        return None
    while d != os.path.dirname(d):
        d = os.path.dirname(d)
        if os.path.basename(d) in ("lib", "lib64", "lib32"):
            return os.path.dirname(d)
    return None


def _installed_candidates(prefixes):
    multiarch = sysconfig.get_config_var("MULTIARCH")
    for prefix in prefixes:
        for libdir in ([os.path.join("lib", multiarch)] if multiarch else []) + ["lib64", "lib"]:
            yield os.path.join(prefix, libdir, _SONAME)


def _build_tree_candidates(root=_SOURCE_ROOT):
    """Libraries of the source tree's build folders, this machine's first, newest first."""
    found = [p for p in glob.glob(os.path.join(root, "build*", "**", _LIB_NAME), recursive=True)
             if os.path.isfile(p) and "_CPack_Packages" not in p]  # not a packaging stage
    return sorted(found, key=lambda p: (_foreign(p) is not None, -os.path.getmtime(p)))


def _loaded_path(lib):
    """The file the dynamic loader picked for lib."""
    class DlInfo(ctypes.Structure):
        _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                    ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]
    info = DlInfo()
    try:
        dladdr = ctypes.CDLL(None).dladdr
    except AttributeError:  # C libraries before glibc 2.34
        dladdr = ctypes.CDLL("libdl.so.2").dladdr
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
    if not dladdr(ctypes.cast(lib.tarnPortraitLowLightEnGetVersion, ctypes.c_void_p), ctypes.byref(info)):
        return _SONAME
    return os.fsdecode(info.dli_fname)


def _open_library():
    """(CDLL, path) of the library, found in the documented order."""
    env = os.environ.get("TARN_LOWLIGHT_LIB")
    if env:
        if not os.path.isfile(env):
            raise OSError(f"TARN_LOWLIGHT_LIB names {env}, which is not a file")
        candidates = [env]
    else:
        prefix = _package_prefix()
        # Debian's pip puts a package for prefix P into P/local/lib/python3.X/dist-packages.
        prefixes = [prefix, os.path.dirname(prefix)] if prefix and os.path.basename(prefix) == "local" \
            else [prefix] if prefix else []
        candidates = [p for p in _installed_candidates(prefixes) if os.path.isfile(p)]
        if not candidates:
            try:
                lib = ctypes.CDLL(_SONAME)
                return lib, _loaded_path(lib)
            except OSError:
                candidates = _build_tree_candidates()
        if not candidates:
            raise OSError(f"{_LIB_NAME} not found: install the library, build the project, or set "
                          "TARN_LOWLIGHT_LIB")
    path = candidates[0]
    reason = _foreign(path)
    if reason:
        raise OSError(reason)
    return ctypes.CDLL(path), path


_lib = None
_lib_path = None


def _library():
    global _lib, _lib_path
    if _lib is None:
        lib, path = _open_library()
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
        _lib, _lib_path = lib, path
    return _lib


def library_path():
    """The path of the library these bindings use (loading it if needed)."""
    _library()
    return _lib_path


def installed_prefix():
    """The install prefix of the library in use, or None for a build tree."""
    return _prefix_of_library(library_path())


def default_model_dir():
    """The models installed beside the library, else the source tree's."""
    prefix = installed_prefix()
    candidates = ([os.path.join(prefix, _DATA_DIR, "models")] if prefix else []) + \
        [os.path.join(_SOURCE_ROOT, "models")]
    for d in candidates:
        if os.path.isfile(os.path.join(d, "lowlight_metadata.xml")):
            return d
    raise OSError(f"no models beside {library_path()} nor in a source tree: pass xml= and models=")


def __getattr__(name):
    # DEFAULT_XML and DEFAULT_MODELS depend on where the library was found.
    if name == "DEFAULT_MODELS":
        return default_model_dir()
    if name == "DEFAULT_XML":
        return os.path.join(default_model_dir(), "lowlight_metadata.xml")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def version():
    v = _library().tarnPortraitLowLightEnGetVersion().contents
    return (v.lMajor, v.lMinor, v.lPatch), v.pcVersion.decode(), v.pcBuildDate.decode()


def set_log_level(level):
    return _library().tarnPortraitLowLightEnSetLogLevel(int(level))


@contextlib.contextmanager
def capture_logs(level=3):
    """Collects the library's log lines as (priority, tag, text) while the block runs."""
    lib = _library()
    # The log library is already loaded as the library's dependency; take that copy.
    log_lib = ctypes.CDLL("libtarnlog.so", mode=os.RTLD_NOLOAD)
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
    if fmt in (BGR24, RGB24, BGRA32, RGBA32):
        ch = 4 if fmt in (BGRA32, RGBA32) else 3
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
        """faces: up to MAX_FACES (left, top, right, bottom[, angle]) tuples.

        The library would keep only the first MAX_FACES of a longer list, so one is refused."""
        n = len(faces)
        if n > MAX_FACES:
            raise ValueError(f"{n} faces given; the library takes at most {MAX_FACES}")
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

    def init(self, xml=None, models=None):
        """xml and models default to the bundled metadata XML and models (default_model_dir())."""
        if xml is None or models is None:
            bundled = default_model_dir()
            xml = os.path.join(bundled, "lowlight_metadata.xml") if xml is None else xml
            models = bundled if models is None else models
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


def enhance(frame, fmt, faces, source=None, xml=None, models=None):
    """One shot in one call: returns the enhanced frame."""
    with Context() as ctx:
        ctx.set_faces(faces)
        ctx.set_source(frame if source is None else source, fmt)
        ctx.init(xml, models)
        return ctx.process(frame, fmt)
