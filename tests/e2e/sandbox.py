"""What the end-to-end drivers share: a sample release and a sandbox that stands for one
user's machine.

Release (3.0.40 installed, 3.0.41 in the download area)
  Release(folder, build).make() builds, in folder:
    installed/  the Contents of an installed "Korvane 3 Client.app" 3.0.40 (a template that
                Sandbox.install_client copies)
    expected/   the Contents the update must leave, byte for byte and mode for mode
    area/       the download area: updater-images/client/641/ with both product files
                (packed with the engine's tool, signed with DIR/keys/test_private.pem), every
                file they name, and banner/korvane_banner.png
  Both steps have every kind of file: ensemble-patched, LZMA2-packed, gzip-packed and whole
  files, an install command, and files that are up to date. Step two also deletes (values
  1, 2 and 10) and runs a pre- and a post-install command. With bulk=True the data files
  are large (tens of MB), so that unpacking, patching, copying and hashing each last long
  enough to be caught in the act. Release.make_cached keeps a finished release in a cache
  folder for the next run with the same inputs.

  The sample's install commands note their pid ("<name>.pid") and append their arguments
  ("<name>.args") in $KVDEMO_OUT, and hold while "<name>.hold" exists there (at most a
  minute). The sample client writes "kv3client_version" there and ends.

Sandbox
  Sandbox(build) makes a fresh folder with two parts:
    root/    what the updater sees: Applications/"Korvane 3 Client.app", tmp/ (TMPDIR,
             with the log marker), config/ (KV3_CONFIG_DIR) and home/ (HOME)
    driver/  what only the driver writes and reads: kv_open's record ("launched"), the
             download area's request log and rules, the servers' and the updaters' output,
             $KVDEMO_OUT
  It starts the servers (each ends with the driver: --exit-with-stdin), points the
  configuration at an alpha-channel area of its own when asked (no version query, no
  shared port), seeds the banner cache (no banner datagram), runs the updater, reads
  kv_open's record and the logs, finds every process that runs from the sandbox, ends all
  of them by pid, and compares trees and snapshots.

Points of an update (kill_resume.py, second_start.py)
  A Point names a moment of one step: the n-th log line that matches a pattern, a download
  that the area holds after some bytes, or an install command that holds. Sandbox.arm sets
  it up, a Trigger waits for it in the log of the updater that runs the step, phase_of tells
  from that log what the updater was doing, and Sandbox.end_state_failures checks how the
  update ended.
"""
import concurrent.futures
import gzip
import hashlib
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SERVERS = os.path.join(SOURCE, "tests", "servers")

OLD_VERSION, NEW_VERSION = "3.0.40", "3.0.41"
OLD_NUMBER, NEW_NUMBER = 640, 641
CLIENT_APP = "Korvane 3 Client.app"
BANNER_PORT = 2009
CLIENT_INI, UPDATER_INI = "kv3_client_macosx.ini", "update_macosx.ini"
UPDATER_REL = "SharedSupport/update.app/Contents/MacOS/update"
CLIENT_REL = "MacOS/kv3client_mac"

# What the updater keeps or makes in the temporary directory besides the session folders.
TMP_LOG_FOLDER = "korvane_update_log"
TMP_KEPT = ("update.sh", "kv3_updater.lock")
TMP_WHILE_THEY_EXIST = ("kv3clientupdateargs", "korvane_banner.jpg", "korvane_banner.txt",
                        "kv3_force_update", "kv3_force_update_check")
SESSION_NAME = re.compile(r"^korvane_temp_(0|[1-9][0-9]{0,2})$")
LOCK_NAME = "kv3_updater.lock"

STEP_ONE, STEP_TWO = 1, 2
STAGED = "/SharedSupport/update.app/Contents/MacOS/update"  # the end of step two's program path
VERSION_DIR = "/updater-images/client/641/"
INSTALL_COMMANDS = ("stage_check", "preinstall", "postinstall")
# A log line: its time, its level, its text.
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\t\|\t\w+\t\|\t(.*)$")


class CheckFailed(Exception):
    pass


# ----------------------------------------------------------------------------------------
# Time bounds
#
# The drivers wait on events (a line in a log, a program's start or end, a file); a bound
# only turns a hang into a failure. KV_TEST_TIME_FACTOR (a positive number, default 1)
# scales every bound, those of the C++ tests too (tests/common/wait_bound.h); CTest hands
# every test the factor that the build was configured with, which scales its time-outs.


def time_factor():
    text = os.environ.get("KV_TEST_TIME_FACTOR", "").strip()
    if not text:
        return 1.0
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value <= 1000:
        print("KV_TEST_TIME_FACTOR=%r is no factor, 1 is used" % text, file=sys.stderr, flush=True)
        return 1.0
    return value


TIME_FACTOR = time_factor()
# The bound of one wait for one event, well past the slowest run seen (the Asan build on a
# machine with twice as many busy processes as CPUs): a wait that ends early costs nothing,
# one that gives up early fails a good run.
WAIT_SECONDS = 120 * TIME_FACTOR


def bound(seconds):
    """A driver's own bound (one start, one point, a whole run), scaled by the factor."""
    return seconds * TIME_FACTOR


# ----------------------------------------------------------------------------------------
# Small helpers


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


def write_atomic(path, data):
    """Replaces path whole, so that a reader never sees half of it."""
    temporary = path + ".tmp%d" % os.getpid()
    write(temporary, data)
    os.replace(temporary, path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sha512(path):
    digest = hashlib.sha512()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def sign(pem, path, signature):
    """Signs path into signature with the private key pem, as the release tools do: RSA-PSS
    over SHA-1, salt of 8 bytes."""
    run(["openssl", "dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
         "rsa_pss_saltlen:8", "-sigopt", "rsa_mgf1_md:sha1", "-sign", pem, "-out", signature, path])


def publish(tool, pem, work, version_dir, name, text):
    """Writes the product file name (text) into work, packs it plain into version_dir as
    name._lzma2_ with the engine's tool and signs it there as name.sig."""
    path = os.path.join(work, name)
    write(path, text)
    run([tool, "pack", "--plain", path, os.path.join(version_dir, name + "._lzma2_")])
    sign(pem, path, os.path.join(version_dir, name + ".sig"))


def run(args, **kwargs):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    if done.returncode != 0:
        raise CheckFailed("%s failed (%d):\n%s" % (" ".join(args), done.returncode,
                                                   done.stdout.decode(errors="replace")))
    return done.stdout


def build_settings(build):
    """The built-in addresses the build was made with."""
    text = open(os.path.join(build, "generated", "kv_addresses.h")).read()
    return dict(re.findall(r'^#define (KV_\w+) "?([^"\n]*)"?$', text, re.M))


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:  # a zombie has ended
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def pid_belongs_to(pid, root):
    """The process still runs a program of ours (guards against a reused pid)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read()
        exe = os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return False
    return root.encode() in cmdline or exe.startswith(root + "/")


def pids_of(root):
    """Every live process that runs a program from below root or names root on its command
    line (the updaters, the starter script, kv_open and its watchers, install commands,
    the client)."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != os.getpid():
            pid = int(name)
            if pid_belongs_to(pid, root) and pid_alive(pid):
                found.append(pid)
    return found


# ----------------------------------------------------------------------------------------
# A banner image: a gradient with the new version in a small block font.

FONT = {  # 5 x 7, one string per row
    "K": ["X...X", "X..X.", "X.X..", "XX...", "X.X..", "X..X.", "X...X"],
    "O": [".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
    "R": ["XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"],
    "V": ["X...X", "X...X", "X...X", "X...X", "X...X", ".X.X.", "..X.."],
    "A": [".XXX.", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"],
    "N": ["X...X", "XX..X", "X.X.X", "X..XX", "X...X", "X...X", "X...X"],
    "E": ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"],
    "3": ["XXXX.", "....X", "....X", ".XXX.", "....X", "....X", "XXXX."],
    "0": [".XXX.", "X...X", "X..XX", "X.X.X", "XX..X", "X...X", ".XXX."],
    "4": ["...X.", "..XX.", ".X.X.", "X..X.", "XXXXX", "...X.", "...X."],
    "1": ["..X..", ".XX..", "..X..", "..X..", "..X..", "..X..", ".XXX."],
    ".": [".....", ".....", ".....", ".....", ".....", ".XX..", ".XX.."],
    " ": [".....", ".....", ".....", ".....", ".....", ".....", "....."],
}


def banner_png(text, width=468, height=60, scale=4):
    glyph_w, glyph_h = 6 * scale, 7 * scale
    text_w = len(text) * glyph_w
    left, top = (width - text_w) // 2, (height - glyph_h) // 2
    rows = []
    for y in range(height):
        row = bytearray([0])  # filter type 0
        for x in range(width):
            r, g, b = 20 + 60 * x // width, 60 + 80 * y // height, 140 + 100 * x // width
            gx, gy = (x - left), (y - top)
            if 0 <= gx < text_w and 0 <= gy < glyph_h:
                char = text[gx // glyph_w]
                cx, cy = (gx % glyph_w) // scale, gy // scale
                if cx < 5 and FONT[char][cy][cx] == "X":
                    r, g, b = 255, 255, 255
            row += bytes((r, g, b))
        rows.append(bytes(row))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


# ----------------------------------------------------------------------------------------
# The installed client and the release


CLIENT_C = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The demo client: writes its version to $KVDEMO_OUT (else $TMPDIR)/kv3client_version. */
static const char *const kNotes[] = {NOTES};

int main(void) {
  const char *dir = getenv("KVDEMO_OUT");
  if (!dir || !*dir) dir = getenv("TMPDIR");
  char path[4096];
  snprintf(path, sizeof(path), "%s/kv3client_version", dir && *dir ? dir : "/tmp");
  FILE *out = fopen(path, "w");
  if (!out) return 1;
  unsigned sum = 0;
  for (size_t i = 0; i < sizeof(kNotes) / sizeof(kNotes[0]); ++i) sum += (unsigned)strlen(kNotes[i]);
  fprintf(out, "kv3client_mac %s\n", VERSION);
  fclose(out);
  return sum == 0;
}
"""

LIBRARY_C = r"""
/* A library of the demo client. */
int kvdemo_version(void) { return NUMBER; }
int kvdemo_sum(const int *values, int count) {
  int sum = 0;
  for (int i = 0; i < count; ++i) sum += values[i] * (i + NUMBER % 7);
  return sum;
}
const char *kvdemo_name(void) { return "Korvane demo library " VERSION; }
"""

COMMAND_SH = """#!/bin/sh
# Install command NAME of release 3.0.41: notes its pid and appends its arguments in
# $KVDEMO_OUT (else $TMPDIR), then holds while NAME.hold exists there (at most a minute).
out="${KVDEMO_OUT:-$TMPDIR}"
echo $$ > "$out/NAME.pid"
echo "$@" >> "$out/NAME.args"
i=0
while [ -e "$out/NAME.hold" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
exit 0
"""


def command_script(name):
    return COMMAND_SH.replace("NAME", name)


def plist(version):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "\t<key>CFBundleName</key>\n\t<string>Korvane 3 Client</string>\n"
            "\t<key>CFBundleExecutable</key>\n\t<string>kv3client_mac</string>\n"
            "\t<key>CFBundleShortVersionString</key>\n\t<string>%s</string>\n"
            "</dict>\n</plist>\n" % version)


def compile_c(source, out, version, number, shared=False, notes=1):
    src = out + ".c"
    text = source.replace("NOTES", ", ".join('"note %d of %s"' % (i, version) for i in range(notes)))
    write(src, text)
    args = ["cc", "-O2", "-o", out, "-DVERSION=\"%s\"" % version, "-DNUMBER=%d" % number, src]
    if shared:
        args[1:1] = ["-shared", "-fPIC"]
    run(args)
    os.remove(src)


def prose(size, seed):
    """size bytes of text made of a few thousand pseudo-words: compresses like prose."""
    r = random.Random(seed)
    words = ["".join(r.choices("abcdefghijklmnopqrstuvwxyz", k=r.randint(2, 9))) for _ in range(3000)]
    lines, total = [], 0
    while total < size:
        line = " ".join(r.choices(words, k=12)) + "\n"
        lines.append(line)
        total += len(line)
    return "".join(lines)[:size].encode()


def nibbles(size, seed):
    """size bytes from a 16-letter alphabet: LZMA2 decodes it a literal at a time."""
    return bytes(random.Random(seed).choices(b"abcdefghijklmnop", k=size))


def edited(data, seed, every=65536):
    """data with a byte changed in every block and a tail added: a new version of a file."""
    r = random.Random(seed)
    out = bytearray(data)
    for offset in range(r.randrange(every), len(out), every):
        out[offset] = r.randrange(256)
    return bytes(out) + b"\nrevision %d\n" % seed


class Release:
    """The installed client 3.0.40, the expected client 3.0.41 and the download area."""

    # Sizes of the data files: (default, bulk). Bulk sizes make each decoding step of the
    # update last tens of milliseconds or more.
    SIZES = {
        "license": (2000, 24 << 20),    # gzip-packed text
        "assets": (6000, 16 << 20),     # ensemble-patched data
        "media": (3000, 4 << 20),       # LZMA2-packed data
        "data": (4000, 24 << 20),       # a whole file, copied in place
        "updater_dat": (1500, 2 << 20),  # LZMA2-packed file of the updater's bundle
    }

    def __init__(self, folder, build, tool=None, bulk=False, updater=None):
        self.folder = os.path.abspath(folder)
        self.build = os.path.abspath(build)
        self.tool = tool or os.path.join(self.build, "deps", "kvpatch", "kvpatch_tool")
        self.bulk = bulk
        # The program installed as the client's updater (the release's is it plus a trailer).
        self.updater = os.path.abspath(updater) if updater else os.path.join(self.build, "src", "update")
        self.installed = os.path.join(self.folder, "installed")
        self.expected = os.path.join(self.folder, "expected")
        self.area = os.path.join(self.folder, "area")
        self.version_dir = os.path.join(self.area, "updater-images", "client", str(NEW_NUMBER))
        self.work = os.path.join(self.folder, "work")
        # Paths below the version folder that the update fetches, each once, over both steps.
        self.fetched = []
        # Keys of the download area by role, for drivers that aim at one file.
        self.keys = {}
        self.banner = os.path.join(self.area, "banner", "korvane_banner.png")

    def size(self, name):
        return self.SIZES[name][1 if self.bulk else 0]

    def both(self, rel, old, new, mode=0o644):
        if old is not None:
            write(os.path.join(self.installed, rel), old, mode)
        if new is not None:
            write(os.path.join(self.expected, rel), new, mode)

    @classmethod
    def make_cached(cls, cache, build, bulk=False, updater=None):
        """A release kept in cache/<key>, made when missing; the key covers everything the
        release is made of (this file, the tool, the updater, the key). updater: the program
        installed as the client's updater (the build's update when None)."""
        build = os.path.abspath(build)
        probe = cls(cache, build, bulk=bulk, updater=updater)
        digest = hashlib.sha256()
        for path in (os.path.abspath(__file__), probe.tool, probe.updater,
                     os.path.join(build, "keys", "test_private.pem")):
            digest.update(read(path))
        digest.update(b"bulk" if bulk else b"small")
        folder = os.path.join(cache, digest.hexdigest()[:16])
        release = cls(folder, build, bulk=bulk, updater=updater)
        if os.path.exists(os.path.join(folder, "made")):
            release.load_keys()
            return release
        if os.path.isdir(cache):
            for old in os.listdir(cache):  # releases of earlier inputs
                shutil.rmtree(os.path.join(cache, old), ignore_errors=True)
        building = cls(folder + ".part%d" % os.getpid(), build, bulk=bulk, updater=updater)
        building.make()
        shutil.rmtree(building.work, ignore_errors=True)
        write(os.path.join(building.folder, "keys.json"),
              json.dumps({"fetched": building.fetched, "keys": building.keys}))
        write(os.path.join(building.folder, "made"), "")
        # The area's paths name the folder only below it, so the release moves as a whole.
        os.rename(building.folder, folder)
        release.load_keys()
        return release

    def load_keys(self):
        saved = json.loads(read(os.path.join(self.folder, "keys.json")).decode())
        self.fetched, self.keys = saved["fetched"], saved["keys"]

    def make(self):
        if os.path.exists(self.folder):
            shutil.rmtree(self.folder)
        os.makedirs(self.work)
        key = os.path.join(self.build, "keys", "test_private.pem")
        update = self.updater

        # The client program, two builds.
        old_client = os.path.join(self.work, "kv3client_mac_old")
        new_client = os.path.join(self.work, "kv3client_mac_new")
        compile_c(CLIENT_C, old_client, OLD_VERSION, OLD_NUMBER, notes=3)
        compile_c(CLIENT_C, new_client, NEW_VERSION, NEW_NUMBER, notes=5)
        self.both(CLIENT_REL, read(old_client), read(new_client), 0o755)
        self.both("Info.plist", plist(OLD_VERSION), plist(NEW_VERSION))

        # A library, packed with its executable encoded.
        old_lib = os.path.join(self.work, "libkvdemo_old.dylib")
        new_lib = os.path.join(self.work, "libkvdemo_new.dylib")
        compile_c(LIBRARY_C, old_lib, OLD_VERSION, OLD_NUMBER, shared=True)
        compile_c(LIBRARY_C, new_lib, NEW_VERSION, NEW_NUMBER, shared=True)
        self.both("Frameworks/libkvdemo.dylib", read(old_lib), read(new_lib), 0o755)

        # Texts: one whole, one gzip-packed, one new in a new folder; one kept as it is.
        self.both("Resources/readme.txt", "Korvane 3 Client %s\n" % OLD_VERSION,
                  "Korvane 3 Client %s\nWhat is new: everything.\n" % NEW_VERSION)
        license_body = prose(self.size("license"), 1)
        self.both("Resources/license.txt", b"Licence of Korvane %s\n" % OLD_VERSION.encode() + license_body[:-500],
                  b"Licence of Korvane %s\n" % NEW_VERSION.encode() + license_body)
        self.both("Resources/new/notes.txt", None, "Release notes %s\n" % NEW_VERSION)
        self.both("Resources/keep.txt", "kept (delete value 10)\n", "kept (delete value 10)\n")
        # Data: patched, LZMA2-packed and whole.
        assets_old = prose(self.size("assets"), 2)
        self.both("Resources/assets.pak", assets_old, edited(assets_old, 3))
        self.both("Resources/media.bin", nibbles(self.size("media") // 2, 4), nibbles(self.size("media"), 5))
        self.both("Resources/data.bin", nibbles(self.size("data"), 6), edited(nibbles(self.size("data"), 6), 7))
        # Deletions 1 (plain) and 2 (recursive).
        self.both("Resources/old.txt", "obsolete\n", None)
        self.both("Resources/olddir/a.txt", "obsolete\n", None)
        self.both("Resources/olddir/sub/b.txt", "obsolete\n", None)

        # The tools beside the updater.
        for tool in ("package_inst", "error_report"):
            body = "#!/bin/sh\necho %s\n" % tool
            self.both("SharedSupport/%s.app/Contents/MacOS/%s" % (tool, tool), body, body, 0o755)

        # The updater: the build's own, and the release's, which is the same plus a trailer;
        # beside it a data file that is new and notes that change.
        old_update = read(update)
        new_update = old_update + b"\0Korvane updater " + NEW_VERSION.encode() + b"\0"
        self.both(UPDATER_REL, old_update, new_update, 0o755)
        self.both("SharedSupport/update.app/Contents/Resources/updater.dat", None,
                  nibbles(self.size("updater_dat"), 8))
        self.both("SharedSupport/update.app/Contents/Resources/notes.txt",
                  "Updater %s\n" % OLD_VERSION, "Updater %s\n" % NEW_VERSION + "Fixes.\n" * 20)
        qm = os.path.join(self.build, "src", "translations", "update_de.qm")
        if os.path.exists(qm):
            self.both("SharedSupport/translations/update_de.qm", read(qm), read(qm))

        # Install commands: shipped as files of the release, run from the session folder.
        # The pre-install command is made executable to run before the replacement copies
        # it; the post-install command is copied with the download's mode.
        self.both("preinstall.sh", None, command_script("preinstall"), 0o755)
        self.both("postinstall.sh", None, command_script("postinstall"), 0o644)

        self.make_area(key, old_client, new_client, new_lib, old_update, new_update, assets_old)

    # -- the download area

    def put(self, section, key, data):
        path = os.path.join(self.version_dir, section, key)
        write(path, data)
        return path

    def line(self, path):
        return "%s::%d" % (sha512(path), os.path.getsize(path))

    def final(self, rel):
        path = os.path.join(self.expected, rel)
        return "%s::%d" % (sha512(path), os.path.getsize(path))

    def make_area(self, key, old_client, new_client, new_lib, old_update, new_update, assets_old):
        tool = self.tool
        lines = {"client": {"mac": [], "common_client": []}, "updater": {"mac": [], "common_client": []}}

        def rel_of(section, dest):
            return ("SharedSupport/" if section == "common_client" else "") + dest

        def add(steps, section, text, fetched_key=None, role=None):
            for step in steps:
                lines[step][section].append(text)
            if fetched_key:
                self.fetched.append(section + "/" + fetched_key)
            if role:
                self.keys[role] = section + "/" + text.split("=", 1)[0]

        def whole(steps, section, key_, role=None):
            path = self.put(section, key_, read(os.path.join(self.expected, rel_of(section, key_))))
            add(steps, section, "%s=%s" % (key_, self.line(path)), key_, role)

        def packed(steps, section, dest, role=None, fetched=True):
            key_ = dest + "._lzma2_"
            path = os.path.join(self.version_dir, section, key_)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            run([tool, "pack", os.path.join(self.expected, rel_of(section, dest)), path])
            add(steps, section, "%s=%s::%s::%s" % (key_, self.line(path), self.final(rel_of(section, dest)), dest),
                key_ if fetched else None, role)

        def gzipped(steps, section, dest, role=None, fetched=True):
            key_ = dest + ".gz"
            data = read(os.path.join(self.expected, rel_of(section, dest)))
            path = self.put(section, key_, gzip.compress(data, compresslevel=6, mtime=0))
            add(steps, section, "%s=%s::%s::%s" % (key_, self.line(path), self.final(rel_of(section, dest)), dest),
                key_ if fetched else None, role)

        def patched(steps, section, dest, old_path, role=None):
            key_ = dest + "_patch_"
            path = os.path.join(self.version_dir, section, key_)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            new_path = os.path.join(self.expected, rel_of(section, dest))
            run([tool, "make-patch", old_path, new_path, path])
            check = os.path.join(self.work, "applied")
            run([tool, "apply", old_path, path, check])
            if read(check) != read(new_path):
                raise CheckFailed("the tool's patch does not give the new " + dest)
            add(steps, section, "%s=%s::%s::%s" % (key_, self.line(path), self.line(old_path), dest), key_, role)

        both_steps = ("client", "updater")
        client = ("client",)

        # Client program: the whole file packed, and an ensemble patch from 3.0.40 (taken).
        packed(client, "mac", CLIENT_REL, fetched=False)
        patched(client, "mac", CLIENT_REL, old_client, role="client_patch")
        packed(client, "mac", "Frameworks/libkvdemo.dylib", role="library_lzma2")
        # Data: an ensemble patch (and the whole file, gzip-packed, for an installed file
        # the patch does not fit), an LZMA2-packed file, a whole file.
        assets_path = os.path.join(self.work, "assets_old")
        write(assets_path, assets_old)
        gzipped(client, "mac", "Resources/assets.pak", fetched=False)
        patched(client, "mac", "Resources/assets.pak", assets_path, role="assets_patch")
        packed(client, "mac", "Resources/media.bin", role="media_lzma2")
        whole(client, "mac", "Resources/data.bin", role="data_whole")
        # Texts and the rest.
        for rel in ("Info.plist", "Resources/readme.txt", "Resources/new/notes.txt"):
            whole(client, "mac", rel)
        gzipped(client, "mac", "Resources/license.txt", role="license_gz")
        for name in ("preinstall", "postinstall"):
            whole(client, "mac", name + ".sh", role=name)
        # Files that are up to date: listed, never fetched.
        add(client, "mac", "Resources/keep.txt=%s" % self.final("Resources/keep.txt"))
        for tool_name in ("package_inst", "error_report"):
            rel = "%s.app/Contents/MacOS/%s" % (tool_name, tool_name)
            self.put("common_client", rel, read(os.path.join(self.expected, "SharedSupport", rel)))
            add(client, "common_client", "%s=%s" % (rel, self.final("SharedSupport/" + rel)))

        # The updater's files: staged by step one, installed by step two, fetched once. The
        # program comes as an ensemble patch (or whole, gzip-packed), its data LZMA2-packed,
        # its notes gzip-packed.
        updater_old = os.path.join(self.work, "update_old")
        write(updater_old, old_update, 0o755)
        gzipped(both_steps, "common_client", "update.app/Contents/MacOS/update", fetched=False)
        patched(both_steps, "common_client", "update.app/Contents/MacOS/update", updater_old,
                role="updater_patch")
        packed(both_steps, "common_client", "update.app/Contents/Resources/updater.dat", role="updater_lzma2")
        gzipped(both_steps, "common_client", "update.app/Contents/Resources/notes.txt", role="updater_gz")
        # Step one's install command: a file of the updater's release alone.
        path = self.put("mac", "stage_check.sh", command_script("stage_check"))
        add(("updater",), "mac", "stage_check.sh=%s" % self.line(path), "stage_check.sh", "stage_check")

        def ini(step):
            text = []
            for section in ("mac", "common_client"):
                if lines[step][section]:
                    text += ["[%s]" % section] + lines[step][section] + [""]
            return text

        client_ini = ini("client")
        client_ini += ["[delete]", "Resources/old.txt=1", "Resources/olddir=2", "Resources/keep.txt=10", ""]
        client_ini += ["[preinstall]", "preinstall.sh=\"mac::win32\", \"a::b=1\"", ""]
        client_ini += ["[postinstall]", "postinstall.sh=\"linux64::mac\", \"done\"", ""]
        updater_ini = ini("updater") + ["[preinstall]", "stage_check.sh=\"mac\", \"step=1\"", ""]

        for name, text in ((CLIENT_INI, client_ini), (UPDATER_INI, updater_ini)):
            publish(tool, key, self.work, self.version_dir, name, "\n".join(text))
            self.fetched += [name + "._lzma2_", name + ".sig"]

        write(self.banner, banner_png("KORVANE " + NEW_VERSION))


# ----------------------------------------------------------------------------------------
# Trees


def tree(top, skip=None, keep_below=None):
    """{relative path: (kind, mode, sha512 of a file or target of a link)} of every entry
    below top; skip(rel) leaves an entry and everything below it out, unless
    keep_below(rel) says that what lies below it still counts."""
    found = {}
    if not os.path.lexists(top):
        return found
    for folder, dirs, names in os.walk(top):
        for name in sorted(dirs + names):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, top)
            if skip and skip(rel):
                if name in dirs and not (keep_below and keep_below(rel)):
                    dirs.remove(name)
                continue
            info = os.lstat(path)
            kind = stat.S_IFMT(info.st_mode)
            if stat.S_ISREG(info.st_mode):
                detail = sha512(path)
            elif stat.S_ISLNK(info.st_mode):
                detail = os.readlink(path)
            else:
                detail = None
            found[rel] = (kind, stat.S_IMODE(info.st_mode), detail)
    return found


def differences(have, want, limit=8):
    """Texts naming what differs between two trees of tree()."""
    wrong = sorted(rel for rel in set(have) | set(want) if have.get(rel) != want.get(rel))
    texts = []
    for rel in wrong[:limit]:
        if rel not in have:
            texts.append("%s: missing" % rel)
        elif rel not in want:
            texts.append("%s: extra" % rel)
        elif have[rel][0] != want[rel][0]:
            texts.append("%s: kind %o, want %o" % (rel, have[rel][0], want[rel][0]))
        elif have[rel][2] != want[rel][2]:
            texts.append("%s: %s differ" % (rel, "targets" if stat.S_ISLNK(have[rel][0]) else "bytes"))
        else:
            texts.append("%s: mode %o, want %o" % (rel, have[rel][1], want[rel][1]))
    if len(wrong) > limit:
        texts.append("... %d more" % (len(wrong) - limit))
    return texts


def is_tool_link(rel, top=None):
    """The links to the client's Qt libraries that step two makes in the tools' bundles, and
    the folders it makes for them (what else lies in those folders still counts)."""
    parts = rel.split("/")
    if not (len(parts) in (4, 5) and parts[0] == "SharedSupport" and parts[1].endswith(".app") and
            parts[2:4] == ["Contents", "Frameworks"]):
        return False
    if len(parts) == 4:
        return True
    return top is None or os.path.islink(os.path.join(top, rel))


# ----------------------------------------------------------------------------------------
# Servers


class BannerResponder(threading.Thread):
    """Answers the banner request on the build's banner address, UDP port 2009."""

    def __init__(self, host, reply):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, BANNER_PORT))
        self.sock.settimeout(0.2)
        self.reply = reply
        self.requests = {}  # source port -> count
        self.stopping = False

    def run(self):
        while not self.stopping:
            try:
                data, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            self.requests[peer[1]] = self.requests.get(peer[1], 0) + 1
            if data == b"\x01\x01":
                self.sock.sendto(self.reply, peer)

    def stop(self):
        self.stopping = True
        self.join(2)
        self.sock.close()


def start_server(args, log_path):
    """Starts a test server and waits for its READY line. Its standard input is a pipe of
    ours, which a server given --exit-with-stdin takes as the sign to end with us. Returns
    (process, port), the port when the server names it."""
    out = open(log_path, "wb")
    process = subprocess.Popen([sys.executable] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=out)
    out.close()
    ready, _, _ = select.select([process.stdout], [], [], WAIT_SECONDS)
    line = process.stdout.readline().decode() if ready else ""
    if not line.startswith("READY"):
        process.kill()
        process.wait()
        raise CheckFailed("%s did not start: %r" % (args[0], line))
    words = line.split()
    return process, int(words[1]) if len(words) > 1 else None


# ----------------------------------------------------------------------------------------
# The sandbox


class Sandbox:
    def __init__(self, build, top=None, prefix="kv_e2e_"):
        self.build = os.path.abspath(build)
        self.settings = build_settings(self.build)
        self.top = os.path.abspath(top) if top else tempfile.mkdtemp(prefix=prefix)
        os.makedirs(self.top, exist_ok=True)
        os.chmod(self.top, 0o755)
        self.root = os.path.join(self.top, "root")
        self.files = os.path.join(self.top, "driver")
        self.bundle = os.path.join(self.root, "Applications", CLIENT_APP)
        self.client = os.path.join(self.bundle, "Contents")
        self.tmp = os.path.join(self.root, "tmp")
        self.config = os.path.join(self.root, "config")
        self.home = os.path.join(self.root, "home")
        self.record = os.path.join(self.files, "launched")
        self.request_log = os.path.join(self.files, "requests.jsonl")
        self.rules = os.path.join(self.files, "rules.json")
        self.processes = []  # (name, Popen) we started
        self.banner = None
        self.download_port = None

    # -- setting up

    def install_client(self, release, log=True):
        """The installed client (a copy of the release's), TMPDIR with the log marker, the
        configuration folder and HOME."""
        os.umask(0o022)
        os.makedirs(self.files, exist_ok=True)
        os.makedirs(os.path.join(self.root, "Applications"), exist_ok=True)
        shutil.copytree(release.installed, self.client, symlinks=True)
        os.makedirs(self.tmp, mode=0o700)
        os.chmod(self.tmp, 0o700)
        os.makedirs(self.config)
        os.makedirs(self.home)
        runtime = os.path.join(self.files, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        if log:
            open(os.path.join(self.tmp, "kv3_update_log"), "w").close()
        write_atomic(self.rules, "[]")

    def start_download_area(self, area, port=0, extra=()):
        """The download area on 127.0.0.1 (port 0: a free one), with the sandbox's rules file
        and request log, and the server options in extra. Returns the port."""
        process, port = start_server(
            [os.path.join(SERVERS, "download_server.py"), "--root", area, "--port", str(port),
             "--rules", self.rules, "--log", self.request_log, "--exit-with-stdin"] + list(extra),
            os.path.join(self.files, "download_server.err"))
        self.processes.append(("download area", process))
        self.download_port = port
        return port

    def start_version_server(self, port, channels):
        process, port = start_server(
            [os.path.join(SERVERS, "version_server.py"), "--port", str(port), "--channels", channels,
             "--exit-with-stdin"],
            os.path.join(self.files, "version_server.err"))
        self.processes.append(("version server", process))
        return port

    def start_banner_responder(self, host, reply):
        self.banner = BannerResponder(host, reply)
        self.banner.start()

    def use_alpha_channel(self, port, revno=NEW_NUMBER):
        """The configuration folder's update.ini: the alpha channel on a download area of our
        own, with its version number, so that no version query is made."""
        write(os.path.join(self.config, "update.ini"),
              "[Channel]\nalpha=http://127.0.0.1:%d/updater-images/client/\nalphaRevno=%d\n" % (port, revno))

    def seed_banner_cache(self, release, click="http://127.0.0.1/"):
        """The banner cache in TMPDIR, so that the updater shows it and sends no datagram.
        Made anew when missing (step two removes it when its window closes)."""
        image = os.path.join(self.tmp, "korvane_banner.jpg")
        text = os.path.join(self.tmp, "korvane_banner.txt")
        if not os.path.exists(image) or not os.path.exists(text):
            write(image, read(release.banner), 0o600)
            write(text, urllib.parse.quote(click, safe="").encode(), 0o600)

    def set_rules(self, rules):
        write_atomic(self.rules, json.dumps(rules))

    def environment(self, headless=True):
        env = dict(os.environ)
        for name in ("LANG", "LANGUAGE", "KV_OPEN_RECORD", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                     "XDG_DATA_HOME"):
            env.pop(name, None)
        env.update({
            "TMPDIR": self.tmp,
            "KV3_CONFIG_DIR": self.config,
            "KV_OPEN_RECORD": self.record,
            "KV_OPEN_HOLD": self.launch_hold(),
            "KVDEMO_OUT": self.files,
            "XDG_RUNTIME_DIR": os.path.join(self.files, "runtime"),
            "LC_ALL": "C",
            "HOME": self.home,
        })
        if headless:
            env["QT_QPA_PLATFORM"] = "offscreen"
        else:
            env.pop("QT_QPA_PLATFORM", None)
        # In a sanitizer build the updater reports its leaks at exit; Qt's platform plugins
        # keep a few objects on purpose.
        suppressions = os.path.join(self.files, "lsan.supp")
        if not os.path.exists(suppressions):
            write(suppressions, "leak:libqoffscreen.so\nleak:libqxcb.so\nleak:libQt5XcbQpa.so\n"
                                "leak:libfontconfig.so\n")
        env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % suppressions
        return env

    # -- running

    def updater(self):
        return os.path.join(self.client, UPDATER_REL)

    def start_updater(self, args=(), name="updater", headless=True, program=None):
        """The installed updater (or program, another client's), started as the client starts
        it (without arguments unless given). Its output goes to driver/<name>.out."""
        with open(os.path.join(self.files, name + ".out"), "ab") as out:
            process = subprocess.Popen([program or self.updater()] + list(args), env=self.environment(headless),
                                       cwd=self.home, stdout=out, stderr=subprocess.STDOUT)
        self.processes.append((name, process))
        return process

    def recorded(self):
        """kv_open's record: [(event, pid, rest)]."""
        if not os.path.exists(self.record):
            return []
        lines = []
        for line in read(self.record).decode(errors="replace").splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1].isdigit():
                # The updater names bundles with "../" steps in them.
                rest = os.path.normpath(parts[2]) if parts[0] == "started" else parts[2]
                lines.append((parts[0], int(parts[1]), rest))
        return lines

    def started(self, suffix, every=False):
        """The pid of the first program kv_open started whose path ends in suffix (all of
        them with every=True)."""
        pids = [pid for event, pid, rest in self.recorded() if event == "started" and rest.endswith(suffix)]
        return pids if every else (pids[0] if pids else None)

    def exited(self, pid):
        for event, other, rest in self.recorded():
            if event == "exited" and other == pid:
                return rest
        return None

    def client_starts(self):
        return self.started(os.path.join(self.client, CLIENT_REL), every=True)

    @staticmethod
    def wait_for(what, done, deadline, step=0.05):
        while time.monotonic() < deadline:
            value = done()
            if value:
                return value
            time.sleep(step)
        raise CheckFailed("timed out waiting for " + what)

    def pids(self):
        """Every process that runs from the sandbox."""
        return pids_of(self.root)

    def end_pids(self, pids, grace=5.0):
        for pid in pids:
            if pid_alive(pid) and pid_belongs_to(pid, self.root):
                os.kill(pid, signal.SIGTERM)
        end = time.monotonic() + grace
        for pid in pids:
            while pid_alive(pid) and pid_belongs_to(pid, self.root) and time.monotonic() < end:
                time.sleep(0.05)
            if pid_alive(pid) and pid_belongs_to(pid, self.root):
                os.kill(pid, signal.SIGKILL)

    def release_holds(self):
        if os.path.isdir(self.files):
            for name in os.listdir(self.files):
                if name.endswith(".hold"):
                    os.remove(os.path.join(self.files, name))

    def end_everything(self):
        """Ends every process of the sandbox and every server, each by its pid."""
        if self.banner:
            self.banner.stop()
            self.banner = None
        self.release_holds()
        pids = set(self.pids())
        pids.update(pid for event, pid, _ in self.recorded() if event == "started")
        for _, process in self.processes:
            if process.poll() is None:
                pids.add(process.pid)
        self.end_pids(sorted(pids))
        for _, process in self.processes:
            if process.stdin:
                try:
                    process.stdin.close()
                except OSError:
                    pass
            if process.poll() is None:
                process.terminate()
        end = time.monotonic() + 5
        for _, process in self.processes:
            try:
                process.wait(max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            if process.stdout:
                process.stdout.close()
        self.processes = []

    # -- what the updater left

    def logs(self):
        folder = os.path.join(self.tmp, TMP_LOG_FOLDER)
        return [os.path.join(folder, n) for n in sorted(os.listdir(folder))] if os.path.isdir(folder) else []

    def sessions(self):
        return sorted(n for n in os.listdir(self.tmp) if SESSION_NAME.match(n)) if os.path.isdir(self.tmp) else []

    def snapshot_skip(self, rel):
        """The places a snapshot leaves out: the client folder, the configuration folder,
        the session folders, the log and the temporary files the updater keeps or makes."""
        parts = rel.split("/")
        client = os.path.relpath(self.client, self.root).split("/")
        if parts[:len(client)] == client and len(parts) > len(client):
            return True
        if parts[0] == "config" and len(parts) > 1:
            return True
        if parts[0] == os.path.relpath(self.tmp, self.root) and len(parts) > 1:
            name = parts[1]
            return (SESSION_NAME.match(name) is not None or name == TMP_LOG_FOLDER or name in TMP_KEPT
                    or name in TMP_WHILE_THEY_EXIST)
        return False

    def snapshot(self):
        return tree(self.root, self.snapshot_skip)

    def client_differences(self, release):
        """What differs between the installed client and the release (the tool links step
        two makes are left out)."""
        def skip(rel):
            return is_tool_link(rel, self.client)

        return differences(tree(self.client, skip, skip), tree(release.expected))

    def tool_links(self):
        count = 0
        support = os.path.join(self.client, "SharedSupport")
        for tool in ("update", "package_inst", "error_report"):
            frameworks = os.path.join(support, tool + ".app", "Contents", "Frameworks")
            if not os.path.isdir(frameworks):
                continue
            for name in os.listdir(frameworks):
                path = os.path.join(frameworks, name)
                if os.path.islink(path) and os.readlink(path) == "../../../../Frameworks/" + name:
                    count += 1
        return count

    def requests(self):
        """The download area's request log: [{"path": ..., "attempt": ...}, ...]."""
        if not os.path.exists(self.request_log):
            return []
        return [json.loads(line) for line in read(self.request_log).decode().splitlines() if line.strip()]

    def fetch_counts(self):
        counts = {}
        for entry in self.requests():
            counts[entry["path"]] = counts.get(entry["path"], 0) + 1
        return counts

    def remove(self):
        shutil.rmtree(self.top, ignore_errors=True)

    # -- points

    def set_up_point(self, release, point):
        """The sandbox of one point: the installed client, a download area of its own on a
        free port named as the alpha channel, a seeded banner cache, and the point armed.
        Returns the snapshot taken before the update."""
        self.install_client(release)
        port = self.start_download_area(release.area)
        self.use_alpha_channel(port)
        self.seed_banner_cache(release)
        before = self.snapshot()
        self.arm(point)
        return before

    def step_target(self, point, first, deadline):
        """The pid of the updater that runs the point's step, and the part of its program path
        that its log names: first itself in step one, the staged updater in step two."""
        if point.step == STEP_ONE:
            return first.pid, self.updater()
        return self.wait_for("step two to start", lambda: self.started(STAGED), deadline, 0.005), "korvane_temp_"

    def go_file(self):
        return os.path.join(self.files, "stall.go")

    def launch_hold(self):
        """While this file exists, kv_open holds the program it is to start (KV_OPEN_HOLD)."""
        return os.path.join(self.files, "launch.hold")

    def arm(self, point):
        """Sets up a stall or a hold point before the update starts."""
        if point.kind == "stall":
            self.set_rules([{"path": VERSION_DIR + point.target, "attempt": 1, "stall_after": point.after,
                             "until": self.go_file()}])
        elif point.kind == "hold":
            open(os.path.join(self.files, point.target + ".hold"), "w").close()
        elif point.kind == "launch":
            open(self.launch_hold(), "w").close()

    def release_everything(self):
        """Lets every held request and command go."""
        self.set_rules([])
        open(self.go_file(), "w").close()
        self.release_holds()

    def log_of(self, program_part, known):
        """The first log file not in known whose command-line line names a program path with
        program_part in it; the files it read that name another program join known."""
        for path in self.logs():
            if path in known:
                continue
            try:
                text = read(path).decode(errors="replace")
            except OSError:
                continue
            for line in text.splitlines():
                if "parseCommandLineOptions" in line:
                    if program_part in line:
                        return path
                    known.add(path)
                    break
        return None

    def running_commands(self):
        """The install commands of the release that run now."""
        names = []
        for name in INSTALL_COMMANDS:
            path = os.path.join(self.files, name + ".pid")
            try:
                pid = int(read(path).strip())
            except (OSError, ValueError):
                continue
            if pid_alive(pid) and pid_belongs_to(pid, self.root):
                names.append(name)
        return names

    def quiet(self, prefix="start"):
        """True when nothing runs from the sandbox any more, the updaters the driver started
        (named prefix...) included."""
        return not self.pids() and all(p.poll() is not None for name, p in self.processes
                                       if name.startswith(prefix))

    def settle(self, deadline, prefix="start"):
        """Waits until nothing runs from the sandbox: a step two started by step one goes on
        to its end, held commands end once let go. A process that is between fork and exec
        can escape one look at /proc, so the sandbox must stay quiet a while."""
        quiet_since = None
        while True:
            if time.monotonic() > deadline:
                raise CheckFailed("timed out waiting for the sandbox to come to rest")
            if not self.quiet(prefix):
                quiet_since = None
            elif quiet_since is None:
                quiet_since = time.monotonic()
            elif time.monotonic() - quiet_since >= 0.5:
                return
            time.sleep(0.02)

    def end_state_failures(self, release, before):
        """What is wrong with the end of an update: the client equal to the release, no
        session folder and no arguments file, the client started once with the new version,
        the sandbox otherwise as in the snapshot before, nothing left running."""
        failures = []
        wrong = self.client_differences(release)
        if wrong:
            failures.append("client differs from the release: " + "; ".join(wrong))
        if self.sessions():
            failures.append("session folders left: " + ", ".join(self.sessions()))
        if os.path.lexists(os.path.join(self.tmp, "kv3clientupdateargs")):
            failures.append("arguments file left")
        starts = self.client_starts()
        version_file = os.path.join(self.files, "kv3client_version")
        version = read(version_file).decode().strip() if os.path.exists(version_file) else ""
        if len(starts) != 1 or version != "kv3client_mac " + NEW_VERSION:
            failures.append("client started %d times (%s)" % (len(starts), version or "no version"))
        changed = differences(self.snapshot(), before)
        if changed:
            failures.append("sandbox changed: " + "; ".join(changed))
        left = self.pids()
        if left:
            failures.append("processes left: %s" % left)
        return failures


class Point:
    """A moment of one step of the update (see the head of this file)."""

    def __init__(self, number, step, aim, kind, target, n=1, delay=(0, 0), after=0):
        self.number = number
        self.step = step
        self.aim = aim          # the phase the point is meant to hit
        self.kind = kind        # "log", "stall", "hold" or "launch"
        self.target = target    # a log pattern, a path below the version folder, a command,
                                # the end of the path of the program that kv_open holds
        self.n = n              # which matching line (log)
        self.delay = delay      # range of a seeded delay after the trigger, in ms
        self.after = after      # stall: bytes sent before the stall

    def describe(self):
        if self.kind == "log":
            return "log line %d of /%s/" % (self.n, self.target)
        if self.kind == "stall":
            return "download %s held after %d bytes" % (self.target, self.after)
        if self.kind == "launch":
            return "the launcher held before it starts ...%s" % self.target
        return "install command %s held" % self.target


class Trigger:
    """Waits for a point in the log of the updater target_pid, whose command line names a
    program with program in its path; the log is read as it grows (it is flushed per
    line)."""

    def __init__(self, box, point, target_pid, program):
        self.box = box
        self.point = point
        self.target_pid = target_pid
        self.program = program
        self.log_path = None
        self.lines = []

    def target_gone(self):
        return not pid_alive(self.target_pid) or not pid_belongs_to(self.target_pid, self.box.root)

    def wait(self, deadline):
        """True once the point fired, False when the target ended before."""
        box, point = self.box, self.point
        known = set()
        seen = 0
        offset = 0
        partial = b""
        while True:
            if time.monotonic() > deadline:
                raise CheckFailed("the trigger never fired")
            if self.target_gone():
                return False
            if self.log_path is None:
                self.log_path = box.log_of(self.program, known)
            if self.log_path is not None:
                with open(self.log_path, "rb") as f:
                    f.seek(offset)
                    chunk = f.read()
                offset += len(chunk)
                pieces = (partial + chunk).split(b"\n")
                partial = pieces.pop()
                for piece in pieces:
                    self.lines.append(piece.decode(errors="replace"))
                    if point.kind == "log":
                        match = LINE.match(self.lines[-1])
                        if match and re.search(point.target, match.group(1)):
                            seen += 1
                            if seen == point.n:
                                return True
            if point.kind == "stall" and any(e["path"] == VERSION_DIR + point.target for e in box.requests()):
                return True
            if point.kind == "hold" and os.path.exists(os.path.join(box.files, point.target + ".pid")):
                return True
            if point.kind == "launch" and any(event == "holding" and rest.endswith(point.target)
                                              for event, _, rest in box.recorded()):
                return True
            time.sleep(0.002)

    def log_lines(self):
        """The target's whole log as it stands now."""
        if self.log_path is None:
            return []
        return read(self.log_path).decode(errors="replace").splitlines()

    def line_was_logged(self):
        """For a log point: the step's log, read to its end, holds the trigger's line."""
        if self.point.kind != "log" or self.log_path is None:
            return False
        texts = log_texts(self.log_lines())
        return sum(1 for text in texts if re.search(self.point.target, text)) >= self.point.n


def parse_point_options(parser, points, default_out, timeout, ci=()):
    """Adds the options of a driver that runs points (--build, --points, --jobs, --timeout,
    --out, --keep, --list) to parser, which holds the driver's own, and parses the command
    line. --points takes "all", "ci" (the numbers in ci, when there are) or numbers with
    commas. Returns (options, the chosen points); (None, exit status) when --list printed the
    points or a number names no point."""
    parser.add_argument("--build", required=True)
    parser.add_argument("--points", default="all")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=timeout,
                        help="seconds per point, times KV_TEST_TIME_FACTOR")
    parser.add_argument("--out", help="where the release and the logs of failed points go "
                                      "(default: BUILD/%s)" % default_out)
    parser.add_argument("--keep", action="store_true", help="keep every point's sandbox")
    parser.add_argument("--list", action="store_true")
    options = parser.parse_args()
    options.build = os.path.abspath(options.build)
    options.out = os.path.abspath(options.out or os.path.join(options.build, default_out))
    if options.list:
        for point in points:
            print("%02d  step %d  %-48s %s" % (point.number, point.step, point.aim, point.describe()))
        return None, 0
    if options.points == "all":
        return options, list(points)
    numbers = list(ci) if options.points == "ci" and ci else [int(n) for n in options.points.split(",")]
    chosen = [p for p in points if p.number in numbers]
    if len(chosen) != len(numbers):
        print("unknown point in %s (see --list)" % options.points, file=sys.stderr)
        return None, 2
    return options, chosen


def run_points(jobs, work, points):
    """Runs work(point) for each point, jobs at a time, each in a process of its own, so that
    no point's work (snapshots, looks at /proc) holds up another's trigger. Prints each
    result's "report" as it comes; returns [(point, result)] in the points' order."""
    results = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = {pool.submit(work, point): point for point in points}
        for future in concurrent.futures.as_completed(futures):
            result = future.result()
            print(result["report"], flush=True)
            results.append((futures[future], result))
    results.sort(key=lambda r: r[0].number)
    return results


# ----------------------------------------------------------------------------------------
# What an updater was doing, from its log


def log_texts(lines):
    """The texts of log lines (a message with line breaks joined again)."""
    out = []
    for line in lines:
        match = LINE.match(line)
        if match:
            out.append(match.group(1))
        elif out:
            out[-1] += "\n" + line
    return out


def replacement_kind(key, texts, start):
    for text in texts[start + 1:start + 3]:
        if text.startswith("HAS PATCH"):
            return "ensemble patch"
    if key.endswith("._lzma2_"):
        return "LZMA2 unpack"
    if key.endswith(".gz"):
        return "gzip unpack"
    return "copy"


def unpacked_base(key):
    for suffix in ("._lzma2_", ".gz"):
        if key.endswith(suffix):
            return key[:-len(suffix)]
    return key


MILESTONES = [
    (r"^Korvane updater started", "start-up"),
    (r"^parseCommandLineOptions", "start-up (configuration)"),
    (r"^initalizeStart", "making or resuming the session folder"),
    (r"^modify ", "writing the session record"),
    (r"^Starting update", "session started"),
    (r"^unpackFile .*\.ini\"", "product file unpacked"),
    (r"^RSA check", "plan compilation"),
    (r"^prodIni", "plan compilation (hashing the installed files)"),
    (r"^Downloading files", "downloads"),
    (r"^(Process exit code|Starting file updates)", "after an install command"),
    (r"^Extracting updater file", "staging"),
    (r"^(chmod \+x|Create symlink|modifyTempIni|Copying qm file)", "completing the staged bundle"),
    (r"^(Deleted file|Recursively deleted|Deleted directory)", "deletions"),
    (r"^cleanup$", "clean-up"),
    (r"^Removing temporary files", "clean-up (removing the session folder)"),
    (r"^onUpdateFinished", "waiting a second before the next program"),
    (r"^(startClientUpdater|startNewUpdater_mac)", "starting step two"),
    (r"^startKv3Client", "starting the client"),
]


def phase_of(texts, running_commands):
    """A short account of what an updater was doing, from its log: the last thing it logged
    and what was under way then."""
    downloads = {}    # url -> True while bytes arrive
    replacing = {}    # key -> what
    staging = {}      # staged destination -> what
    last = "nothing logged yet"
    for index, text in enumerate(texts):
        for pattern, name in MILESTONES:
            if re.match(pattern, text):
                last = name
        match = re.match(r'^Requesting download of QUrl\("[^"]*/updater-images/client/\d+/(.*)"\)', text)
        if match:
            downloads[match.group(1)] = True
            last = "downloads"
        match = re.match(r'^Download finished: "([^"]*)"', text)
        if match:
            downloads.pop(match.group(1), None)
            last = ("hash check of " if "/" in match.group(1) else "unpacking or checking ") + match.group(1)
        match = re.match(r'^FileReplaceTaskSpecification: spec: "([^"]*)"', text)
        if match:
            replacing[match.group(1)] = replacement_kind(match.group(1), texts, index)
            last = "replacement"
        if re.match(r"^(unpackFile|unzipFile) ", text):
            for key, what in list(replacing.items()):
                if what in ("LZMA2 unpack", "gzip unpack") and unpacked_base(key) in text:
                    replacing[key] = what + " done, hash check and putting in place"
            for dest in list(staging):
                if dest in text:
                    del staging[dest]
        if text.startswith("Patch result"):  # names no file: the oldest patch under way
            for key, what in replacing.items():
                if what == "ensemble patch":
                    replacing[key] = what + " done, hash check and putting in place"
                    break
            else:
                for dest, what in list(staging.items()):
                    if what == "ensemble patch":
                        del staging[dest]
                        break
        match = re.match(r'^Installed "([^"]*)"', text)
        if match:
            for key in list(replacing):
                if unpacked_base(key) in text:
                    del replacing[key]
        match = re.match(r'^Extracting updater file "([^"]*)" "([^"]*)" (true|false)', text)
        if match:
            key = match.group(1)
            staging[match.group(2)] = ("ensemble patch" if match.group(3) == "true" else
                                       "LZMA2 unpack" if key.endswith("._lzma2_") else "gzip unpack")
        if re.match(r"^(chmod \+x|Create symlink)", text):
            staging.clear()
    busy = ["download %s" % url for url in sorted(downloads)]
    busy += ["replacing %s: %s" % (key, what) for key, what in sorted(replacing.items())]
    # Two staged files are written at a time, in list order.
    busy += ["staging %s: %s" % (dest, what) for dest, what in list(staging.items())[:2]]
    busy += ["install command %s running" % name for name in running_commands]
    return last + ((" (under way: " + "; ".join(busy) + ")") if busy else "")
