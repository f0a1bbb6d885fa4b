#!/usr/bin/env python3
"""Modelled ARM comparison of our kernels and the peers' (libyuv, OpenCV arm64 builds).

For every operation and size, one call runs under qemu-aarch64 with an execution trace; the
trace is reduced to the translation blocks executed between the driver's two marks (exact and
reproducible instruction counts). The hottest blocks are mapped back to the loops of the
disassembly that hold them; each loop's hot path goes through llvm-mca on several core models,
and cycles per call = sum over loops (iterations x modelled cycles per iteration) + the
instructions outside the modelled code at one per cycle.

Run through bench/arm/run.sh, which builds what this needs.
"""
import argparse
import bisect
import concurrent.futures
import hashlib
import os
import re
import shlex
import subprocess
import sys

OBJDUMP = "aarch64-linux-gnu-objdump"
NM = "aarch64-linux-gnu-nm"

# Core models: (name for the table, llvm-mca -mcpu). Neoverse N1 is the Cortex-A76-class big
# core; Cortex-A55 and A510 the in-order little cores; N2 and V2 newer big cores with SVE2.
NEON_MODELS = [("N1", "neoverse-n1"), ("A55", "cortex-a55"), ("N2", "neoverse-n2"),
               ("A510", "cortex-a510")]
SVE_MODELS = [("N2", "neoverse-n2"), ("A510", "cortex-a510"), ("V2", "neoverse-v2")]

# qemu CPUs: NEON only, and SVE2 with 128-bit vectors (the phones' vector length).
QEMU_CPUS = {"neon": "cortex-a76", "sve": "max,sve-default-vector-length=16"}

CONVERSIONS = ["nv21_rgb24", "nv21_bgr24", "rgb24_nv21", "bgr24_gray", "nv21_nv12",
               "rgb24_bgr24", "bgra_yuv444"]
# The frame path's own kernels; a resize runs between the given size and the network's 1024^2,
# and its pixels are those of the larger image.
KERNELS = ["resize_down", "resize_up", "box11", "detail_diff", "detail_add"]
RESIZES = {"resize_down", "resize_up"}
# Kernels without a peer call: only in the --by-file comparison of our NEON and SVE code. All but
# the luma sum run on the network's image, so only at 1024^2.
OWN = ["rotate90", "fusion", "bytes_float", "dequant", "luma_sum"]
NET_ONLY = {"rotate90", "fusion", "bytes_float", "dequant"}
SIZES = [(1024, 1024), (4000, 3000), (4001, 3000)]
ODD_OK = {"rgb24_nv21", "bgr24_gray", "rgb24_bgr24", "bgra_yuv444", "box11", "luma_sum"}  # others hold NV21
COVERAGE = 0.995
MAX_BLOCKS = 40
BRANCHES = re.compile(r"^(b|b\.\w+|cbz|cbnz|tbz|tbnz)$")


def run_trace(args, op, impl, cpu, w, h):
    """Counts of one call: (total instructions, {pc: (execs, insns)}, mappings)."""
    key = f"{op}-{impl}-{cpu}-{w}x{h}"
    out = os.path.join(args.work, key + ".counts")
    err = os.path.join(args.work, key + ".err")
    if not (args.reuse and os.path.exists(out)):
        # A fixed environment (env -i, so not even the shell's PWD gets through): the peers
        # look variables up, and each look-up walks the whole environment, while the strings'
        # length moves the stack; either way the caller's variables would change the counts.
        guest = (f"env -i PATH=/usr/bin:/bin QEMU_CPU={QEMU_CPUS[cpu]} "
                 f"LD_PRELOAD={shlex.quote(args.preload)} qemu-aarch64 -U LD_PRELOAD "
                 f"-d nochain,exec,in_asm -D /dev/stdout {shlex.quote(args.driver)} {op} "
                 f"{'ours' if impl == 'ours' else 'peer'} {w} {h}")
        cmd = (f"{guest} 2>{shlex.quote(err)} | "
               f"{shlex.quote(args.counter)} tarn_arm_mark > {shlex.quote(out + '.tmp')}")
        subprocess.run(["bash", "-o", "pipefail", "-c", cmd], check=True)
        os.replace(out + ".tmp", out)
    counts = {}
    total = 0
    with open(out) as f:
        total = int(f.readline().split()[1])
        for line in f:
            pc, execs, insns = line.split()
            counts[int(pc, 16)] = (int(execs), int(insns))
    maps = []
    with open(err) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 7 and parts[0] == "map":
                lo, hi = (int(x, 16) for x in parts[1].split("-"))
                maps.append((lo, hi, int(parts[3], 16), parts[6]))
    return total, counts, maps


class Module:
    """Disassembly and symbols of one ELF file, loaded on first use."""

    def __init__(self, path):
        self.path = path
        syms = {}
        for flags in (["-C", "--defined-only"], ["-C", "-D", "--defined-only"]):
            res = subprocess.run([NM] + flags + [path], capture_output=True, text=True)
            for line in res.stdout.splitlines():
                parts = line.split(None, 2)
                if len(parts) == 3 and parts[1] in "tTwW":
                    syms.setdefault(int(parts[0], 16), parts[2])
        self.sym_addr = sorted(syms)
        self.sym_name = [syms[a] for a in self.sym_addr]
        self.cache = {}

    def symbol(self, addr):
        i = bisect.bisect_right(self.sym_addr, addr) - 1
        return self.sym_name[i] if i >= 0 else "?"

    def window(self, addr, span=4096):
        """Instructions [(addr, mnemonic, operands)] around addr."""
        lo = max(0, addr - span)
        key = lo // span
        if key not in self.cache:
            res = subprocess.run([OBJDUMP, "-d", "--no-show-raw-insn", f"--start-address={lo}",
                                  f"--stop-address={addr + span}", self.path],
                                 capture_output=True, text=True, check=True)
            insns = []
            for line in res.stdout.splitlines():
                m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
                if m:
                    insns.append((int(m.group(1), 16), m.group(2), m.group(3)))
            self.cache[key] = insns
        return self.cache[key]


def mca_source(insns, start, end):
    lines = []
    for a, mn, ops in insns:
        if start <= a <= end:
            ops = re.sub(r"[0-9a-f]+ <[^>]*>", ".Lloop", ops)
            ops = ops.split("//")[0].strip()
            lines.append(f"{mn} {ops}".strip())
    return lines


def mca_cycles(lines, mcpu, cache):
    """Modelled cycles per iteration of a loop body, or None if llvm-mca refuses it."""
    key = (tuple(lines), mcpu)
    if key in cache:
        return cache[key]
    body = lines
    for _ in range(len(lines) + 1):
        src = ".Lloop:\n" + "\n".join(body) + "\n"
        res = subprocess.run([ARGS.mca, "-mtriple=aarch64-linux-gnu", f"-mcpu={mcpu}",
                              "-iterations=200", "-noalias=true", "-"], input=src,
                             capture_output=True, text=True)
        if res.returncode == 0:
            total = int(re.search(r"Total Cycles:\s+(\d+)", res.stdout).group(1))
            iters = int(re.search(r"Iterations:\s+(\d+)", res.stdout).group(1))
            cache[key] = (total / iters, len(lines) - len(body))
            return cache[key]
        # Drop the first line the assembler rejects (counted as one cycle per iteration).
        m = re.search(r"<stdin>:(\d+):", res.stderr)
        if not m:
            break
        bad = int(m.group(1)) - 2
        if bad < 0 or bad >= len(body):
            break
        body = body[:bad] + body[bad + 1:]
    cache[key] = None
    return None


def loop_of(insns, addr, taken):
    """(start, end) of the innermost loop holding addr: a backward branch to a block start that
    ran at least taken(start) times, or None."""
    best = None
    for a, mn, ops in insns:
        if a < addr or not BRANCHES.match(mn):
            continue
        m = re.search(r"([0-9a-f]+) <", ops)
        if not m:
            continue
        t = int(m.group(1), 16)
        if t <= addr and taken(t) and (best is None or a - t < best[1] - best[0]):
            best = (t, a)
    return best


def analyse(total, counts, maps, modules):
    """Hot code: [(symbol, module, start, repetitions, insns executed, body lines)].

    A hot block inside a loop is modelled with the loop's hot path: the blocks of the loop that
    run on at least half of its iterations, in address order, as one body repeated once per
    iteration (rare blocks in it, such as a fallback, are modelled on their own). A hot block
    outside any loop is modelled alone, once per execution.

    Also returns the instructions outside the modelled blocks by symbol: {(symbol, module): n}."""
    bases = {}
    for lo, _, off, path in maps:
        if off == 0:
            bases[path] = min(lo, bases.get(path, lo))

    def locate(pc):
        for lo, hi, off, path in maps:
            if lo <= pc < hi and path in bases:
                return path, pc - bases[path]
        return None, None

    done = set()
    out = []
    covered = 0
    for pc, (execs, insns) in sorted(counts.items(), key=lambda kv: -kv[1][1]):
        if covered >= COVERAGE * total or len(out) >= MAX_BLOCKS:
            break
        if pc in done:
            continue
        path, va = locate(pc)
        if path is None:
            continue
        if path not in modules:
            modules[path] = Module(path)
        mod = modules[path]
        base = pc - va
        win = mod.window(va)
        lp = loop_of(win, va, lambda t: counts.get(t + base, (0, 0))[0] * 2 >= execs)
        members = [pc]
        reps = execs
        if lp is not None and lp[1] - lp[0] <= 4096:
            reps = counts[lp[0] + base][0]
            members = sorted(p for p, (e, _) in counts.items()
                             if p not in done and lp[0] <= p - base <= lp[1] and 2 * e >= reps)
            if pc not in members:
                members = [pc]
                reps = execs
        body = []
        ex = 0
        for p in members:
            e, i = counts[p]
            body += mca_source(win if abs(p - pc) < 2048 else mod.window(p - base), p - base,
                               p - base + 4 * (i // max(e, 1) - 1))
            ex += i
            done.add(p)
        out.append((mod.symbol(va), os.path.basename(path), members[0] - base, reps, ex, body))
        covered += ex
    rest = {}
    for pc, (_, insns) in counts.items():
        if pc in done:
            continue
        path, va = locate(pc)
        key = ("?", "?")
        if path is not None:
            if path not in modules:
                modules[path] = Module(path)
            key = (modules[path].symbol(va), os.path.basename(path))
        rest[key] = rest.get(key, 0) + insns
    return out, rest


def source_files(objects):
    """{demangled symbol: source file} from the library's object files; a symbol defined in
    several of them (an inline template) is attributed to none."""
    owner = {}
    for root, _, files in os.walk(objects):
        for name in files:
            if not name.endswith(".cc.o"):
                continue
            path = os.path.join(root, name)
            src = path.split(".dir/", 1)[-1][:-2]
            res = subprocess.run([NM, "-C", "--defined-only", path], capture_output=True,
                                 text=True)
            for line in res.stdout.splitlines():
                parts = line.split(None, 2)
                if len(parts) == 3 and parts[1] in "tTwW":
                    owner[parts[2]] = src if owner.get(parts[2], src) == src else None
    return owner


def by_file(total, loops, rest, owner, models, cache):
    """{source file: (instructions, {model: cycles})} of one call; code outside the library's
    objects is grouped as "other"."""
    out = {}

    def add(sym, insns, cyc):
        f = owner.get(sym) or "other"
        n, c = out.setdefault(f, [0, {name: 0.0 for name, _ in models}])
        out[f][0] = n + insns
        for name in c:
            c[name] += cyc[name]

    for sym, mod, start, iters, ex, body in loops:
        cyc = {}
        for name, mcpu in models:
            r = mca_cycles(body, mcpu, cache)
            cyc[name] = iters * r[0] if r else ex
        add(sym, ex, cyc)
    for (sym, mod), n in rest.items():
        add(sym, n, {name: n for name, _ in models})
    return out


def model(total, loops, mcpu, cache):
    cyc = 0.0
    inside = 0
    for sym, mod, start, iters, ex, body in loops:
        r = mca_cycles(body, mcpu, cache)
        if r is None:
            continue
        cyc += iters * r[0]
        inside += ex
    return cyc + (total - inside)


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--driver", required=True)
    p.add_argument("--counter", required=True)
    p.add_argument("--preload", required=True)
    p.add_argument("--mca", default="llvm-mca-19")
    p.add_argument("--work", required=True)
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--ops", default=",".join(CONVERSIONS + KERNELS + ["frame", "frame_smooth"]))
    p.add_argument("--only", help="same as --ops (one operation or a comma list)")
    p.add_argument("--sizes", default=",".join(f"{w}x{h}" for w, h in SIZES))
    p.add_argument("--loops", action="store_true", help="list every modelled loop")
    p.add_argument("--reuse", action="store_true", help="reuse the traces of an earlier run")
    p.add_argument("--objects", help="the library's object folder, for --by-file")
    p.add_argument("--by-file", action="store_true",
                   help="per call, our cycles by source file, NEON against SVE on the SVE2 cores")
    ARGS = args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    # Traces of another driver binary would be mapped onto this one's code: reuse only the same.
    with open(args.driver, "rb") as f:
        stamp = hashlib.sha256(f.read()).hexdigest()
    stamp_path = os.path.join(args.work, "driver.sha256")
    if args.reuse and (not os.path.exists(stamp_path) or open(stamp_path).read() != stamp):
        print("driver changed since the traces were made: tracing again", file=sys.stderr)
        args.reuse = False
    with open(stamp_path, "w") as f:
        f.write(stamp)
    sizes = [tuple(int(x) for x in s.split("x")) for s in args.sizes.split(",")]
    known = CONVERSIONS + KERNELS + OWN + ["frame", "frame_smooth"]
    if args.by_file and not args.only and args.ops == p.get_default("ops"):
        args.ops += "," + ",".join(OWN)
    ops = (args.only or args.ops).split(",")
    for op in ops:
        if op not in known:
            sys.exit(f"unknown operation {op}; known: {', '.join(known)}")

    runs = []
    for op in ops:
        if op.startswith("frame"):
            cases = [(4000, 3000)]
        else:
            cases = [s for s in sizes if op in ODD_OK or (s[0] % 2 == 0 and s[1] % 2 == 0)]
            if op in RESIZES:
                cases = [s for s in cases if s != (1024, 1024)]
            if op in NET_ONLY:
                cases = [(1024, 1024)]
        for w, h in cases:
            runs.append((op, w, h))
    jobs = []
    for op, w, h in runs:
        jobs += [(op, "ours", "neon", w, h), (op, "ours", "sve", w, h)]
        if op not in OWN:
            jobs.append((op, "peer", "neon", w, h))
    compared = [r for r in runs if r[0] not in OWN]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = dict(zip(jobs, pool.map(lambda j: run_trace(args, *j), jobs)))

    modules, cache = {}, {}
    analysed = {}
    for j, r in results.items():
        loops, rest = analyse(r[0], r[1], r[2], modules)
        analysed[j] = (r[0], loops, rest)

    def row(op, w, h, impl, cpu, models):
        total, loops, _ = analysed[(op, impl, cpu, w, h)]
        px = w * h
        return total / px, {name: model(total, loops, mcpu, cache) / px for name, mcpu in models}

    # One table per instruction set of ours; the peers run NEON in both.
    for cpu, models in (("neon", NEON_MODELS), ("sve", SVE_MODELS)):
        what = ("a NEON-only CPU" if cpu == "neon" else
                "an SVE2 CPU (each kernel file's dispatch picks its target)")
        print(f"\nours on {what}, qemu -cpu {QEMU_CPUS[cpu]}; peers on NEON; "
              "c/px: modelled cycles per pixel")
        head = "%-12s %-10s %8s %8s %6s" % ("op", "size", "insn/px", "peer", "ratio")
        for name, _ in models:
            head += " %8s %7s %5s" % (name + " c/px", "peer", "ratio")
        print(head)
        for op, w, h in compared:
            pi, pc = row(op, w, h, "peer", "neon", models)
            oi, oc = row(op, w, h, "ours", cpu, models)
            line = "%-12s %-10s %8.3f %8.3f %6.2f" % (op, f"{w}x{h}", oi, pi, oi / pi)
            for name, _ in models:
                line += " %8.3f %7.3f %5.2f" % (oc[name], pc[name], oc[name] / pc[name])
            print(line)
    if any(op.startswith("frame") for op, _, _ in runs):
        print("\nwhole frame, instructions per frame (ours / peers' composite):")
        for op, w, h in runs:
            if op.startswith("frame"):
                ours = analysed[(op, "ours", "neon", w, h)][0]
                sve = analysed[(op, "ours", "sve", w, h)][0]
                peer = analysed[(op, "peer", "neon", w, h)][0]
                print("%-12s %dx%d  ours NEON %d (%.2f)  ours SVE %d (%.2f)  peers %d" %
                      (op, w, h, ours, ours / peer, sve, sve / peer, peer))
    if args.by_file:
        owner = source_files(args.objects)
        common = [m for m in NEON_MODELS if m in SVE_MODELS]
        print("\nours by source file (files with >= 0.5 % of a call): instructions and modelled "
              "cycles per pixel, NEON | SVE, and SVE / NEON")
        head = "%-12s %-10s %-32s %8s %8s" % ("op", "size", "file", "NEON i/px", "SVE i/px")
        for name, _ in common:
            head += " %9s %8s %5s" % (name + " NEON", "SVE", "ratio")
        print(head)
        for op, w, h in runs:
            files = [by_file(*analysed[(op, "ours", cpu, w, h)], owner, common, cache)
                     for cpu in ("neon", "sve")]
            px = w * h
            limit = 0.005 * analysed[(op, "ours", "neon", w, h)][0]
            for f in sorted(set(files[0]) | set(files[1]),
                            key=lambda f: -files[0].get(f, (0, {}))[0]):
                n, s = (files[i].get(f, (0, {name: 0.0 for name, _ in common})) for i in (0, 1))
                if max(n[0], s[0]) < limit:
                    continue
                line = "%-12s %-10s %-32s %8.3f %8.3f" % (op, f"{w}x{h}", f[-32:], n[0] / px,
                                                          s[0] / px)
                for name, _ in common:
                    line += " %9.3f %8.3f %5s" % (n[1][name] / px, s[1][name] / px,
                                                  "%.2f" % (s[1][name] / n[1][name])
                                                  if n[1][name] else "-")
                print(line)
    if args.loops:
        print("\nmodelled blocks (executions, share of the call's instructions, length, "
              "cycles per repetition on each model):")
        for job, (total, loops, _) in analysed.items():
            op, impl, cpu, w, h = job
            models = NEON_MODELS if cpu == "neon" else SVE_MODELS
            print(f"-- {op} {impl} {cpu} {w}x{h}: {total} instructions")
            for sym, mod, start, iters, ex, body in sorted(loops, key=lambda l: -l[4]):
                cyc = []
                for name, mcpu in models:
                    r = mca_cycles(body, mcpu, cache)
                    cyc.append(f"{name} {r[0]:.2f}" if r else f"{name} -")
                print("   %5.1f%% %9d it %3d insn %s  %s+%#x (%s)" %
                      (100.0 * ex / total, iters, len(body), " ".join(cyc), sym[:60],
                       start, mod))


if __name__ == "__main__":
    main()
