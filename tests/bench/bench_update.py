#!/usr/bin/env python3
"""The whole update at the size of a real client, beside the lower bound of its parts.

  bench_update.py --build DIR [--data DIR] [--regenerate] [--keep] [--timeout SECONDS]
                  [--updater PROGRAM] [--busy-disk [GB]]

A generated client of 2,000 files and about 1 GB (10% executables that travel as ensemble
patches, one of them the 110 MB libLLVM-14.so.1 of Debian's libllvm14 turned into the
117 MB libLLVM-15.so.1 of libllvm15, both read from --llvm; 30% packed in the engine's
container, executables among them; 10% gzip-packed; the rest whole; four files of 100 MB
and more) is brought from 3.0.40 to 3.0.41 in the
updater's two steps, headless, from the download area served on 127.0.0.1 by
tests/servers/download_server.py (the alpha channel of the configuration folder's
update.ini, so no built-in address is used and the banner cache is seeded). The installed
updater is DIR/tests/bench/update_loopprobe: the shipped program with the box answerer and
a 10 ms event-loop probe linked in (loopprobe.cpp), which reports each process's largest
gap between two runs of the event loop and its memory.

Then, on the same bytes, the parts of the lower bound, each run alone with plain tools:
  transfer  every file the updater fetched (the server's request log), fetched again with
            one curl process into files;
  hashing   sha512sum of every byte the updater hashes: the plan's comparisons with the
            installed files (and with downloads already in the session folder), the check
            of every download and the check of every unpacked or patched file;
  decoding  kvpatch_tool unpack of every packed download, kvpatch_tool apply of every
            patch, zcat of every gzip download, each writing its file.
The update's time without the fixed timers (two 2-second starts and two 1-second
hand-overs: 6 s subtracted from the wall time between the start of step one and the end of
step two, which closes right after starting the client) is set against their sum (aim:
at most 1.3x) and their maximum. Peak memory above idle (the probe's high-water mark at
exit less its resident size when the event loop first ran, the window shown and no session
started) is set against twice the larger per-call peak of kvpatch_tool unpack and apply on
the largest packed file and the largest patch (above an idle kvpatch_tool run), plus 64 MiB.
Each stall of the event loop above 100 ms is printed with the log lines around it.

Last, a resumed start over the same files: the arguments file that step one leaves for step
two is written again and the installed updater started without arguments, as after a kill
late in step two. It runs step two over the 2,000 files that are up to date; its time
without its two timers, and its session from the log, are set against sha512sum of the same
files (aim: the session at most 0.5x, the plan hashing on several pool threads).

--updater installs another build of the probe program (an earlier one, for before and after
figures). The log marker is set, so the updater writes its log as a user's would with it.

--busy-disk keeps the disk busy while both steps run, as right after a release was
generated: a process of its own writes a file of GB gigabytes (default 4) in the run
folder, the file system the update works in, over and over (cut to nothing at the end and
written anew, so its blocks are allocated again), flushing it to the disk (fsync) after
every 256 MiB. It starts before step one, once its first flush is done, and stops when
step two has ended; the lower bound's parts and the resumed start run without it. The
writer's bytes, flushes and longest flush are printed with the figures. With or without
it, every event-loop gap of 50 ms and more of both steps is listed with the last log line
before it, and the window's start of each session is timed from the log (the engine's
"initialize modifying update.ini" to the window's "Update engine initialized").

The release is generated once into --data (default DIR/bench_update_data/release; 4 GB,
about 8 minutes, most of it the libLLVM patch and the LZMA2 packing) and reused; a run
works in --data/../run and removes it unless --keep. Exit status 0 when the update
succeeded and every target was met, 1 otherwise.
"""
import argparse
import gzip
import hashlib
import json
import multiprocessing
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import types
from datetime import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import sandbox  # noqa: E402
from sandbox import (NEW_NUMBER, NEW_VERSION, OLD_NUMBER, OLD_VERSION, UPDATER_REL, read,  # noqa: E402
                     write)

GENERATOR_VERSION = 3
AREA_BASE = "updater-images/client"  # below the area, as the sandbox's alpha channel names it
FILES = 2000
LLVM_LIB = "usr/lib/x86_64-linux-gnu"
LLVM_OLD, LLVM_NEW = "libLLVM-14.so.1", "libLLVM-15.so.1"
UPDATER_KEY = "update.app/Contents/MacOS/update.gz"
FIXED_TIMERS_S = 2.0 + 1.0 + 2.0 + 1.0  # both steps: the start after 2 s, the hand-over after 1 s
STALL_AIM_MS = 100.0
RESUMED_AIM = 0.5  # the resumed start's session against sha512sum of the same files
GAPS_LISTED = 30  # per step
MIB = 1024 * 1024


Failed = sandbox.CheckFailed
run = sandbox.run
sha512_file = sandbox.sha512


def log(text):
    print(text, flush=True)


def timed(args, **kwargs):
    start = time.monotonic()
    run(args, **kwargs)
    return time.monotonic() - start


def peak_kib(args):
    """The peak resident size of a process, from GNU time."""
    out = subprocess.run(["/usr/bin/time", "-f", "KV_PEAK %M"] + args, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE).stderr.decode(errors="replace")
    found = re.findall(r"^KV_PEAK (\d+)$", out, re.M)
    if not found:
        raise Failed("no peak for %s:\n%s" % (" ".join(args), out[-2000:]))
    return int(found[-1])


# ----------------------------------------------------------------------------------------
# The release: what is generated, and how

WORDS = (b"update client korvane resource texture level shader sound model script locale "
         b"font button window player mission vehicle terrain water light shadow camera "
         b"network session channel version install replace patch packed stream").split()

RESOURCE_FOLDERS = ["textures", "sounds", "levels", "shaders", "locale", "ui", "fonts", "models",
                    "scripts", "movies"]
EXTENSIONS = ["dat", "bin", "pak", "res", "txt", "xml", "json", "png", "ogg", "lua"]


def text_pool():
    rng = random.Random(7)
    out = bytearray()
    while len(out) < (1 << 20) + 8192:
        out += rng.choice(WORDS) + (b"\n" if rng.random() < 0.08 else b" ")
    return bytes(out)


TEXT = text_pool()


def content(seed, size, text_share):
    """Blocks of 4 KiB, text from the pool or noise: a release's mixed resources."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        if rng.random() < text_share:
            start = rng.randrange(0, len(TEXT) - 4096)
            out += TEXT[start:start + 4096]
        else:
            out += rng.randbytes(4096)
    del out[size:]
    return bytes(out)


def older(data, seed):
    """The installed version of a file: a few bytes changed, sometimes a different length."""
    rng = random.Random(seed)
    old = bytearray(data)
    for _ in range(8):
        if old:
            old[rng.randrange(len(old))] ^= 0x5A
    if rng.random() < 0.3:
        old += b"older release\n" * rng.randrange(1, 50)
    if not old or bytes(old) == data:
        old += b"\0"
    return bytes(old)


PROGRAM_HEAD = r"""
#include <stdio.h>
#include <string.h>
#define NOINLINE __attribute__((noinline))
"""


def program_source(seed, functions, text_kib, version, shared):
    """C source of a library or program: functions that call earlier ones, a table of all
    of them (relocations) and a text. Version 1 changes about 5% of the functions, adds 3%
    and edits the text, as a new release of the same code."""
    out = [PROGRAM_HEAD]
    names = []
    for i in range(functions):
        r = random.Random(seed * 1000003 + i)
        c1, c2, c3 = r.randrange(1, 1 << 20), r.randrange(1, 31), r.randrange(1, 1 << 16)
        callee = names[r.randrange(len(names))] if names else None
        changed = version == 1 and r.random() < 0.05
        added = version == 1 and r.random() < 0.03
        if changed:
            c1 += 1 + r.randrange(1000)
        name = "kv_f%d_%d" % (seed, i)
        call = "y = %s(y ^ %d) + 1;" % (callee, c3) if callee else "y ^= %d;" % c3
        out.append("NOINLINE int %s(int x) { int y = x * %d + (x >> %d); if (y & %d) %s return y + "
                   "(int)kv_text[(unsigned)x %% sizeof kv_text]; }" % (name, c1, c2, c3, call))
        names.append(name)
        if added:
            extra = "kv_g%d_%d" % (seed, i)
            out.append("NOINLINE int %s(int x) { return %s(x + %d) * 3; }" % (extra, name, c2))
            names.append(extra)
    text = bytearray(content(seed, text_kib * 1024, 1.0))
    if version == 1:
        rng = random.Random(seed)
        for _ in range(max(1, text_kib // 16)):
            text[rng.randrange(len(text))] = ord("#")
    raw = text.decode()
    chunks = ['"%s"' % raw[k:k + 4000].replace("\n", "\\n") for k in range(0, len(raw), 4000)]
    # The text comes first so that every function can read it.
    out.insert(1, "static const char kv_text[] =\n" + "\n".join(chunks or ['""']) + ";\n")
    out.append("int (*const kv_table_%d[])(int) = {%s};" % (seed, ", ".join(names)))
    out.append("int kv_entry_%d(int x) { int s = 0; for (unsigned i = 0; i < sizeof kv_table_%d / "
               "sizeof kv_table_%d[0]; ++i) s += kv_table_%d[i](x + (int)i); return s; }"
               % (seed, seed, seed, seed))
    if not shared:
        out.append("int main(int argc, char **argv) { (void)argv; printf(\"%%d\\n\", "
                   "kv_entry_%d(argc)); return 0; }" % seed)
    return "\n".join(out) + "\n"


def compile_program(source, out, shared):
    src = out + ".c"
    with open(src, "w") as f:
        f.write(source)
    args = ["cc", "-O1", "-w", "-o", out, src]
    if shared:
        args[1:1] = ["-shared", "-fPIC"]
    run(args)
    os.remove(src)


def plan_release():
    """Every file of the release: its path, how it travels and what it holds."""
    rng = random.Random(2026)
    entries = []

    def add(rel, kind, source, size=0, **extra):
        entries.append(dict(rel=rel, kind=kind, source=source, size=size, seed=len(entries) + 1,
                            **extra))

    # Four files of 100 MB and more, one of each kind.
    add("Frameworks/libLLVM.dylib", "patched", "llvm")
    add("Resources/levels/world.pak", "lzma2", "data", 160 * 1000 * 1000, text_share=0.5)
    add("Resources/sounds/music.bank", "gzip", "data", 100 * 1000 * 1000, text_share=0.5)
    add("Resources/movies/intro.mov", "whole", "data", 110 * 1000 * 1000, text_share=0.0)
    # The client program itself and its bundle description.
    add("MacOS/kv3client_mac", "patched", "client")
    add("Info.plist", "whole", "plist")

    def sizes(count, total, low, high):
        raw = [rng.lognormvariate(0, 1.2) for _ in range(count)]
        scale = total / sum(raw)
        return [max(low, min(high, int(r * scale))) for r in raw]

    # 200 patched executables in all: libraries and plug-ins, made from generated C.
    for i, size in enumerate(sizes(198, 60 * 1000 * 1000, 20000, 3 * 1000 * 1000)):
        if i % 2 == 0:
            rel = "Frameworks/libkv_part%03d.dylib" % i
        else:
            rel = "PlugIns/part%03d.bundle/Contents/MacOS/part%03d" % (i, i)
        add(rel, "patched", "program", size, shared=i % 2 == 0)
    # 600 packed in the container: libraries among them (their executables travel encoded).
    for i, size in enumerate(sizes(599, 180 * 1000 * 1000, 1000, 12 * 1000 * 1000)):
        if i % 10 == 0:
            add("Frameworks/extra/libkv_pack%03d.dylib" % i, "lzma2", "program", size, shared=True)
        else:
            folder = RESOURCE_FOLDERS[i % len(RESOURCE_FOLDERS)]
            rel = "Resources/%s/p%d/pack%03d.%s" % (folder, i % 7, i, EXTENSIONS[i % len(EXTENSIONS)])
            add(rel, "lzma2", "data", size, text_share=rng.choice([0.2, 0.5, 0.8]))
    for i, size in enumerate(sizes(199, 60 * 1000 * 1000, 1000, 8 * 1000 * 1000)):
        folder = RESOURCE_FOLDERS[(i * 3) % len(RESOURCE_FOLDERS)]
        add("Resources/%s/g%d/zip%03d.%s" % (folder, i % 5, i, EXTENSIONS[(i * 7) % len(EXTENSIONS)]),
            "gzip", "data", size, text_share=rng.choice([0.3, 0.7]))
    for i, size in enumerate(sizes(998, 260 * 1000 * 1000, 200, 8 * 1000 * 1000)):
        folder = RESOURCE_FOLDERS[(i * 7) % len(RESOURCE_FOLDERS)]
        add("Resources/%s/w%d/whole%03d.%s" % (folder, i % 9, i, EXTENSIONS[(i * 3) % len(EXTENSIONS)]),
            "whole", "data", size, text_share=rng.choice([0.0, 0.4, 0.9]))
    assert len(entries) == FILES
    # One file in twenty is new in this release (some in folders the client does not have).
    for entry in entries[6:]:
        if entry["kind"] != "patched" and rng.random() < 0.05:
            entry["new"] = True
            if rng.random() < 0.3:
                entry["rel"] = entry["rel"].replace("Resources/", "Resources/added/", 1)
    return entries


def executable_mode(rel):
    name = os.path.basename(rel)
    return name.endswith(".dylib") or "/MacOS/" in "/" + rel


def build_entry(job):
    """Writes one file's installed and new versions and its downloads; returns its lines."""
    entry, cache = job
    rel, kind, source = entry["rel"], entry["kind"], entry["source"]
    tool = os.path.join(cache, "kvpatch_tool")
    old_path = os.path.join(cache, "old", rel)
    work = os.path.join(cache, "work", str(entry["seed"]))
    os.makedirs(work, exist_ok=True)
    new_path = os.path.join(work, "new")
    old_tmp = os.path.join(work, "old")
    if source == "llvm":
        shutil.copyfile(os.path.join(entry["llvm"], LLVM_NEW), new_path)
        shutil.copyfile(os.path.join(entry["llvm"], LLVM_OLD), old_tmp)
    elif source == "client":
        sandbox.compile_c(sandbox.CLIENT_C, old_tmp, OLD_VERSION, OLD_NUMBER, notes=3)
        sandbox.compile_c(sandbox.CLIENT_C, new_path, NEW_VERSION, NEW_NUMBER, notes=5)
    elif source == "plist":
        write(new_path, sandbox.plist(NEW_VERSION))
        write(old_tmp, sandbox.plist(OLD_VERSION))
    elif source == "program":
        size = entry["size"]
        # About 500 bytes of code, symbols and relocations per function.
        functions = max(40, min(4000, size // 500))
        text_kib = max(1, (size - functions * 500) // 1024)
        shared = entry["shared"]
        compile_program(program_source(entry["seed"], functions, text_kib, 1, shared), new_path, shared)
        if kind == "patched":
            compile_program(program_source(entry["seed"], functions, text_kib, 0, shared), old_tmp,
                            shared)
        else:
            with open(new_path, "rb") as f:
                write(old_tmp, older(f.read(), entry["seed"]))
    else:
        data = content(entry["seed"], entry["size"], entry["text_share"])
        write(new_path, data)
        write(old_tmp, older(data, entry["seed"]))
        del data
    mode = 0o755 if executable_mode(rel) else 0o644
    if not entry.get("new"):
        os.makedirs(os.path.dirname(old_path), exist_ok=True)
        shutil.move(old_tmp, old_path)
        os.chmod(old_path, mode)
    area = os.path.join(cache, "area", AREA_BASE, str(NEW_NUMBER), "mac")
    final = {"hash": sha512_file(new_path), "size": os.path.getsize(new_path)}

    def put(key, path):
        target = os.path.join(area, key)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if path != target:
            shutil.move(path, target)
        return {"key": key, "hash": sha512_file(target), "size": os.path.getsize(target)}

    def gzipped(key):
        target = os.path.join(area, key)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(new_path, "rb") as f, gzip.GzipFile(target, "wb", compresslevel=6, mtime=0) as g:
            shutil.copyfileobj(f, g, 1 << 20)
        return put(key, target)

    result = {"rel": rel, "kind": kind, "final": final, "new": bool(entry.get("new"))}
    if kind == "whole":
        result["download"] = put(rel, new_path)
    elif kind == "gzip":
        result["download"] = gzipped(rel + ".gz")
    elif kind == "lzma2":
        target = os.path.join(area, rel + "._lzma2_")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        run([tool, "pack", new_path, target])
        result["download"] = put(rel + "._lzma2_", target)
    else:  # patched: the whole file gzip-packed, and the patch from the installed version
        result["download"] = gzipped(rel + ".gz")
        patch = os.path.join(area, rel + "_patch_")
        os.makedirs(os.path.dirname(patch), exist_ok=True)
        run([tool, "make-patch", old_path, new_path, patch])
        result["patch"] = put(rel + "_patch_", patch)
        result["from"] = {"hash": sha512_file(old_path), "size": os.path.getsize(old_path)}
    result["mode"] = mode
    shutil.rmtree(work, ignore_errors=True)
    return result


def generate(cache, build, llvm, jobs):
    tool = os.path.join(build, "deps", "kvpatch", "kvpatch_tool")
    for name in (LLVM_OLD, LLVM_NEW):
        if not os.path.isfile(os.path.join(llvm, name)):
            raise Failed("%s is missing from %s (Debian libllvm14 and libllvm15; scripts/bench.sh "
                         "unpacks them into build/bench-inputs/update)" % (name, llvm))
    if os.path.isdir(cache):
        shutil.rmtree(cache)
    os.makedirs(cache)
    shutil.copy(tool, os.path.join(cache, "kvpatch_tool"))
    entries = plan_release()
    for entry in entries:
        entry["llvm"] = llvm
    started = time.monotonic()
    log("== generating the release into %s (%d jobs)" % (cache, jobs))
    # The slow ones first, so that they do not end the generation alone.
    cost = {"llvm": 0, "data": 1, "program": 2, "client": 3, "plist": 3}
    order = sorted(entries, key=lambda e: (cost[e["source"]], -e["size"]))
    with multiprocessing.Pool(jobs) as pool:
        results = []
        for n, result in enumerate(pool.imap_unordered(build_entry, [(e, cache) for e in order])):
            results.append(result)
            if (n + 1) % 200 == 0:
                log("   %d of %d files, %.0f s" % (n + 1, len(order), time.monotonic() - started))
    results.sort(key=lambda r: r["rel"])
    shutil.rmtree(os.path.join(cache, "work"), ignore_errors=True)
    with open(os.path.join(cache, "release.json"), "w") as f:
        json.dump({"generator": GENERATOR_VERSION, "files": results}, f)
    log("== release generated in %.0f s" % (time.monotonic() - started))


def load_release(cache, build, llvm, regenerate, jobs):
    index = os.path.join(cache, "release.json")
    current = None
    if os.path.exists(index) and not regenerate:
        with open(index) as f:
            current = json.load(f)
        if current.get("generator") != GENERATOR_VERSION:
            current = None
    if current is None:
        generate(cache, build, llvm, jobs)
        with open(index) as f:
            current = json.load(f)
    return current["files"]


# ----------------------------------------------------------------------------------------
# One run: the installed client, the servers, the two steps


class BenchSandbox(sandbox.Sandbox):
    """One user's machine with the generated client installed: the shared sandbox, with the
    probe's report file and the benchmark's own measurements."""

    def __init__(self, options, files):
        top = os.path.join(os.path.dirname(options.data), "run")
        if os.path.lexists(top):
            shutil.rmtree(top)
        super().__init__(options.build, top=top)
        self.options = options
        self.cache = options.data
        self.area = os.path.join(self.cache, "area")
        self.version_dir = os.path.join(self.area, AREA_BASE, str(NEW_NUMBER))
        self.catalogue = files
        self.probe = os.path.join(self.files, "probe.jsonl")
        self.tool = os.path.join(self.build, "deps", "kvpatch", "kvpatch_tool")
        self.updater_program = options.updater or os.path.join(self.build, "tests", "bench",
                                                               "update_loopprobe")
        self.port = None

    # -- set-up

    def prepare(self):
        start = time.monotonic()
        self.install_client(types.SimpleNamespace(installed=os.path.join(self.cache, "old")))
        log("== installed client %s copied in %.1f s" % (OLD_VERSION, time.monotonic() - start))
        installed_updater = os.path.join(self.client, UPDATER_REL)
        write(installed_updater, read(self.updater_program), 0o755)
        qm = os.path.join(self.build, "src", "translations", "update_de.qm")
        if os.path.exists(qm):
            write(os.path.join(self.client, "SharedSupport", "translations", "update_de.qm"), read(qm))
        self.make_product_files(installed_updater)
        self.port = self.start_download_area(self.area, extra=["--nodelay"])
        self.use_alpha_channel(self.port)
        self.seed_banner()

    def seed_banner(self):
        banner = os.path.join(self.files, "banner.png")
        if not os.path.exists(banner):
            write(banner, sandbox.banner_png("KORVANE " + NEW_VERSION))
        self.seed_banner_cache(types.SimpleNamespace(banner=banner))

    def make_product_files(self, installed_updater):
        """The updater's line and both product files, made anew for the build's updater."""
        new_update = read(installed_updater) + b"\0Korvane updater " + NEW_VERSION.encode() + b"\0"
        updater_gz = os.path.join(self.version_dir, "common_client", UPDATER_KEY)
        write(updater_gz, gzip.compress(new_update, compresslevel=6, mtime=0))
        self.new_updater = {"hash": hashlib.sha512(new_update).hexdigest(), "size": len(new_update)}
        download = {"hash": sha512_file(updater_gz), "size": os.path.getsize(updater_gz)}
        updater_line = "%s=%s::%d::%s::%d::update.app/Contents/MacOS/update" % (
            UPDATER_KEY, download["hash"], download["size"], self.new_updater["hash"],
            self.new_updater["size"])
        lines = ["[mac]"]
        for f in self.catalogue:
            d = f["download"]
            if f["kind"] == "whole":
                lines.append("%s=%s::%d" % (d["key"], d["hash"], d["size"]))
            else:
                lines.append("%s=%s::%d::%s::%d::%s" % (d["key"], d["hash"], d["size"],
                                                        f["final"]["hash"], f["final"]["size"], f["rel"]))
            if f["kind"] == "patched":
                p = f["patch"]
                lines.append("%s=%s::%d::%s::%d::%s" % (p["key"], p["hash"], p["size"],
                                                        f["from"]["hash"], f["from"]["size"], f["rel"]))
        lines += ["", "[common_client]", updater_line, ""]
        key = os.path.join(self.build, "keys", "test_private.pem")
        work = os.path.join(self.files, "work")
        os.makedirs(work, exist_ok=True)
        for name, text in ((sandbox.CLIENT_INI, lines),
                           (sandbox.UPDATER_INI, ["[common_client]", updater_line, ""])):
            sandbox.publish(self.tool, key, work, self.version_dir, name, "\n".join(text))

    def environment(self, headless=True):
        env = super().environment(headless)
        for name in ("KV_BOX_ANSWERS", "KV_BOX_DELAY_MS", "KV_BOX_CLOSE", "KV_BOX_DETAILS"):
            env.pop(name, None)
        env["KV_LOOP_PROBE_OUT"] = self.probe
        return env

    # -- the update

    def wait_for(self, what, done, deadline, step=0.05):
        """As the sandbox's, but a session that ends cancelled fails the run at once (its
        window would stay open until the time-out)."""
        def done_or_cancelled():
            if self.cancelled():
                raise Failed("a session ended cancelled while waiting for %s" % what)
            return done()
        return super().wait_for(what, done_or_cancelled, deadline, step)

    def cancelled(self):
        """Whether a log has the window's "onUpdateCanceled"; reads only what is new."""
        offsets = self.__dict__.setdefault("_log_offsets", {})
        for path in self.logs():
            with open(path, "rb") as f:
                f.seek(offsets.get(path, 0))
                data = f.read()
            cut = data.rfind(b"\n") + 1
            offsets[path] = offsets.get(path, 0) + cut
            if b"|\tonUpdateCanceled\n" in data[:cut]:
                return True
        return False

    def probes(self):
        if not os.path.exists(self.probe):
            return []
        with open(self.probe) as f:
            return [json.loads(line) for line in f if line.strip()]

    def update(self, deadline):
        """Both steps, started as the client starts the updater; returns the figures."""
        log("== step one: the installed updater, without arguments (offscreen)")
        epoch_start = time.time()
        step_one = self.start_updater(name="step1")
        code_one = self.wait_for("step one to end",
                                 lambda: step_one.poll() is not None and [step_one.returncode], deadline)[0]
        if code_one != 0:
            raise Failed("step one ended with %d" % code_one)
        staged = "/korvane_temp_0/" + UPDATER_REL
        step_two = self.wait_for("step two to start", lambda: self.started(staged), deadline)
        log("== step two: the staged updater, pid %d" % step_two)
        code_two = self.wait_for("step two to end", lambda: self.exited(step_two), deadline)
        if code_two != "0":
            raise Failed("step two ended with %s" % code_two)
        client = self.wait_for("the client to start", lambda: self.client_starts(), deadline)[0]
        self.wait_for("the client to end", lambda: self.exited(client), deadline)
        probes = self.probes()
        if len(probes) != 2:
            raise Failed("%d probe reports, want 2" % len(probes))
        one, two = sorted(probes, key=lambda p: p["first_tick_ms"])
        wall = two["last_tick_ms"] / 1000.0 - epoch_start
        return {"wall": wall, "one": one, "two": two, "sessions": self.session_times()}

    @staticmethod
    def log_lines(path):
        lines = []
        for line in read(path).decode(errors="replace").splitlines():
            stamp = line.split("\t", 1)[0]
            try:
                when = datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S:%f").timestamp()
            except ValueError:
                continue
            lines.append((when, line))
        return lines

    @staticmethod
    def text_of(line):
        return line.split("\t|\t", 2)[-1]

    def session_times(self):
        """Per log file: the session from "Starting update" to the window's
        "onUpdateFinished", and when its stages began (their first debug lines)."""
        times = []
        for path in self.logs():
            lines = [(t, self.text_of(line)) for t, line in self.log_lines(path)]
            begin = next((t for t, text in lines if text == "Starting update"), None)
            end = next((t for t, text in lines if text == "onUpdateFinished"), None)
            stages = {}
            for t, text in lines:
                for name, marker in (("compile", "prodIni "), ("downloads", "Downloading \"mac/"),
                                     ("downloads", "Downloading \"common_client/"),
                                     ("replacement", "FileReplaceTaskSpecification: spec:"),
                                     ("staging", "Extracting updater file"), ("cleanup", "cleanup")):
                    if text.startswith(marker) and name not in stages:
                        stages[name] = t
            # The window's start of the session: from the engine's last line before it writes
            # the record (on the GUI thread, wherever the write runs) to the window's next.
            modify = next((t for t, text in lines if text.startswith("initialize modifying update.ini")), None)
            ready = next((t for t, text in lines if text == "Update engine initialized"), None)
            times.append({"log": path, "session": (end - begin) if begin and end else None,
                          "begin": begin, "end": end, "stages": stages,
                          "start": (ready - modify) if modify and ready else None})
        return times

    def stall_report(self, probe, logs):
        """The stalls above the aim, each with the log lines written around it."""
        report = []
        lines = []
        for path in logs:
            lines += self.log_lines(path)
        lines.sort(key=lambda x: x[0])
        for start_ms, gap in probe["stalls"]:
            if gap <= STALL_AIM_MS:
                continue
            start, end = start_ms / 1000.0, start_ms / 1000.0 + gap / 1000.0
            before = [line for t, line in lines if t <= start][-3:]
            inside = [line for t, line in lines if start < t <= end][:12]
            report.append((gap, start_ms, before, inside))
        return report

    def gap_list(self, probe, logs):
        """Every gap the probe listed (50 ms and more), in time order, each with the last log
        line written before it began."""
        lines = []
        for path in logs:
            lines += self.log_lines(path)
        lines.sort(key=lambda x: x[0])
        out = []
        for start_ms, gap in sorted(probe["stalls"]):
            before = [line for t, line in lines if t <= start_ms / 1000.0][-1:]
            out.append((start_ms, gap, before[0] if before else None))
        return out

    def check_tree(self):
        want = {f["rel"]: (f["final"]["hash"], f["final"]["size"], f["mode"]) for f in self.catalogue}
        want[UPDATER_REL] = (self.new_updater["hash"], self.new_updater["size"], 0o755)
        have = {}
        for folder, dirs, names in os.walk(self.client):
            for name in names + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, self.client)
                if sandbox.is_tool_link(rel, self.client) or rel.startswith("SharedSupport/translations/"):
                    continue
                info = os.lstat(path)
                if not stat.S_ISREG(info.st_mode):
                    have[rel] = ("not a file", 0, 0)
                    continue
                have[rel] = (None, info.st_size, stat.S_IMODE(info.st_mode))
        wrong = []
        for rel in sorted(set(want) | set(have)):
            if rel not in have or rel not in want:
                wrong.append("%s: %s" % (rel, "missing" if rel not in have else "extra"))
                continue
            hash_, size, mode = want[rel]
            if have[rel][1] != size or have[rel][2] != mode:
                wrong.append("%s: size %d mode %o, want %d %o" % (rel, have[rel][1], have[rel][2], size, mode))
            elif sha512_file(os.path.join(self.client, rel)) != hash_:
                wrong.append("%s: bytes differ" % rel)
        if wrong:
            raise Failed("client differs from the release in %d files: %s" % (len(wrong), "; ".join(wrong[:8])))
        if self.sessions():
            raise Failed("session folders are still there: %s" % ", ".join(self.sessions()))
        log("ok      client equal to the release: %d files, bytes and modes" % len(want))

    # -- the lower bound's parts

    def fetched_paths(self):
        paths = []
        for entry in self.requests():
            if entry["path"] not in paths:
                paths.append(entry["path"])
        return paths

    def transfer_time(self, paths, scratch):
        config = os.path.join(scratch, "curl.conf")
        with open(config, "w") as f:
            for n, path in enumerate(paths):
                f.write('url = "http://127.0.0.1:%d%s"\noutput = "%s/f%d"\n' % (self.port, path, scratch, n))
        start = time.monotonic()
        run(["curl", "-s", "-f", "--noproxy", "*", "-K", config])
        seconds = time.monotonic() - start
        total = sum(os.path.getsize(os.path.join(scratch, "f%d" % n)) for n in range(len(paths)))
        for n in range(len(paths)):
            os.remove(os.path.join(scratch, "f%d" % n))
        return seconds, total

    def hashed_files(self):
        """Every file the updater hashes, as many times as it does, at paths holding the same
        bytes: the installed files before the update (the cache), downloads (the area) and the
        unpacked and patched files (the updated client)."""
        old = os.path.join(self.cache, "old")
        updater_gz = os.path.join(self.version_dir, "common_client", UPDATER_KEY)
        # Step one: the plan compares the installed updater, then the download is checked.
        hashed = [self.updater_program, updater_gz]
        # Step two: the plan compares every installed file (once each: a patched file's
        # installed version matches its patch's source at the first try) and the updater,
        # whose download from step one lies in the session folder and is hashed there again.
        for f in self.catalogue:
            if not f["new"]:
                hashed.append(os.path.join(old, f["rel"]))
        hashed += [self.updater_program, updater_gz]
        # The check of every download of step two.
        for f in self.catalogue:
            key = f["patch"]["key"] if f["kind"] == "patched" else f["download"]["key"]
            hashed.append(os.path.join(self.version_dir, "mac", key))
        # The check of every unpacked or patched file, the updater's included.
        for f in self.catalogue:
            if f["kind"] != "whole":
                hashed.append(os.path.join(self.client, f["rel"]))
        hashed.append(os.path.join(self.client, UPDATER_REL))
        return hashed

    @staticmethod
    def hashing_time(paths):
        start = time.monotonic()
        with open(os.devnull, "wb") as null:
            for k in range(0, len(paths), 500):
                if subprocess.call(["sha512sum", "--"] + paths[k:k + 500], stdout=null) != 0:
                    raise Failed("sha512sum failed")
        seconds = time.monotonic() - start
        return seconds, sum(os.path.getsize(p) for p in paths)

    def decoding_time(self, scratch):
        mac = os.path.join(self.version_dir, "mac")
        updater_gz = os.path.join(self.version_dir, "common_client", UPDATER_KEY)
        out = os.path.join(scratch, "out")
        parts = {"unpack": [0.0, 0], "apply": [0.0, 0], "zcat": [0.0, 0]}
        jobs = []
        for f in self.catalogue:
            if f["kind"] == "lzma2":
                jobs.append(("unpack", [self.tool, "unpack", os.path.join(mac, f["download"]["key"]), out]))
            elif f["kind"] == "gzip":
                jobs.append(("zcat", ["zcat", os.path.join(mac, f["download"]["key"])]))
            elif f["kind"] == "patched":
                jobs.append(("apply", [self.tool, "apply", os.path.join(self.cache, "old", f["rel"]),
                                       os.path.join(mac, f["patch"]["key"]), out]))
        # The updater: staged in step one, installed in step two.
        jobs += [("zcat", ["zcat", updater_gz])] * 2
        for name, args in jobs:
            start = time.monotonic()
            if name == "zcat":
                with open(out, "wb") as sink:
                    code = subprocess.call(args, stdout=sink)
            else:
                code = subprocess.call(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if code != 0:
                raise Failed("%s failed" % " ".join(args))
            parts[name][0] += time.monotonic() - start
            parts[name][1] += 1
            os.remove(out)
        return parts

    def engine_bound(self, scratch):
        """Peak memory of one engine call on the largest packed file and the largest patch."""
        mac = os.path.join(self.version_dir, "mac")
        out = os.path.join(scratch, "bound")
        idle = peak_kib([self.tool, "unpack", os.path.join(scratch, "missing"), out])
        packed = max((f for f in self.catalogue if f["kind"] == "lzma2"), key=lambda f: f["final"]["size"])
        patched = max((f for f in self.catalogue if f["kind"] == "patched"), key=lambda f: f["final"]["size"])
        unpack = peak_kib([self.tool, "unpack", os.path.join(mac, packed["download"]["key"]), out])
        os.remove(out)
        apply_ = peak_kib([self.tool, "apply", os.path.join(self.cache, "old", patched["rel"]),
                           os.path.join(mac, patched["patch"]["key"]), out])
        os.remove(out)
        return {"idle": idle, "unpack": unpack - idle, "unpack_file": packed,
                "apply": apply_ - idle, "apply_file": patched}

    # -- the resumed start

    def resumed_start(self, deadline):
        """Step two again over the up-to-date client, from the installed updater, as after a
        kill late in step two: the arguments file is there, the session record is not."""
        # The update's logs and probe reports stay beside the run.
        os.rename(os.path.join(self.tmp, sandbox.TMP_LOG_FOLDER), os.path.join(self.files, "update_logs"))
        os.rename(self.probe, os.path.join(self.files, "update_probe.jsonl"))
        self.seed_banner()
        args = os.path.join(self.tmp, "kv3clientupdateargs")
        write(args, "--clientupdate\nclient_macosx\n%d\n%s\n" % (NEW_NUMBER, NEW_VERSION), 0o600)
        before = len(self.client_starts())
        epoch_start = time.time()
        process = self.start_updater(name="resumed")
        code = self.wait_for("the resumed start to end",
                             lambda: process.poll() is not None and [process.returncode], deadline)[0]
        if code != 0:
            raise Failed("the resumed start ended with %d" % code)
        client = self.wait_for("the client to start again",
                               lambda: self.client_starts()[before:], deadline)[0]
        self.wait_for("the client to end", lambda: self.exited(client), deadline)
        probes = self.probes()
        if len(probes) != 1:
            raise Failed("%d probe reports for the resumed start, want 1" % len(probes))
        if os.path.exists(args) or self.sessions():
            raise Failed("the arguments file or a session folder is still there after the resumed start")
        wall = probes[0]["last_tick_ms"] / 1000.0 - epoch_start
        return {"wall": wall, "probe": probes[0], "sessions": self.session_times()}


# ----------------------------------------------------------------------------------------
# A busy disk beside the update

BUSY_BLOCK = 1 << 20
BUSY_FLUSH_EVERY = 256 << 20


def busy_write(path, size, stop, flushed, results):
    """Writes path over and over up to size bytes, fsync after every BUSY_FLUSH_EVERY bytes,
    until stop is set; sets flushed after the first flush and puts its figures in results."""
    block = os.urandom(BUSY_BLOCK)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    written = flushes = offset = 0
    longest = 0.0
    started = time.monotonic()
    try:
        while not stop.is_set():
            if offset >= size:
                # Cut, so that the next round allocates its blocks again as new files do.
                os.ftruncate(fd, 0)
                os.lseek(fd, 0, os.SEEK_SET)
                offset = 0
            os.write(fd, block)
            offset += BUSY_BLOCK
            written += BUSY_BLOCK
            if written % BUSY_FLUSH_EVERY == 0:
                start = time.monotonic()
                os.fsync(fd)
                longest = max(longest, time.monotonic() - start)
                flushes += 1
                flushed.set()
    finally:
        os.close(fd)
        results.put({"written": written, "flushes": flushes, "longest_flush": longest,
                     "seconds": time.monotonic() - started})


class BusyDisk:
    """The busy disk of --busy-disk: busy_write in a process of its own."""

    def __init__(self, path, gigabytes):
        self.path = path
        self.size = max(BUSY_FLUSH_EVERY, int(gigabytes * (1 << 30)) // BUSY_BLOCK * BUSY_BLOCK)
        self.process = None
        self.figures = None

    def start(self, deadline):
        context = multiprocessing.get_context("fork")
        self.stop_event = context.Event()
        flushed = context.Event()
        self.results = context.Queue()
        self.process = context.Process(target=busy_write, args=(self.path, self.size, self.stop_event,
                                                                flushed, self.results), daemon=True)
        self.process.start()
        while not flushed.wait(0.2):
            if not self.process.is_alive() or time.monotonic() > deadline:
                raise Failed("the busy-disk writer made no flush")
        log("== busy disk: writing %.1f GB over and over into %s, fsync every %d MiB" % (
            self.size / float(1 << 30), self.path, BUSY_FLUSH_EVERY // MIB))

    def stop(self):
        if not self.process or self.figures:
            return
        self.stop_event.set()
        try:
            self.figures = self.results.get(timeout=120)
        except Exception:  # the writer died: its figures are lost, the run goes on
            self.figures = {"written": 0, "flushes": 0, "longest_flush": 0.0, "seconds": 0.0}
        self.process.join(30)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        if os.path.exists(self.path):
            os.remove(self.path)


def mib(kib):
    return kib / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--data")
    parser.add_argument("--llvm", default="/" + LLVM_LIB,
                        help="folder with libLLVM-14.so.1 and libLLVM-15.so.1")
    parser.add_argument("--regenerate", action="store_true")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--updater", help="the updater to install (default: the build's "
                        "tests/bench/update_loopprobe)")
    parser.add_argument("--busy-disk", type=float, nargs="?", const=4.0, metavar="GB",
                        help="keep the disk busy with a write of GB gigabytes (default 4) "
                        "while both steps run")
    parser.add_argument("--timeout", type=float, default=900)
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    options = parser.parse_args()
    options.build = os.path.abspath(options.build)
    options.data = os.path.abspath(options.data or os.path.join(options.build, "bench_update_data", "release"))
    for program in ("update_loopprobe",):
        if not os.path.exists(os.path.join(options.build, "tests", "bench", program)):
            print("bench_update: %s is not built in %s" % (program, options.build), file=sys.stderr)
            return 1

    files = load_release(options.data, options.build, options.llvm, options.regenerate, options.jobs)
    bench = BenchSandbox(options, files)
    deadline = time.monotonic() + options.timeout
    busy = BusyDisk(os.path.join(bench.files, "busy_disk.bin"), options.busy_disk) if options.busy_disk else None
    failed = None
    met = False
    try:
        bench.prepare()
        if busy:
            busy.start(deadline)
        try:
            result = bench.update(deadline)
        finally:
            if busy:
                busy.stop()
        result["busy"] = busy.figures if busy else None
        bench.check_tree()
        met = report(bench, result, deadline)
    except Failed as e:
        failed = str(e)
    finally:
        if busy:
            busy.stop()
        bench.end_everything()
        if failed:
            for path in bench.logs()[-1:]:
                print("---- %s (last 40 lines)" % path)
                print("\n".join(read(path).decode(errors="replace").splitlines()[-40:]))
        if not options.keep:
            bench.remove()
    if failed:
        print("FAILED: " + failed)
        return 1
    return 0 if met else 1


def report(bench, result, deadline):
    files = bench.catalogue
    total_bytes = sum(f["final"]["size"] for f in files)
    kinds = {}
    for f in files:
        kinds[f["kind"]] = kinds.get(f["kind"], 0) + 1
    big = sum(1 for f in files if f["final"]["size"] >= 100 * 1000 * 1000)
    log("release: %d files, %.0f MB (%s), %d of 100 MB or more, %d new" % (
        len(files), total_bytes / 1e6, ", ".join("%s %d" % kv for kv in sorted(kinds.items())), big,
        sum(1 for f in files if f["new"])))

    scratch = tempfile.mkdtemp(prefix="lower_", dir=bench.files)
    paths = bench.fetched_paths()
    transfer, fetched_bytes = bench.transfer_time(paths, scratch)
    hashed = bench.hashed_files()
    hashing, hashed_bytes = bench.hashing_time(hashed)
    decoding = bench.decoding_time(scratch)
    decode_total = sum(v[0] for v in decoding.values())
    bound = bench.engine_bound(scratch)

    update = result["wall"] - FIXED_TIMERS_S
    parts = {"transfer": transfer, "hashing": hashing, "decoding": decode_total}
    parts_sum, parts_max = sum(parts.values()), max(parts.values())
    one, two = result["one"], result["two"]
    above = {n: mib(p["peak_rss_kib"] - p["idle_rss_kib"]) for n, p in (("one", one), ("two", two))}
    per_call = max(bound["unpack"], bound["apply"])
    memory_target = 2 * mib(per_call) + 64

    log("")
    log("| figure | value |")
    log("|---|---|")
    log("| update wall time, start of step one to the end of step two | %.2f s |" % result["wall"])
    log("| less the fixed timers (2 x 2 s start, 2 x 1 s hand-over) | %.2f s |" % update)
    for n, s in enumerate(result["sessions"]):
        stages = s["stages"]
        detail = ", ".join("%s at +%.2f s" % (k, v - s["begin"]) for k, v in sorted(stages.items(), key=lambda kv: kv[1])) if s["begin"] else ""
        log("| step %d session (log: \"Starting update\" to \"onUpdateFinished\") | %s |"
            % (n + 1, ("%.2f s (%s)" % (s["session"], detail)) if s["session"] is not None else "?"))
    for n, s in enumerate(result["sessions"]):
        log("| step %d start (log: \"initialize modifying update.ini\" to \"Update engine initialized\") | %s |"
            % (n + 1, ("%.0f ms" % (s["start"] * 1000)) if s["start"] is not None else "?"))
    log("| transfer: curl of the %d files fetched (%.0f MB) | %.2f s |" % (len(paths), fetched_bytes / 1e6, transfer))
    log("| hashing: sha512sum of %d files (%.0f MB) | %.2f s |" % (len(hashed), hashed_bytes / 1e6, hashing))
    log("| decoding: %s | %.2f s |" % (", ".join("%s x%d %.2f s" % (k, v[1], v[0]) for k, v in decoding.items()),
                                       decode_total))
    log("| sum of the parts | %.2f s |" % parts_sum)
    log("| maximum of the parts | %.2f s |" % parts_max)
    log("| update / sum (aim at most 1.3) | %.2f |" % (update / parts_sum))
    log("| update / maximum | %.2f |" % (update / parts_max))
    log("| engine per call: unpack of %s (%.0f MB) | %.0f MiB |" % (
        bound["unpack_file"]["rel"], bound["unpack_file"]["final"]["size"] / 1e6, mib(bound["unpack"])))
    log("| engine per call: apply to %s (%.0f MB) | %.0f MiB |" % (
        bound["apply_file"]["rel"], bound["apply_file"]["final"]["size"] / 1e6, mib(bound["apply"])))
    log("| memory target: 2 x %.0f MiB + 64 MiB | %.0f MiB |" % (mib(per_call), memory_target))
    log("| step one peak above idle (idle %.0f MiB) | %.0f MiB |" % (mib(one["idle_rss_kib"]), above["one"]))
    log("| step two peak above idle (idle %.0f MiB) | %.0f MiB |" % (mib(two["idle_rss_kib"]), above["two"]))
    log("| step one longest event-loop gap (aim at most %.0f ms) | %.1f ms |" % (STALL_AIM_MS, one["max_gap_ms"]))
    log("| step two longest event-loop gap (aim at most %.0f ms) | %.1f ms |" % (STALL_AIM_MS, two["max_gap_ms"]))

    busy = result.get("busy")
    if busy:
        log("| busy disk beside both steps: written, fsyncs, longest fsync | %.1f GB in %.0f s, %d, %.2f s |"
            % (busy["written"] / float(1 << 30), busy["seconds"], busy["flushes"], busy["longest_flush"]))

    logs = bench.logs()
    for name, probe, step_logs in (("one", one, logs[:1]), ("two", two, logs[1:])):
        log("step %s: %d gaps of 50 ms and more: %s" % (name, len(probe["stalls"]), ", ".join(
            "%.0f" % gap for _, gap in sorted(probe["stalls"], key=lambda s: -s[1])[:20]) or "none"))
        for start_ms, gap, before in bench.gap_list(probe, step_logs)[:GAPS_LISTED]:
            log("   %6.0f ms at +%6.2f s, after: %s" % (gap, (start_ms - probe["first_tick_ms"]) / 1000.0,
                                                      bench.text_of(before)[:120] if before else "-"))
    stalls = bench.stall_report(one, logs[:1]) + bench.stall_report(two, logs[1:])
    for gap, start_ms, before, inside in sorted(stalls, reverse=True)[:10]:
        log("")
        log("stall of %.0f ms from %s:" % (gap, datetime.fromtimestamp(start_ms / 1000).strftime("%H:%M:%S.%f")[:-3]))
        for line in before:
            log("   before  " + line[:200])
        for line in inside:
            log("   during  " + line[:200])

    resumed = bench.resumed_start(deadline)
    resumed_update = resumed["wall"] - 3.0
    up_to_date = [os.path.join(bench.client, f["rel"]) for f in files] + [os.path.join(bench.client, UPDATER_REL)]
    resumed_hash, resumed_bytes = bench.hashing_time(up_to_date)
    session = resumed["sessions"][0]
    log("")
    log("| resumed start over the up-to-date client | value |")
    log("|---|---|")
    log("| wall time of step two | %.2f s |" % resumed["wall"])
    log("| less its fixed timers (2 s start, 1 s hand-over) | %.2f s |" % resumed_update)
    log("| session (log) | %.2f s |" % session["session"])
    log("| sha512sum of the same %d files (%.0f MB) | %.2f s |" % (len(up_to_date), resumed_bytes / 1e6, resumed_hash))
    log("| start / sha512sum | %.2f |" % (resumed_update / resumed_hash))
    log("| session / sha512sum (aim at most %.1f) | %.2f |" % (RESUMED_AIM, session["session"] / resumed_hash))
    log("| peak above idle | %.0f MiB |" % mib(resumed["probe"]["peak_rss_kib"] - resumed["probe"]["idle_rss_kib"]))
    log("| longest event-loop gap | %.1f ms |" % resumed["probe"]["max_gap_ms"])

    met = (update <= 1.3 * parts_sum and max(above.values()) <= memory_target and
           max(one["max_gap_ms"], two["max_gap_ms"], resumed["probe"]["max_gap_ms"]) <= STALL_AIM_MS and
           session["session"] <= RESUMED_AIM * resumed_hash)
    log("")
    log("targets %s" % ("met" if met else "NOT met"))
    return met


if __name__ == "__main__":
    sys.exit(main())
