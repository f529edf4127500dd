#!/usr/bin/env python3
"""The updater's main job end to end: a client bundle 3.0.40 brought to 3.0.41 in two steps.

  two_step_update.py --build DIR [--headless] [--out DIR] [--timeout SECONDS] [--keep-root]

In a fresh root it builds an installed "Korvane 3 Client.app" 3.0.40 and a download area
holding release 3.0.41 (product files packed with the engine's tool and signed with
DIR/keys/test_private.pem), starts the version server, the download area and a banner
responder on the build's built-in addresses, and runs the build's updater without
arguments, as a user would: step one stages the new updater and starts it, step two
updates the client and starts it. Then it checks the outcome, one line per check, keeps
the logs (and, with a display, a screenshot of step two) in the --out folder and prints
"Result: 3.0.40 -> 3.0.41 in two steps".

Without --headless the updater runs in a real window; without a display the driver runs
itself again under "xvfb-run -a". With --headless it runs offscreen.

Everything it starts it ends by pid. Exit status 0, or 1 after the failed check and the
logs.
"""
import argparse
import gzip
import hashlib
import json
import os
import re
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
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SERVERS = os.path.join(SOURCE, "tests", "servers")

OLD_VERSION, NEW_VERSION = "3.0.40", "3.0.41"
OLD_NUMBER, NEW_NUMBER = 640, 641
CLIENT_APP = "Korvane 3 Client.app"
BANNER_PORT = 2009
SCREEN = "800x450x24"


class CheckFailed(Exception):
    pass


# ----------------------------------------------------------------------------------------
# Small helpers


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sha512(path):
    return hashlib.sha512(read(path)).hexdigest()


def run(args, **kwargs):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    if done.returncode != 0:
        raise CheckFailed("%s failed (%d):\n%s" % (" ".join(args), done.returncode,
                                                   done.stdout.decode(errors="replace")))
    return done.stdout


def build_settings(build):
    """The built-in addresses the build was made with."""
    text = open(os.path.join(build, "generated", "kv_addresses.h")).read()
    values = dict(re.findall(r'^#define (KV_\w+) "?([^"\n]*)"?$', text, re.M))
    return values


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
    return root.encode() in cmdline or exe.startswith(root)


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

/* The demo client: writes its version to TMPDIR/kv3client_version and ends. */
static const char *const kNotes[] = {NOTES};

int main(void) {
  const char *dir = getenv("TMPDIR");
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

PREINSTALL_SH = """#!/bin/sh
# Pre-install command of release 3.0.41: records its arguments, then waits (at most a
# minute) until the driver has taken its screenshot.
echo $$ > "$TMPDIR/preinstall_pid"
echo "$@" > "$TMPDIR/preinstall_args"
i=0
while [ ! -e "$TMPDIR/preinstall_go" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
exit 0
"""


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


class Release:
    """The installed client 3.0.40, the expected client 3.0.41 and the download area."""

    def __init__(self, root, build, tool):
        self.root = root
        self.build = build
        self.tool = tool
        self.installed = os.path.join(root, "Applications", CLIENT_APP, "Contents")
        self.expected = os.path.join(root, "expected", CLIENT_APP, "Contents")
        self.area = os.path.join(root, "area")
        self.version_dir = os.path.join(self.area, "updater-images", "client", str(NEW_NUMBER))
        self.work = os.path.join(root, "work")
        self.fetched = []  # paths below the area that the updater is meant to fetch

    def both(self, rel, old, new, mode=0o644):
        if old is not None:
            write(os.path.join(self.installed, rel), old, mode)
        if new is not None:
            write(os.path.join(self.expected, rel), new, mode)

    def make(self):
        os.makedirs(self.work)
        key = os.path.join(self.build, "keys", "test_private.pem")
        update = os.path.join(self.build, "src", "update")

        # The client program, two builds.
        old_client = os.path.join(self.work, "kv3client_mac_old")
        new_client = os.path.join(self.work, "kv3client_mac_new")
        compile_c(CLIENT_C, old_client, OLD_VERSION, OLD_NUMBER, notes=3)
        compile_c(CLIENT_C, new_client, NEW_VERSION, NEW_NUMBER, notes=5)
        self.both("MacOS/kv3client_mac", read(old_client), read(new_client), 0o755)
        self.both("Info.plist", plist(OLD_VERSION), plist(NEW_VERSION))

        # A library, shipped whole and packed with its executable encoded.
        old_lib = os.path.join(self.work, "libkvdemo_old.dylib")
        new_lib = os.path.join(self.work, "libkvdemo_new.dylib")
        compile_c(LIBRARY_C, old_lib, OLD_VERSION, OLD_NUMBER, shared=True)
        compile_c(LIBRARY_C, new_lib, NEW_VERSION, NEW_NUMBER, shared=True)
        self.both("Frameworks/libkvdemo.dylib", read(old_lib), read(new_lib), 0o755)

        # Texts: one whole, one gzip-packed, one new in a new folder; one kept as it is.
        self.both("Resources/readme.txt", "Korvane 3 Client %s\n" % OLD_VERSION,
                  "Korvane 3 Client %s\nWhat is new: everything.\n" % NEW_VERSION)
        license_old = "Licence of Korvane %s\n" % OLD_VERSION + "Terms and conditions.\n" * 40
        license_new = "Licence of Korvane %s\n" % NEW_VERSION + "Terms and conditions.\n" * 50
        self.both("Resources/license.txt", license_old, license_new)
        self.both("Resources/new/notes.txt", None, "Release notes %s\n" % NEW_VERSION)
        self.both("Resources/keep.txt", "kept (delete value 10)\n", "kept (delete value 10)\n")
        # Deletions 1 (plain) and 2 (recursive).
        self.both("Resources/old.txt", "obsolete\n", None)
        self.both("Resources/olddir/a.txt", "obsolete\n", None)
        self.both("Resources/olddir/sub/b.txt", "obsolete\n", None)

        # The tools beside the updater.
        for tool in ("package_inst", "error_report"):
            body = "#!/bin/sh\necho %s\n" % tool
            self.both("SharedSupport/%s.app/Contents/MacOS/%s" % (tool, tool), body, body, 0o755)

        # The updater: the build's own, and the release's, which is the same plus a trailer.
        old_update = read(update)
        new_update = old_update + b"\0Korvane updater " + NEW_VERSION.encode() + b"\0"
        self.both("SharedSupport/update.app/Contents/MacOS/update", old_update, new_update, 0o755)
        qm = os.path.join(self.build, "src", "translations", "update_de.qm")
        if os.path.exists(qm):
            self.both("SharedSupport/translations/update_de.qm", read(qm), read(qm))

        # The pre-install command: shipped as a file of the release, run from the session.
        self.both("preinstall.sh", None, PREINSTALL_SH, 0o755)

        self.make_area(key, old_client, new_client, new_lib, license_new, new_update)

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

    def make_area(self, key, old_client, new_client, new_lib, license_new, new_update):
        tool = self.tool
        client_lines = {"mac": [], "common_client": []}

        def whole(section, key_, rel):
            path = self.put(section, key_, read(os.path.join(self.expected, rel)))
            client_lines[section].append("%s=%s" % (key_, self.line(path)))
            return path

        # Client program: the whole file packed, and an ensemble patch from 3.0.40.
        packed = os.path.join(self.version_dir, "mac", "MacOS", "kv3client_mac._lzma2_")
        os.makedirs(os.path.dirname(packed), exist_ok=True)
        run([tool, "pack", new_client, packed])
        patch = os.path.join(self.version_dir, "mac", "MacOS", "kv3client_mac_patch_")
        run([tool, "make-patch", old_client, new_client, patch])
        check = os.path.join(self.work, "applied")
        run([tool, "apply", old_client, patch, check])
        if read(check) != read(new_client):
            raise CheckFailed("the tool's patch does not give the new client")
        client_lines["mac"].append("MacOS/kv3client_mac._lzma2_=%s::%s::MacOS/kv3client_mac" %
                                   (self.line(packed), self.final("MacOS/kv3client_mac")))
        client_lines["mac"].append("MacOS/kv3client_mac_patch_=%s::%s::MacOS/kv3client_mac" %
                                   (self.line(patch), self.line(old_client)))
        self.fetched.append("mac/MacOS/kv3client_mac_patch_")

        # The library, packed with its executable encoded.
        packed_lib = os.path.join(self.version_dir, "mac", "Frameworks", "libkvdemo.dylib._lzma2_")
        os.makedirs(os.path.dirname(packed_lib), exist_ok=True)
        run([tool, "pack", new_lib, packed_lib])
        client_lines["mac"].append("Frameworks/libkvdemo.dylib._lzma2_=%s::%s::Frameworks/libkvdemo.dylib"
                                   % (self.line(packed_lib), self.final("Frameworks/libkvdemo.dylib")))
        self.fetched.append("mac/Frameworks/libkvdemo.dylib._lzma2_")

        # Texts and the rest.
        for rel in ("Info.plist", "Resources/readme.txt", "Resources/new/notes.txt", "preinstall.sh"):
            whole("mac", rel, rel)
            self.fetched.append("mac/" + rel)
        gz = self.put("mac", "Resources/license.txt.gz", gzip.compress(license_new.encode(), mtime=0))
        client_lines["mac"].append("Resources/license.txt.gz=%s::%s::Resources/license.txt" %
                                   (self.line(gz), self.final("Resources/license.txt")))
        self.fetched.append("mac/Resources/license.txt.gz")
        # Files that are up to date: listed, never fetched.
        client_lines["mac"].append("Resources/keep.txt=%s" % self.final("Resources/keep.txt"))
        for tool_name in ("package_inst", "error_report"):
            rel = "%s.app/Contents/MacOS/%s" % (tool_name, tool_name)
            self.put("common_client", rel, read(os.path.join(self.expected, "SharedSupport", rel)))
            client_lines["common_client"].append("%s=%s" % (rel, self.final("SharedSupport/" + rel)))

        # The updater, gzip-packed: staged by step one, installed by step two, fetched once.
        updater_key = "update.app/Contents/MacOS/update.gz"
        updater_gz = self.put("common_client", updater_key, gzip.compress(new_update, compresslevel=6, mtime=0))
        updater_line = "%s=%s::%s::update.app/Contents/MacOS/update" % (
            updater_key, self.line(updater_gz), self.final("SharedSupport/update.app/Contents/MacOS/update"))
        client_lines["common_client"].append(updater_line)
        self.fetched.append("common_client/" + updater_key)

        client_ini = ["[mac]"] + client_lines["mac"] + [""]
        client_ini += ["[common_client]"] + client_lines["common_client"] + [""]
        client_ini += ["[delete]", "Resources/old.txt=1", "Resources/olddir=2", "Resources/keep.txt=10", ""]
        client_ini += ["[preinstall]", "preinstall.sh=\"mac::win32\", \"a::b=1\"", ""]
        updater_ini = ["[common_client]", updater_line, ""]

        for name, lines in (("kv3_client_macosx.ini", client_ini), ("update_macosx.ini", updater_ini)):
            ini = os.path.join(self.work, name)
            write(ini, "\n".join(lines))
            run([tool, "pack", "--plain", ini, os.path.join(self.version_dir, name + "._lzma2_")])
            run(["openssl", "dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                 "rsa_pss_saltlen:8", "-sigopt", "rsa_mgf1_md:sha1", "-sign", key, "-out",
                 os.path.join(self.version_dir, name + ".sig"), ini])
            self.fetched += [name + "._lzma2_", name + ".sig"]

        write(os.path.join(self.area, "banner", "korvane_banner.png"), banner_png("KORVANE " + NEW_VERSION))


# ----------------------------------------------------------------------------------------
# The servers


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
    ours, which a server given --exit-with-stdin takes as the sign to end with us."""
    out = open(log_path, "wb")
    process = subprocess.Popen([sys.executable] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=out)
    line = process.stdout.readline().decode()
    if not line.startswith("READY"):
        process.kill()
        process.wait()
        raise CheckFailed("%s did not start: %r" % (args[0], line))
    return process


# ----------------------------------------------------------------------------------------
# The run


class Driver:
    def __init__(self, options):
        self.options = options
        self.build = os.path.abspath(options.build)
        self.settings = build_settings(self.build)
        self.out = os.path.abspath(options.out or os.path.join(self.build, "demo"))
        self.root = tempfile.mkdtemp(prefix="kv_e2e_")
        os.chmod(self.root, 0o755)
        self.tmp = os.path.join(self.root, "tmp")
        self.config = os.path.join(self.root, "config")
        self.record = os.path.join(self.root, "launched")
        self.request_log = os.path.join(self.root, "requests.jsonl")
        self.processes = []  # (name, Popen) we started
        self.banner = None
        self.results = []
        self.deadline = time.monotonic() + options.timeout
        self.screenshot = None

    # -- processes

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

    def started(self, suffix):
        for event, pid, rest in self.recorded():
            if event == "started" and rest.endswith(suffix):
                return pid
        return None

    def exited(self, pid):
        for event, other, rest in self.recorded():
            if event == "exited" and other == pid:
                return rest
        return None

    def wait_for(self, what, done):
        while time.monotonic() < self.deadline:
            value = done()
            if value:
                return value
            time.sleep(0.05)
        raise CheckFailed("timed out waiting for " + what)

    def end_everything(self):
        if self.banner:
            self.banner.stop()
        pids = [pid for event, pid, _ in self.recorded() if event == "started"]
        pid_file = os.path.join(self.tmp, "preinstall_pid")
        if os.path.exists(pid_file):
            try:
                pids.append(int(read(pid_file).strip()))
            except ValueError:
                pass
        # Let a waiting pre-install command go; end whatever of ours still runs.
        if os.path.isdir(self.tmp):
            open(os.path.join(self.tmp, "preinstall_go"), "w").close()
        for pid in pids:
            if pid_alive(pid) and pid_belongs_to(pid, self.root):
                os.kill(pid, signal.SIGTERM)
        for _, process in self.processes:
            if process.poll() is None:
                process.terminate()
        end = time.monotonic() + 5
        for pid in pids:
            while pid_alive(pid) and pid_belongs_to(pid, self.root) and time.monotonic() < end:
                time.sleep(0.05)
            if pid_alive(pid) and pid_belongs_to(pid, self.root):
                os.kill(pid, signal.SIGKILL)
        for _, process in self.processes:
            try:
                process.wait(max(0.1, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def environment(self):
        env = dict(os.environ)
        for name in ("LANG", "LANGUAGE", "KV_OPEN_RECORD"):
            env.pop(name, None)
        env.update({
            "TMPDIR": self.tmp,
            "KV3_CONFIG_DIR": self.config,
            "KV_OPEN_RECORD": self.record,
            "XDG_RUNTIME_DIR": self.tmp,
            "LC_ALL": "C",
            "HOME": self.root,
        })
        if self.options.headless:
            env["QT_QPA_PLATFORM"] = "offscreen"
        else:
            env.pop("QT_QPA_PLATFORM", None)
        # In a sanitizer build the updater reports its leaks at exit; Qt's platform plugins
        # keep a few objects on purpose.
        suppressions = os.path.join(self.root, "lsan.supp")
        write(suppressions, "leak:libqoffscreen.so\nleak:libqxcb.so\nleak:libQt5XcbQpa.so\n"
                            "leak:libfontconfig.so\n")
        env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % suppressions
        return env

    # -- checks

    def check(self, name, ok, detail=""):
        self.results.append((name, ok))
        print(("ok      " if ok else "FAILED  ") + name + (("   " + detail) if detail else ""), flush=True)
        if not ok:
            raise CheckFailed(name + (": " + detail if detail else ""))

    def run(self):
        os.umask(0o022)
        tool = os.path.join(self.build, "deps", "kvpatch", "kvpatch_tool")
        release = Release(self.root, self.build, tool)
        release.make()
        os.makedirs(self.tmp, mode=0o700)
        os.chmod(self.tmp, 0o700)
        os.makedirs(self.config)
        open(os.path.join(self.tmp, "kv3_update_log"), "w").close()
        print("== fresh root %s: %s %s installed, release %s (%d) in the download area" %
              (self.root, CLIENT_APP, OLD_VERSION, NEW_VERSION, NEW_NUMBER), flush=True)

        host = "127.0.0.1"
        version_port = int(self.settings["KV_VERSION_SERVER_PORT"])
        download_port = int(self.settings["KV_DOWNLOAD_PORT"])
        banner_host = self.settings["KV_BANNER_SERVER_HOST"]
        self.processes.append(("version server", start_server(
            [os.path.join(SERVERS, "version_server.py"), "--port", str(version_port),
             "--channels", "stable:%d:%s,beta:700:3.1.0" % (NEW_NUMBER, NEW_VERSION)],
            os.path.join(self.root, "version_server.err"))))
        self.processes.append(("download area", start_server(
            [os.path.join(SERVERS, "download_server.py"), "--root", release.area, "--port",
             str(download_port), "--log", self.request_log, "--exit-with-stdin"],
            os.path.join(self.root, "download_server.err"))))
        image_url = "http://%s:%d/banner/korvane_banner.png" % (host, download_port)
        self.banner = BannerResponder(banner_host, (image_url + ",http://127.0.0.1").encode())
        self.banner.start()
        print("== servers: version %s:%d (stable %d \"%s\"), download area %s:%d, banner %s:%d"
              % (host, version_port, NEW_NUMBER, NEW_VERSION, host, download_port, banner_host,
                 BANNER_PORT), flush=True)

        env = self.environment()
        updater = os.path.join(release.installed, "SharedSupport", "update.app", "Contents", "MacOS", "update")
        print("== step one: %s, without arguments%s" %
              (os.path.relpath(updater, self.root), " (offscreen)" if self.options.headless else ""),
              flush=True)
        step_one_start = time.monotonic()
        with open(os.path.join(self.root, "step1.out"), "wb") as out:
            step_one = subprocess.Popen([updater], env=env, cwd=self.root, stdout=out, stderr=subprocess.STDOUT)
        self.processes.append(("step one", step_one))
        code_one = self.wait_for("step one to end", lambda: step_one.poll() is not None and [step_one.returncode])[0]
        step_one_time = time.monotonic() - step_one_start
        cache_after_one = all(os.path.exists(os.path.join(self.tmp, n))
                              for n in ("korvane_banner.jpg", "korvane_banner.txt"))
        banner_requests_one = sum(self.banner.requests.values())

        staged = "/korvane_temp_0/SharedSupport/update.app/Contents/MacOS/update"
        self.check("step one: exit code %d in %.1f s" % (code_one, step_one_time), code_one == 0)
        step_two_pid = self.wait_for("step two to start", lambda: self.started(staged))
        step_two_start = time.monotonic()
        print("== step two: the staged updater, pid %d" % step_two_pid, flush=True)

        # While the pre-install command waits, the window is at its busiest.
        self.wait_for("the pre-install command", lambda: os.path.exists(os.path.join(self.tmp, "preinstall_args")))
        if not self.options.headless:
            self.screenshot = os.path.join(self.root, "step2.png")
            time.sleep(0.5)  # let the window paint its latest progress
            subprocess.run(["import", "-window", "root", self.screenshot], env=env, timeout=20,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        open(os.path.join(self.tmp, "preinstall_go"), "w").close()

        code_two = self.wait_for("step two to end", lambda: self.exited(step_two_pid))
        step_two_time = time.monotonic() - step_two_start
        self.check("step two: exit code %s in %.1f s" % (code_two, step_two_time), code_two == "0")

        client_pid = self.wait_for("the client to start", lambda: self.started("/Contents/MacOS/kv3client_mac"))
        client_end = self.wait_for("the client to end", lambda: self.exited(client_pid))
        version_file = os.path.join(self.tmp, "kv3client_version")
        version = read(version_file).decode().strip() if os.path.exists(version_file) else ""
        self.check("client started: %s" % (version or "nothing"),
                   version == "kv3client_mac " + NEW_VERSION and client_end == "0"
                   and self.started(release.installed + "/MacOS/kv3client_mac") is not None)

        self.check_tree(release)
        deleted = all(not os.path.lexists(os.path.join(release.installed, p))
                      for p in ("Resources/old.txt", "Resources/olddir"))
        kept = os.path.exists(os.path.join(release.installed, "Resources/keep.txt"))
        self.check("deletions done: Resources/old.txt (1) and Resources/olddir (2) gone, "
                   "Resources/keep.txt (10) kept", deleted and kept)
        args_file = os.path.join(self.tmp, "preinstall_args")
        args = read(args_file).decode().strip() if os.path.exists(args_file) else ""
        self.check("pre-install command's arguments: %s" % args, args == "--a --b=1")
        session_gone = not os.path.lexists(os.path.join(self.tmp, "korvane_temp_0"))
        args_gone = not os.path.lexists(os.path.join(self.tmp, "kv3clientupdateargs"))
        self.check("session folder and arguments file gone", session_gone and args_gone)
        links = self.tool_links(release)
        self.check("%d tool links" % links, links == 16)
        self.check_fetches(release)
        cache_after_two = any(os.path.exists(os.path.join(self.tmp, n))
                              for n in ("korvane_banner.jpg", "korvane_banner.txt"))
        self.check("banner cache made in step one (%d request), removed in step two" % banner_requests_one,
                   cache_after_one and not cache_after_two and banner_requests_one == 1
                   and sum(self.banner.requests.values()) == 1)

    def check_tree(self, release):
        def files(top):
            found = {}
            for folder, dirs, names in os.walk(top):
                for name in names + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
                    path = os.path.join(folder, name)
                    rel = os.path.relpath(path, top)
                    if "/Contents/Frameworks/" in "/" + rel and os.path.islink(path):
                        continue  # the tool links, counted on their own
                    info = os.lstat(path)
                    found[rel] = (read(path) if stat.S_ISREG(info.st_mode) else None,
                                  stat.S_IMODE(info.st_mode), stat.S_IFMT(info.st_mode))
            return found

        have, want = files(release.installed), files(release.expected)
        wrong = sorted(rel for rel in set(have) | set(want) if have.get(rel) != want.get(rel))
        detail = ""
        if wrong:
            detail = "; ".join("%s: %s" % (rel, "missing" if rel not in have else "extra" if rel not in want
                                           else "mode %o, want %o" % (have[rel][1], want[rel][1])
                                           if have[rel][0] == want[rel][0] else "bytes differ")
                               for rel in wrong[:6])
        self.check("client files equal to the release (%d files, bytes and modes)" % len(want), not wrong, detail)

    def tool_links(self, release):
        count = 0
        support = os.path.join(release.installed, "SharedSupport")
        for tool in ("update", "package_inst", "error_report"):
            frameworks = os.path.join(support, tool + ".app", "Contents", "Frameworks")
            if not os.path.isdir(frameworks):
                continue
            for name in os.listdir(frameworks):
                path = os.path.join(frameworks, name)
                if os.path.islink(path) and os.readlink(path) == "../../../../Frameworks/" + name:
                    count += 1
        return count

    def check_fetches(self, release):
        counts = {}
        if os.path.exists(self.request_log):
            for line in read(self.request_log).decode().splitlines():
                path = json.loads(line)["path"]
                counts[path] = counts.get(path, 0) + 1
        prefix = "/updater-images/client/%d/" % NEW_NUMBER
        wanted = {prefix + p for p in release.fetched} | {"/banner/korvane_banner.png"}
        twice = sorted(p for p, n in counts.items() if n != 1)
        missing = sorted(wanted - set(counts))
        extra = sorted(set(counts) - wanted)
        self.check("each file fetched once (%d files)" % len(wanted), not twice and not missing and not extra,
                   "; ".join(["twice: " + p for p in twice] + ["missing: " + p for p in missing] +
                             ["unexpected: " + p for p in extra]))

    # -- output

    def keep_output(self):
        if os.path.isdir(self.out):
            shutil.rmtree(self.out)
        os.makedirs(self.out)
        logs = os.path.join(self.tmp, "korvane_update_log")
        kept = []
        if os.path.isdir(logs):
            for n, name in enumerate(sorted(os.listdir(logs))):
                target = os.path.join(self.out, "step%d_%s" % (n + 1, name))
                shutil.copy(os.path.join(logs, name), target)
                kept.append(target)
        for name in ("step1.out", "version_server.err", "download_server.err", "requests.jsonl", "launched"):
            path = os.path.join(self.root, name)
            if os.path.exists(path):
                shutil.copy(path, os.path.join(self.out, name))
                kept.append(os.path.join(self.out, name))
        if self.screenshot and os.path.exists(self.screenshot):
            shutil.copy(self.screenshot, os.path.join(self.out, "step2.png"))
            kept.append(os.path.join(self.out, "step2.png"))
        return kept

    def print_logs(self, kept):
        for path in kept:
            if path.endswith(".png"):
                continue
            print("---- %s" % path)
            sys.stdout.write(read(path).decode(errors="replace"))
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--headless", action="store_true")
    parser.add_argument("--out")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--keep-root", action="store_true")
    options = parser.parse_args()

    if not options.headless and not os.environ.get("DISPLAY"):
        if shutil.which("xvfb-run") is None:
            print("no display and no xvfb-run: use --headless", file=sys.stderr)
            return 1
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 " + SCREEN, sys.executable,
                                os.path.abspath(__file__)] + sys.argv[1:])

    driver = Driver(options)
    failed = None
    try:
        driver.run()
    except CheckFailed as e:
        failed = str(e)
    except Exception as e:  # a fault of the driver itself is a failed run too
        failed = "%s: %s" % (type(e).__name__, e)
    finally:
        driver.end_everything()
        kept = driver.keep_output()
        if not options.keep_root:
            shutil.rmtree(driver.root, ignore_errors=True)
    if failed:
        print("FAILED: " + failed)
        driver.print_logs(kept)
        return 1
    print("== kept in %s:" % driver.out)
    for path in kept:
        print("   " + path)
    print("Result: %s -> %s in two steps" % (OLD_VERSION, NEW_VERSION))
    return 0


if __name__ == "__main__":
    sys.exit(main())
