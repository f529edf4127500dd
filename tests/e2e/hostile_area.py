#!/usr/bin/env python3
"""The two-step update against a hostile download area: one table of cases, each a start
of the installed updater against a download area that misbehaves, then a good start that
completes.

  hostile_area.py --build DIR [--cases NAME|GROUP,...] [--jobs N] [--out DIR] [--keep-root]
  hostile_area.py --list

The release is the sample of sandbox.py (3.0.40 installed, 3.0.41 in the area), with the
build's test program update_boxtest as the installed updater: the shipped main with a box
answerer linked in, which answers every box, reports it and the details view on standard
error (KV_BOX_DETAILS), and closes the window after the cancel notice (KV_BOX_CLOSE), as a
user would.

Each case has a sandbox of its own (sandbox.py): a copy of the installed client, a copy of
the download area served by tests/servers/download_server.py on a free port of 127.0.0.1
with a rules file, the alpha channel in KV3_CONFIG_DIR/update.ini pointing there with the
target version, and a seeded banner cache. No built-in address is used, so cases run side by
side, and beside other tests. A case misbehaves through the server's rules (statuses, cut,
stalled, trickled, chunked and endless bodies, flipped bytes) or with files of its own in the
area (a signature made with the other test key, product files whose paths leave the client
folder, an older release, a product file that declares 4 GiB); a few plant something in the
installed client, the banner cache or TMPDIR first, and one makes the client a folder the
updater cannot write (readonly_folder.c preloaded, which holds for root too). The cases of the
group "start" stand between step one and step two instead: the writes of the arguments file
and the starter script fail (tests/e2e/failing_writes.c preloaded,
DIR/tests/e2e/libkv_failing_writes.so), or the temporary folder's path holds characters the
shell would take apart. The cases of the group "handover" stand there too: step one's end on
a slow disk (tests/e2e/slow_deletes.c preloaded, DIR/tests/e2e/libkv_slow_deletes.so, with a
session folder that an updater which ended left in TMPDIR), step one stopped while step two
runs, and a restart question answered while a later install command hangs. The cases of the
group "lock" plant what stands at the lock's name (TMPDIR/kv3_updater.lock) before the
start. Files outside the client ("outside/" in the sandbox root) stand where such paths
lead. The cases of the group "builtin" serve the build's
built-in addresses instead (the version server, the stable channel's download area, the
banner server): they run one after another, and only one such run at a time may use a build.

For each case the driver starts the installed updater without arguments, as the client does,
follows step one into step two, and checks:
  - the start ends as the case says: failed in step one or in step two with the cancel
    notice as the only box, or completed, every step with exit code 0 and no sanitizer report,
    or stopped before any session (the version query's cases) with the case's box and exit
    code;
  - the details view holds the texts the case names;
  - nothing wrong is installed: after a failed start the client is as it was installed, byte
    for byte and mode for mode; after a completed one it equals the release (or the older
    release);
  - nothing else in the sandbox changed (TMPDIR and the folders outside the client included,
    the session folders and what the updater keeps in TMPDIR left out).
The cases that bound what a server sends ("bounded" in the table) run their hostile start
with the updater slower than the server: pinned to one CPU and niced (taskset and nice,
inherited by step two) beside a busy loop of the driver's own on the same CPU, while the
server's new threads run at niceness -10. Their updater processes' peak
resident memory (VmHWM, read every 20 ms while they run) must stay within 64 MiB above the
same step of a clean update of the same release from an area that behaves, run once before
the cases (in a sanitizer build with a small quarantine for both, whose freed blocks would
count otherwise); an updater past 2 GiB is ended at once, to spare the machine.
Then the area is made good again and one more start must complete: the client equal to the
release and started once, the arguments file, the session record and every session folder
gone, and again nothing else changed.

It prints the checks of each case, then one row per case (the case, what the user saw, the
tree, the good start) and keeps the rows in <out>/hostile_table.md with every start's output
and logs. Everything it starts it ends by pid. Exit status 0, or 1 when a case failed.
"""
import argparse
import concurrent.futures
import gzip
import hashlib
import lzma
import os
import re
import random
import shutil
import signal
import stat
import subprocess
import struct
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sandbox  # noqa: E402
from sandbox import (CLIENT_INI, CLIENT_REL, NEW_NUMBER, NEW_VERSION, UPDATER_INI,  # noqa: E402
                     UPDATER_REL, CheckFailed, Release, Sandbox, differences, is_tool_link, read,
                     tree, write)

VERSION_PATH = "/updater-images/client/%d/" % NEW_NUMBER
OLDER_VERSION, OLDER_NUMBER = "3.0.39", 639
CANCEL_BOX = "Update|Update cancelled. Push \"Details\" to check reasons.|Ok|Critical"
START_TIMEOUT = 150  # seconds for one start, both steps and the client included (times the factor)
# The session record in the install folder: the updater's, checked on its own.
SESSION_RECORD = "SharedSupport/update.ini"

FAIL_ONE, FAIL_TWO, DONE = "fails in step one", "fails in step two", "completes"
# Ends in step one with a box of its own, before any session: the version query's cases.
STOPS = "stops before an update"
# Ends when the user answers the restart question that an install command asked for.
ASKS = "ends at the restart question"
CONFIRM_BOX = ("Confirm reboot|<p>A computer restart is required to proceed with the client update. If you do "
               "not reboot now, the Korvane update will be cancelled.</p><p>Do you want to reboot now?</p>|"
               "Yes,No|Question")


def sha512_bytes(data):
    return hashlib.sha512(data).hexdigest()


def line_of(data):
    return "%s::%d" % (sha512_bytes(data), len(data))


# ----------------------------------------------------------------------------------------
# Trees


def client_tree(top, planted=()):
    """The client's tree without the tools' Qt links, the session record and what a case
    planted."""
    def skip(rel):
        return rel == SESSION_RECORD or rel in planted or is_tool_link(rel, top)

    return tree(top, skip, lambda rel: is_tool_link(rel, top))


def difference(have, want):
    return "; ".join(differences(have, want))


# ----------------------------------------------------------------------------------------
# The release, once per run


class Template:
    """The release of sandbox.py with the test program as the installed updater, made once
    and copied into every sandbox; and an older release (3.0.39) for the case that serves
    one."""

    def __init__(self, base, build):
        self.base = os.path.join(base, "template")
        self.build = build
        self.keys = os.path.join(build, "keys")
        boxtest = os.path.join(build, "tests", "app", "update_boxtest")
        if not os.path.exists(boxtest):
            raise CheckFailed("no %s: build the target update_boxtest" % boxtest)
        self.release = Release(os.path.join(self.base, "release"), build, updater=boxtest)
        self.readonly_shim = os.path.join(build, "tests", "e2e", "libkv_readonly_folder.so")
        self.normalising_shim = os.path.join(build, "tests", "e2e", "libkv_normalising_folder.so")
        self.tool = self.release.tool

    def make(self):
        self.release.make()
        self.installed_tree = client_tree(self.release.installed)
        self.expected_tree = client_tree(self.release.expected)
        self.make_older()

    def product_text(self, name):
        return read(os.path.join(self.release.work, name)).decode()

    def make_older(self):
        """3.0.39: the client program, library, Info.plist and readme of that version, each a
        whole file, and the installed updater, which is then up to date."""
        work = os.path.join(self.base, "older_work")
        os.makedirs(work)
        client = os.path.join(work, "kv3client_mac")
        library = os.path.join(work, "libkvdemo.dylib")
        sandbox.compile_c(sandbox.CLIENT_C, client, OLDER_VERSION, OLDER_NUMBER, notes=2)
        sandbox.compile_c(sandbox.LIBRARY_C, library, OLDER_VERSION, OLDER_NUMBER, shared=True)
        files = {
            CLIENT_REL: read(client),
            "Info.plist": sandbox.plist(OLDER_VERSION).encode(),
            "Resources/readme.txt": ("Korvane 3 Client %s\n" % OLDER_VERSION).encode(),
            "Frameworks/libkvdemo.dylib": read(library),
        }
        self.older_area = os.path.join(self.base, "older_area")
        lines = ["[mac]"]
        for rel, data in files.items():
            write(os.path.join(self.older_area, "mac", rel), data)
            lines.append("%s=%s" % (rel, line_of(data)))
        updater = read(os.path.join(self.release.installed, UPDATER_REL))
        packed = gzip.compress(updater, compresslevel=1, mtime=0)
        key = "update.app/Contents/MacOS/update.gz"
        write(os.path.join(self.older_area, "common_client", key), packed)
        updater_line = "%s=%s::%s::update.app/Contents/MacOS/update" % (
            key, line_of(packed), line_of(updater))
        client_ini = "\n".join(lines + ["", "[common_client]", updater_line, ""])
        updater_ini = "\n".join(["[common_client]", updater_line, ""])
        for name, text in ((CLIENT_INI, client_ini), (UPDATER_INI, updater_ini)):
            self.publish(self.older_area, work, name, text)
        expected = os.path.join(self.base, "older_expected")
        shutil.copytree(self.release.installed, expected, symlinks=True)
        for rel, data in files.items():
            path = os.path.join(expected, rel)
            write(path, data, stat.S_IMODE(os.lstat(path).st_mode))
        self.older_tree = client_tree(expected)

    def publish(self, version_dir, work, name, text, key="test"):
        """Packs a product file into version_dir and signs it with a test key."""
        sandbox.publish(self.tool, self.pem(key), work, version_dir, name, text)

    def sign(self, path, signature, key="test"):
        sandbox.sign(self.pem(key), path, signature)

    def pem(self, key):
        return os.path.join(self.keys, "%s_private.pem" % key)


# ----------------------------------------------------------------------------------------
# One sandbox per case


class Step:
    """One run of the updater, from its part of the output."""

    def __init__(self, number, code, section):
        self.number = number
        self.code = code
        self.boxes = [line[7:] for line in section if line.startswith("KV_BOX ")]
        self.details = ""
        for line in section:
            if line.startswith("KV_DETAILS_END "):
                self.details = line[len("KV_DETAILS_END "):].replace("\\n", "\n")
        self.sanitizer = [line for line in section
                          if "ERROR: AddressSanitizer" in line or "ERROR: LeakSanitizer" in line
                          or "runtime error:" in line]
        self.failed = CANCEL_BOX in self.boxes
        self.completed = (not self.failed and code in (0, "0") and
                          "Update successfully finished" in self.details)


class Start:
    """One start of the installed updater: step one and two as far as they went."""

    def __init__(self):
        self.steps = []
        self.client = None  # what the started client wrote
        self.clients_started = 0
        self.requests = []  # paths requested during the start
        self.peaks = {}  # step number -> the updater's peak resident memory in KiB
        self.ceiling = False  # an updater was ended for its memory

    @property
    def outcome(self):
        last = self.steps[-1] if self.steps else None
        if last and CONFIRM_BOX in last.boxes and not last.failed:
            return ASKS
        if last and last.failed:
            return FAIL_ONE if last.number == 1 else FAIL_TWO
        if last and last.completed and last.number == 2:
            return DONE
        if last and last.number == 1 and last.boxes and "Download / check product ini" not in last.details:
            return STOPS
        return "ended otherwise"

    def describe(self):
        return ", ".join("step %d exit %s%s" % (s.number, s.code, " (cancelled)" if s.failed else "")
                         for s in self.steps)


class HostileSandbox(Sandbox):
    """A sandbox with a download area of its own that a case may make hostile, victims
    outside the client folder, and the test program's box answerer switched on."""

    def __init__(self, base, case, template):
        super().__init__(template.build, top=os.path.join(base, case.name))
        self.case = case
        self.template = template
        self.install_client(template.release)
        self.area = os.path.join(self.top, "area")
        shutil.copytree(template.release.area, self.area, symlinks=True)
        self.version_dir = os.path.join(self.area, VERSION_PATH.strip("/"))
        self.work = os.path.join(self.top, "work")
        # What a path that leaves the client or session folder would reach.
        self.outside = os.path.join(self.root, "outside")
        write(os.path.join(self.outside, "victim.txt"), "a file outside the client\n")
        write(os.path.join(self.outside, "linked", "victim.txt"), "a file behind a planted link\n")
        write(os.path.join(self.outside, "evil.sh"),
              "#!/bin/sh\necho ran > \"$(dirname \"$0\")/evil_ran\"\nexit 0\n", 0o755)
        self.planted = set()  # paths below the client that a case planted
        self.area_changed = False
        self.lines = []  # the case's output
        self.seed_banner = True  # a seeded banner cache keeps the banner server out
        self.restorers = []  # what makes the case's servers good again, besides the area
        self.readonly = None  # a folder the updater cannot write (readonly_folder.c), or None
        # A folder that takes both Unicode spellings of a name as one (normalising_folder.c),
        # or None.
        self.normalising = None
        self.version_server = None
        self.failing = None  # (library, mode, file names) of failing_writes.c, while preloaded
        self.slow_cpu = None  # the CPU the updater shares with a busy loop, while it does
        self.other_sessions = set()  # session folders of another client, which must stay
        self.slow = None  # (library, folder, program) of slow_deletes.c, while preloaded
        self.box_env = {}  # settings of the box answerer for the next start
        self.step_two_first = False  # step two's output comes before step one's end

    def environment(self, headless=True):
        env = super().environment(headless)
        for name in ("KV_BOX_ANSWERS", "KV_BOX_DELAY_MS"):
            env.pop(name, None)
        env.update({"KV_BOX_CLOSE": "Update", "KV_BOX_DETAILS": "1"})
        preload = []
        if self.readonly:
            # The folder behaves as one the user cannot write, for root too; the shim is
            # inherited by everything the updater starts.
            preload.append(self.template.readonly_shim)
            env["KV_READONLY_DIR"] = self.readonly
        if self.normalising:
            preload.append(self.template.normalising_shim)
            env["KV_NORMALISING_DIR"] = self.normalising
        if self.failing:
            library, mode, names = self.failing
            preload.append(library)
            env.update({"KV_FAIL_MODE": mode, "KV_FAIL_FILES": names})
        if self.case.bounded:
            # What the rows measure is the updater's memory: in a sanitizer build freed blocks
            # wait in its quarantine (256 MB by default) before they are reused, a figure of
            # the sanitizer and not of the updater.
            env["ASAN_OPTIONS"] = ":".join(p for p in (env.get("ASAN_OPTIONS"), "quarantine_size_mb=4",
                                                       "thread_local_quarantine_size_kb=64") if p)
        if self.slow:
            library, folder, program = self.slow
            preload.append(library)
            env.update({"KV_SLOW_DIR": folder, "KV_SLOW_PROGRAM": program, "KV_SLOW_MS": str(SLOW_MS)})
        env.update(self.box_env)
        if preload:
            env["LD_PRELOAD"] = " ".join(p for p in preload + [env.get("LD_PRELOAD")] if p)
            # An Asan build wants its runtime first among the loaded libraries.
            env["ASAN_OPTIONS"] = ":".join(p for p in (env.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if p)
        return env

    def start_updater(self, args=(), name="updater", headless=True, program=None):
        # Every start, a case's own set-up starts included: an updater without the cache asks
        # the build's banner address, where another test's responder may be listening.
        if self.seed_banner:
            self.seed_banner_cache(self.template.release)
        if self.slow_cpu is None:
            return super().start_updater(args, name, headless, program)
        # nice and taskset run the updater in their own process; step two inherits both.
        command = ["nice", "-n", str(SLOW_NICE), "taskset", "-c", str(self.slow_cpu), program or self.updater()]
        with open(os.path.join(self.files, name + ".out"), "ab") as out:
            process = subprocess.Popen(command + list(args),
                                       env=self.environment(headless), cwd=self.home, stdout=out,
                                       stderr=subprocess.STDOUT)
        self.processes.append((name, process))
        return process

    def slow_down(self):
        """The updaters started from now on share one CPU with a busy loop: they read slower
        than the server sends, which on a busy machine also runs ahead of everything else."""
        self.set_server_nice(SERVER_NICE)
        self.slow_cpu = next_slow_cpu()
        busy = subprocess.Popen(["taskset", "-c", str(self.slow_cpu), sys.executable, "-c", "while True: pass"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.busy = ("busy loop", busy)
        self.processes.append(self.busy)

    def set_server_nice(self, value):
        # Threads the server starts from now on (one per connection) take its main thread's.
        for name, process in self.processes:
            if name in ("download area", "version server"):
                try:
                    os.setpriority(os.PRIO_PROCESS, process.pid, value)
                except OSError:
                    pass

    def speed_up(self):
        self.set_server_nice(0)
        self.slow_cpu = None
        busy = getattr(self, "busy", None)
        if busy:
            self.processes.remove(busy)
            busy[1].kill()
            busy[1].wait(10)
            self.busy = None

    # -- the download area

    def serve(self):
        if not self.case.builtin:
            self.use_alpha_channel(self.start_download_area(self.area))
            return
        # The stable channel on the build's built-in addresses: a version query first.
        self.start_download_area(self.area, int(self.settings["KV_DOWNLOAD_PORT"]))
        self.serve_versions(GOOD_VERSIONS)

    def serve_versions(self, options):
        """The build's version server, (re)started with the options of version_server.py."""
        if self.version_server:
            self.processes.remove(self.version_server)
            self.version_server[1].stdin.close()
            self.version_server[1].terminate()
            self.version_server[1].wait(10)
        process, _ = sandbox.start_server(
            [os.path.join(sandbox.SERVERS, "version_server.py"), "--port",
             self.settings["KV_VERSION_SERVER_PORT"], "--exit-with-stdin"] + list(options),
            os.path.join(self.files, "version_server.err"))
        self.version_server = ("version server", process)
        self.processes.append(self.version_server)

    def put(self, rel, data):
        """A file of the area below the version folder; its product-file fields."""
        self.area_changed = True
        write(os.path.join(self.version_dir, rel), data)
        return line_of(data)

    def republish(self, name, text, key="test"):
        self.area_changed = True
        self.template.publish(self.version_dir, self.work, name, text, key)

    def restore_area(self):
        self.set_rules([])
        for restore in self.restorers:
            restore()
        if self.area_changed:
            shutil.rmtree(self.area)
            shutil.copytree(self.template.release.area, self.area, symlinks=True)
            self.area_changed = False

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.download_port, path)

    # -- a start

    def started_after(self, known, suffix):
        for event, pid, rest in self.recorded()[known:]:
            if event == "started" and rest.endswith(suffix):
                return pid
        return None

    def start(self, label, client=None):
        """One start of the installed updater (or of the client folder client's) without
        arguments, followed into step two and the client, as far as it goes."""
        client_dir = client or self.client
        version = os.path.join(self.files, "kv3client_version")
        if os.path.exists(version):
            os.remove(version)
        result = Start()
        # Only a regular arguments file starts step two.
        step = 2 if os.path.isfile(os.path.join(self.tmp, "kv3clientupdateargs")) else 1
        known = len(self.recorded())
        requests_before = len(self.requests())
        deadline = time.monotonic() + sandbox.bound(START_TIMEOUT)
        out_path = os.path.join(self.files, label + ".out")
        process = self.start_updater(name=label, program=os.path.join(client_dir, UPDATER_REL))
        watching = threading.Event()

        def watch_memory():
            # The first process runs this start's first step; step two's is the one kv_open starts.
            while not watching.is_set():
                pids = [(step, process.pid)]
                two = self.started_after(known, "/" + UPDATER_REL) if step == 1 else None
                if two:
                    pids.append((2, two))
                for number, pid in pids:
                    peak, now = status_kib(pid, "VmHWM"), status_kib(pid, "VmRSS")
                    if peak:
                        result.peaks[number] = max(result.peaks.get(number, 0), peak)
                    if now and now * 1024 > MEMORY_CEILING:
                        result.ceiling = True
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except OSError:
                            pass
                watching.wait(0.02)

        watcher = threading.Thread(target=watch_memory, daemon=True)
        watcher.start()
        try:
            code = self.wait_for("the updater (%s) to end" % label,
                                 lambda: process.poll() is not None and [process.returncode], deadline)[0]
            result = self.follow(result, step, known, code, out_path, deadline, client_dir)
        finally:
            watching.set()
            watcher.join()
        result.requests = [entry["path"] for entry in self.requests()[requests_before:]]
        return result

    def follow(self, result, step, known, code, out_path, deadline, client_dir):
        """Step two and the client after the first step has ended with code."""
        version = os.path.join(self.files, "kv3client_version")

        def sections():
            # Step two inherits step one's output; each step ends with its details line.
            parts, current = [], []
            for line in read(out_path).decode(errors="replace").splitlines():
                current.append(line)
                if line.startswith("KV_DETAILS_END "):
                    parts.append(current)
                    current = []
            return parts + ([current] if current else [])

        # Step one's part comes first, unless it was held while step two ran to its end.
        one, two = (1, 0) if self.step_two_first else (0, 1)
        result.steps.append(Step(step, code, (sections() + [[], []])[one]))
        if step == 1 and result.steps[-1].completed:
            pid = self.wait_for("step two to start", lambda: self.started_after(known, "/" + UPDATER_REL),
                                deadline)
            code_two = self.wait_for("step two to end", lambda: self.exited(pid), deadline)
            parts = self.wait_for("step two's output", lambda: len(sections()) >= 2 and sections(), deadline)
            result.steps.append(Step(2, code_two, parts[two]))
        client = os.path.join(client_dir, CLIENT_REL)
        if result.steps[-1].number == 2 and result.steps[-1].completed:
            pid = self.wait_for("the client to start", lambda: self.started_after(known, client), deadline)
            self.wait_for("the client to end", lambda: self.exited(pid), deadline)
            result.client = read(version).decode().strip() if os.path.exists(version) else ""
        result.clients_started = sum(1 for event, _, rest in self.recorded()[known:]
                                     if event == "started" and rest == client)
        return result

    # -- state

    def client_tree(self):
        return client_tree(self.client, self.planted)

    def shorten(self, text):
        for path, name in ((self.client, "<client>"), (self.tmp, "<tmp>"), (self.root, "<root>")):
            text = text.replace(path, name)
        # The installed updater names the client folder from its own.
        return text.replace("<client>/SharedSupport/update.app/Contents/MacOS/../../../../", "<client>/")

    def say(self, text):
        self.lines.append(text)

    def check(self, name, ok, detail=""):
        self.say(("ok      " if ok else "FAILED  ") + name + (("   " + detail) if detail and not ok else ""))
        if not ok:
            raise CheckFailed(name + (": " + detail if detail else ""))


# ----------------------------------------------------------------------------------------
# The cases


class Case:
    """One row of the table.

    setup(sandbox) makes the area (and perhaps the client) hostile. ends: FAIL_ONE, FAIL_TWO
    or DONE. texts: regular expressions the details view of the last step must match (the
    lines that match are what the row quotes). tree: "installed", "release" or "older", by
    default "installed" for a failed start and "release" for a completed one. requests(paths,
    sandbox): an optional check of the start's requests, giving (ok, detail). check(sandbox):
    an optional check of what the start left (files the case planted or added to the release,
    what it saw while the start ran), giving (ok, detail). good_requests(paths, sandbox): an
    optional check of the good start's requests, giving (ok, detail). boxes: the boxes of a
    STOPS case, code its exit code. builtin: the case serves the build's built-in addresses
    (the version server, the stable channel's download area, the banner server) instead of an
    alpha channel of its own, so such cases run one after another. absent: regular
    expressions that no line of any step's details view may match. bounded: the hostile start
    runs with the updater slower than the server, and its peak memory is held to the bound.
    then(sandbox): an optional last step after the good start and its checks (another
    client's start), giving (ok, detail)."""

    def __init__(self, name, group, title, setup, ends, texts=(), tree=None, requests=None,
                 check=None, good_requests=None, boxes=None, code=0, builtin=False, absent=(),
                 bounded=False, then=None):
        self.name = name
        self.group = group
        self.title = title
        self.setup = setup
        self.ends = ends
        self.texts = texts
        self.tree = tree or ("release" if ends == DONE else "installed")
        self.requests = requests
        self.check = check
        self.good_requests = good_requests
        self.boxes = boxes if boxes is not None else ([] if ends == DONE else [CANCEL_BOX])
        self.code = code
        self.builtin = builtin
        self.absent = absent
        self.bounded = bounded
        self.then = then


def file_path(section, key):
    return VERSION_PATH + section + "/" + key


def attempts_of(path, count):
    def check(requests, _sandbox):
        n = sum(1 for p in requests if p == path)
        return n == count, "%d requests of %s, want %d" % (n, path, count)
    return check


def no_request_matching(pattern):
    def check(requests, _sandbox):
        bad = sorted({p for p in requests if re.search(pattern, p)})
        return not bad, "requests of %s" % ", ".join(bad) if bad else "no request of a refused path"
    return check


README = file_path("mac", "Resources/readme.txt")
LIBRARY = file_path("mac", "Frameworks/libkvdemo.dylib._lzma2_")
LICENSE = file_path("mac", "Resources/license.txt.gz")
PATCH = file_path("mac", "MacOS/kv3client_mac_patch_")
PLIST = file_path("mac", "Info.plist")
UPDATER = file_path("common_client", "update.app/Contents/MacOS/update_patch_")
CLIENT_SIG = VERSION_PATH + CLIENT_INI + ".sig"
UPDATER_SIG = VERSION_PATH + UPDATER_INI + ".sig"


def rules(*items):
    return lambda sb: sb.set_rules(list(items))


def add_lines(text, section, lines):
    out, done = [], False
    for line in text.splitlines():
        out.append(line)
        if line.strip() == "[%s]" % section and not done:
            out.extend(lines)
            done = True
    if not done:
        out += ["", "[%s]" % section] + lines
    return "\n".join(out) + "\n"


def sign_with_other_key(sb):
    sb.area_changed = True
    ini = os.path.join(sb.work, CLIENT_INI)
    write(ini, sb.template.product_text(CLIENT_INI))
    sb.template.sign(ini, os.path.join(sb.version_dir, CLIENT_INI + ".sig"), key="other")


def hostile_keys(sb):
    """File lines whose keys and destinations leave their folders, beside the release's."""
    data = b"escaped\n"
    packed = gzip.compress(data, mtime=0)
    line = line_of(data)
    # Were a key taken, its download would come from here (the server resolves "..").
    write(os.path.join(sb.area, "escape_key.txt"), data)
    lines = [
        "../../escape_key.txt=%s" % line,
        "Resources/../../../escape_key2.txt=%s" % line,
        "%s/escape_abs_key.txt=%s" % (sb.outside, line),
        "Resources/escape_dest.gz=%s::%s::../../../escape_dest.txt" % (
            sb.put("mac/Resources/escape_dest.gz", packed), line),
        "Resources/escape_abs.gz=%s::%s::%s/escape_abs.txt" % (
            sb.put("mac/Resources/escape_abs.gz", packed), line, sb.outside),
    ]
    sb.republish(CLIENT_INI, add_lines(sb.template.product_text(CLIENT_INI), "mac", lines))


def hostile_patch_target(sb):
    patch = sb.put("mac/MacOS/evil_patch_", b"not a patch")
    victim = line_of(read(os.path.join(sb.outside, "victim.txt")))
    line = "MacOS/evil_patch_=%s::%s::../../../outside/victim.txt" % (patch, victim)
    sb.republish(CLIENT_INI, add_lines(sb.template.product_text(CLIENT_INI), "mac", [line]))


def hostile_patch_absolute(sb):
    patch = sb.put("common_client/update.app/evil_patch_", b"not a patch")
    victim = os.path.join(sb.outside, "victim.txt")
    line = "update.app/evil_patch_=%s::%s::%s" % (patch, line_of(read(victim)), victim)
    sb.republish(UPDATER_INI, add_lines(sb.template.product_text(UPDATER_INI), "common_client", [line]))


def hostile_deletions(sb):
    lines = ["../../../outside/victim.txt=1", "%s/linked=2" % sb.outside, "../../../outside=2",
             "Resources/../../../../outside/linked/victim.txt=11"]
    sb.republish(CLIENT_INI, add_lines(sb.template.product_text(CLIENT_INI), "delete", lines))


def hostile_commands(sb):
    lines = ['../../outside/evil.sh="mac"', '%s/evil.sh="mac"' % sb.outside]
    text = add_lines(sb.template.product_text(CLIENT_INI), "preinstall", lines)
    sb.republish(CLIENT_INI, add_lines(text, "postinstall", ['../../outside/evil.sh="mac", "x"']))


def plant_link(sb):
    link = os.path.join(sb.client, "Resources", "docs")
    os.symlink(os.path.join(sb.outside, "linked"), link)
    sb.planted.add("Resources/docs")


def planted_link_write(sb):
    plant_link(sb)
    data = b"written through a link\n"
    lines = ["Resources/docs/planted.txt=%s" % sb.put("mac/Resources/docs/planted.txt", data),
             "Resources/docs.gz=%s::%s::Resources/docs/victim.txt" % (
                 sb.put("mac/Resources/docs.gz", gzip.compress(data, mtime=0)), line_of(data))]
    sb.republish(CLIENT_INI, add_lines(sb.template.product_text(CLIENT_INI), "mac", lines))


def planted_link_delete(sb):
    plant_link(sb)
    lines = ["Resources/docs/victim.txt=1", "Resources/docs=2"]
    sb.republish(CLIENT_INI, add_lines(sb.template.product_text(CLIENT_INI), "delete", lines))


def wrong_hash2(sb):
    text = sb.template.product_text(CLIENT_INI)
    good = sandbox.sha512(os.path.join(sb.template.release.expected, "Resources/license.txt"))
    sb.republish(CLIENT_INI, text.replace(good, sha512_bytes(b"another licence")))


def older_release(sb):
    sb.area_changed = True
    shutil.rmtree(sb.version_dir)
    shutil.copytree(sb.template.older_area, sb.version_dir)


# -- odd releases: files of the updater whole, commands of the staged updater, long names

STAGED_TOOL = "update.app/Contents/MacOS/package_inst"
STAGED_COMMAND = "SharedSupport/" + STAGED_TOOL
LONG_NAME = 255  # bytes, the longest one path level takes


def release_lines(sb, common=(), mac=(), postinstall=(), drop=()):
    """Both product files with lines added to their common_client group (and, in the client's,
    to its mac and postinstall groups); lines whose key starts with one of drop left out."""
    for name in (UPDATER_INI, CLIENT_INI):
        text = "\n".join(line for line in sb.template.product_text(name).splitlines()
                         if not any(line.startswith(key) for key in drop)) + "\n"
        text = add_lines(text, "common_client", list(common))
        if name == CLIENT_INI:
            if mac:
                text = add_lines(text, "mac", list(mac))
            if postinstall:
                text = add_lines(text, "postinstall", list(postinstall))
        sb.republish(name, text)


def staged_tool(sb):
    """The updater's bundle gets a program of its own, whole and new, which step two's
    post-install command runs from the staged updater."""
    line = "%s=%s" % (STAGED_TOOL, sb.put("common_client/" + STAGED_TOOL,
                                          sandbox.command_script("staged_tool").encode()))
    release_lines(sb, common=[line], postinstall=['%s="mac", "done"' % STAGED_COMMAND])
    sb.planted.add("SharedSupport/" + STAGED_TOOL)


class DuringStepTwo:
    """Runs action(session folder) while step two's pre-install command (the release's
    preinstall.sh) holds, then lets it go on: a look at, or a change of, the session that
    step one left, before step two uses it."""

    def __init__(self, sb, action):
        self.sb, self.action, self.seen = sb, action, None
        self.hold = os.path.join(sb.files, "preinstall.hold")
        self.stopping = threading.Event()
        write(self.hold, "")
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while not self.stopping.is_set() and not os.path.exists(
                    os.path.join(self.sb.files, "preinstall.pid")):
                time.sleep(0.05)
            if self.stopping.is_set():
                return
            for name in self.sb.sessions():
                session = os.path.join(self.sb.tmp, name)
                if os.path.isdir(os.path.join(session, "SharedSupport", "update.app")):
                    self.seen = self.action(session)
        finally:
            if os.path.exists(self.hold):
                os.remove(self.hold)

    def stop(self):
        """After the start it watched: it acts on no later start."""
        self.stopping.set()
        self.thread.join(10)
        if os.path.exists(self.hold):
            os.remove(self.hold)


def change_staged_tool(sb):
    staged_tool(sb)

    def change(session):
        path = os.path.join(session, "SharedSupport", STAGED_TOOL)
        write(path, read(path) + b"# changed after step one\n", 0o755)
        return True
    sb.during = DuringStepTwo(sb, change)


def staged_tool_ran(sb):
    args = os.path.join(sb.files, "staged_tool.args")
    have = read(args).decode() if os.path.exists(args) else None
    installed = os.path.join(sb.client, "SharedSupport", STAGED_TOOL)
    ok = have == "--done\n" and read(installed) == sandbox.command_script("staged_tool").encode()
    return ok, "the staged updater's program ran (arguments %r) and is installed" % have


def staged_tool_refused(sb):
    ran = os.path.exists(os.path.join(sb.files, "staged_tool.args"))
    return (sb.during.seen is True and not ran,
            "the staged program, changed while step two held, did not run")


def whole_updater_file(sb):
    """The updater's notes come whole, not gzip-packed: a two-field line of common_client."""
    rel = "update.app/Contents/Resources/notes.txt"
    data = read(os.path.join(sb.template.release.expected, "SharedSupport", rel))
    release_lines(sb, common=["%s=%s" % (rel, sb.put("common_client/" + rel, data))],
                  drop=(rel + ".gz=",))
    sb.during = DuringStepTwo(sb, lambda session: read(os.path.join(session, "SharedSupport", rel)) == data)


def whole_updater_program(sb):
    """The updater program itself comes whole: its patch and its packed file leave the release."""
    data = read(os.path.join(sb.template.release.expected, UPDATER_REL))
    key = "update.app/Contents/MacOS/update"
    release_lines(sb, common=["%s=%s" % (key, sb.put("common_client/" + key, data))],
                  drop=(key + ".gz=", key + "_patch_="))


def staged_during_step_two(what):
    def check(sb):
        return sb.during.seen is True, "while step two held, the staged bundle had %s" % what
    return check


def long_names(sb):
    """Files of 255-byte names: a whole new file and a patched installed one of the client,
    and a packed new file of the updater, staged by step one and installed by step two."""
    tool = sb.template.tool
    whole = "Resources/" + "w" * LONG_NAME
    patched = "Resources/" + "p" * LONG_NAME
    staged = "update.app/Contents/Resources/" + "u" * LONG_NAME
    old, new = sandbox.prose(5000, 11), sandbox.edited(sandbox.prose(5000, 11), 12)
    write(os.path.join(sb.client, patched), old)
    work = os.path.join(sb.work, "long")
    os.makedirs(work, exist_ok=True)
    for rel, data in (("old", old), ("new", new)):
        write(os.path.join(work, rel), data)
    sandbox.run([tool, "make-patch", os.path.join(work, "old"), os.path.join(work, "new"),
                 os.path.join(work, "patch")])
    sandbox.run([tool, "pack", os.path.join(work, "new"), os.path.join(work, "packed")])
    packed_updater = gzip.compress(b"a file of the updater with a long name\n", mtime=0)
    mac = ["%s=%s" % (whole, sb.put("mac/" + whole, b"a file with a long name\n")),
           "Resources/long._lzma2_=%s::%s::%s" % (sb.put("mac/Resources/long._lzma2_",
                                                        read(os.path.join(work, "packed"))),
                                                 line_of(new), patched),
           "Resources/long_patch_=%s::%s::%s" % (sb.put("mac/Resources/long_patch_",
                                                       read(os.path.join(work, "patch"))),
                                                line_of(old), patched)]
    common = ["update.app/Contents/Resources/long.gz=%s::%s::%s" % (
        sb.put("common_client/update.app/Contents/Resources/long.gz", packed_updater),
        line_of(gzip.decompress(packed_updater)), staged)]
    release_lines(sb, common=common, mac=mac)
    sb.long = {whole: b"a file with a long name\n", patched: new,
               "SharedSupport/" + staged: gzip.decompress(packed_updater)}
    sb.planted.update(sb.long)


def long_names_installed(sb):
    wrong = [rel for rel, data in sb.long.items()
             if read(os.path.join(sb.client, rel)) != data]
    return not wrong, "the files of 255-byte names installed%s" % (
        (": wrong " + ", ".join(r[:40] for r in wrong)) if wrong else "")


# -- recovery: what a start that failed leaves must not fail the next one

UPDATER_NOTES = file_path("common_client", "update.app/Contents/Resources/notes.txt.gz")
CLIENT_PACKED = VERSION_PATH + CLIENT_INI + "._lzma2_"
UPDATER_PACKED = VERSION_PATH + UPDATER_INI + "._lzma2_"


def mended_hash(sb):
    """The updater's product file names a wrong hash for the notes' download; restore_area
    then serves the release as made, under the same version number."""
    good = sandbox.sha512(os.path.join(sb.version_dir, UPDATER_NOTES[len(VERSION_PATH):]))
    text = sb.template.product_text(UPDATER_INI)
    assert good in text
    sb.republish(UPDATER_INI, text.replace(good, sha512_bytes(b"not the notes")))


def fetched_again(packed, reused=()):
    """The good start fetched the product file (packed) again, and none of reused."""
    def check(requests, _sandbox):
        again = [p for p in reused if p in requests]
        ok = requests.count(packed) == 1 and requests.count(packed[:-len("._lzma2_")] + ".sig") == 1
        return ok and not again, "%s and its signature fetched again%s" % (
            packed[len(VERSION_PATH):], ", " + ", ".join(p[len(VERSION_PATH):] for p in reused) +
            " reused" if reused else "")
    return check


def older_product_once(sb):
    """Release 3.0.39's client product file and signature, correctly signed, in the place of
    3.0.41's; its files are not in the area. restore_area puts 3.0.41's back."""
    sb.area_changed = True
    for suffix in ("._lzma2_", ".sig"):
        shutil.copy(os.path.join(sb.template.older_area, CLIENT_INI + suffix),
                    os.path.join(sb.version_dir, CLIENT_INI + suffix))


def plant(sb, rel, data):
    write(os.path.join(sb.client, rel), data)


def release_files(sb, mac=(), common=(), delete=()):
    """Adds files to the release: (key, data) whole, or (key, data, destination) gzip-packed,
    in the client's group (mac) and the updater's (common_client, in both product files), and
    delete lines to the client's. Returns {path below the client: content}."""
    def lines(section, files):
        out = []
        for item in files:
            key, data = item[0], item[1]
            if len(item) == 2:
                out.append("%s=%s" % (ini_key(key), sb.put(section + "/" + key, data)))
                installed[("SharedSupport/" if section == "common_client" else "") + key] = data
            else:
                packed = gzip.compress(data, mtime=0)
                out.append("%s=%s::%s::%s" % (ini_key(key), sb.put(section + "/" + key, packed),
                                              line_of(data), item[2]))
                installed[("SharedSupport/" if section == "common_client" else "") + item[2]] = data
        return out

    installed = {}
    mac_lines, common_lines = lines("mac", mac), lines("common_client", common)
    for name in (UPDATER_INI, CLIENT_INI):
        text = add_lines(sb.template.product_text(name), "common_client", common_lines)
        if name == CLIENT_INI:
            text = add_lines(text, "mac", mac_lines)
            if delete:
                text = add_lines(text, "delete", list(delete))
        sb.republish(name, text)
    return installed


def ini_key(key):
    """A key as Qt writes it in an ini file (the release tool's format): letters, digits and
    "_-./" as they are, every other character escaped, %XX up to U+00FF, %UXXXX beyond."""
    out = []
    for char in key:
        if char.isascii() and (char.isalnum() or char in "_-./"):
            out.append(char)
        elif ord(char) <= 0xFF:
            out.append("%%%02X" % ord(char))
        else:
            out.append("%%U%04X" % ord(char))
    return "".join(out)


def installed_as_released(sb):
    wrong = [rel for rel, data in sb.released.items()
             if not os.path.isfile(os.path.join(sb.client, rel)) or read(os.path.join(sb.client, rel)) != data]
    aside = [rel for rel in tree(sb.client) if "\\" in rel]
    return not wrong and not aside, "the release's files in place%s%s" % (
        (": wrong " + ", ".join(wrong)) if wrong else "",
        ("; left aside " + ", ".join(aside)) if aside else "")


def file_to_folder(sb):
    """Installed files where the release has folders: Resources/extra in the client and
    Resources/extra in the updater's bundle."""
    for rel in ("Resources/extra", "SharedSupport/update.app/Contents/Resources/extra"):
        plant(sb, rel, b"a file that becomes a folder\n")
        sb.planted.add(rel)
    sb.released = release_files(
        sb, mac=[("Resources/extra/a.txt", b"a file in the new folder\n"),
                 ("Resources/extra/b.gz", b"a packed file in the new folder\n", "Resources/extra/sub/b.txt")],
        common=[("update.app/Contents/Resources/extra/c.txt", b"a file of the updater's new folder\n")])


def folder_to_file(sb):
    """Installed folders with files in them where the release has files: Resources/guide in the
    client (whose old file the release also deletes) and Resources/help in the updater's
    bundle."""
    for rel in ("Resources/guide/old.txt", "Resources/guide/sub/deep.txt",
                "SharedSupport/update.app/Contents/Resources/help/x.txt"):
        plant(sb, rel, b"in a folder that becomes a file\n")
    sb.planted.update(("Resources/guide", "SharedSupport/update.app/Contents/Resources/help"))
    sb.released = release_files(
        sb, mac=[("Resources/guide.gz", b"the guide, now a file\n", "Resources/guide")],
        common=[("update.app/Contents/Resources/help", b"the help, now a file\n")],
        delete=["Resources/guide/old.txt=1"])


ODD_NAMES = ("Resources/C#notes.txt", "Resources/what?.txt", "Resources/50% off.txt",
             "Resources/na\u00efve \u20ac.txt")


def odd_names(sb):
    """Names with '#', '?', a blank, '%' and non-ASCII characters: whole files of the client, a
    gzip-packed one, and a file of the updater's bundle (staged by step one)."""
    mac = [(rel, ("the file %s\n" % rel).encode()) for rel in ODD_NAMES]
    mac.append(("Resources/odd#1?.gz", b"unpacked from odd#1?.gz\n", "Resources/odd #1?.txt"))
    sb.released = release_files(
        sb, mac=mac, common=[("update.app/Contents/Resources/C#tool.txt", b"a file of the updater\n")])
    sb.planted.update(sb.released)


def requested_as_named(requests, _sandbox):
    want = [file_path("mac", urllib.parse.quote(rel)) for rel in ODD_NAMES]
    wrong = [p for p in want if requests.count(p) != 1]
    return not wrong, "each name asked for once, percent-encoded%s" % (
        (": not " + ", ".join(wrong)) if wrong else "")


LEFTOVER = "korvane_temp_3"  # a session folder an earlier version of the updater left
RECORD_UNWRITABLE = ("Error|Unable to write the session record <client>/SharedSupport/update.ini: the "
                     "update needs write access to the client's folder.|Ok|Critical")


def readonly_client(sb):
    """The client bundle cannot be written by the updater (readonly_folder.c, root included);
    restore_area makes it writable again. In TMPDIR, the full session folder of a step one
    that an earlier version of the updater left a day ago: its staged record names it and this
    client, whose record names nothing."""
    sb.readonly = sb.bundle
    sb.restorers.append(lambda: setattr(sb, "readonly", None))
    leftover = os.path.join(sb.tmp, LEFTOVER)
    write(os.path.join(leftover, UPDATER_INI), sb.template.product_text(UPDATER_INI))
    write(os.path.join(leftover, "SharedSupport", "update.app", "Contents", "MacOS", "update"),
          read(os.path.join(sb.client, UPDATER_REL)), 0o755)
    write(os.path.join(leftover, "SharedSupport", "update.ini"),
          "[current]\nversion=%d\ndir=%s\nkv3dir=%s/\ntype=client_macosx\n" % (NEW_NUMBER, leftover, sb.client))
    day_ago = time.time() - 86400
    for folder, _, _ in os.walk(leftover):
        os.utime(folder, (day_ago, day_ago))


def readonly_record(sb):
    """The client bundle cannot be written by the updater (readonly_folder.c, root included),
    and its update.ini is there, with the [update] group only: the record cannot be written
    into it, and the session folder made for the run goes."""
    write(os.path.join(sb.client, SESSION_RECORD), "[update]\nstreams=6\n")
    sb.readonly = sb.bundle
    sb.restorers.append(lambda: setattr(sb, "readonly", None))


def no_download(requests, _sandbox):
    return not requests, "requests of %s" % ", ".join(requests[:5]) if requests else "no download asked for"


def leftover_removed(sb):
    return not os.path.lexists(os.path.join(sb.tmp, LEFTOVER)), "the session folder %s of an earlier updater " \
        "removed" % LEFTOVER


# -- clients: other installed clients of the same user share TMPDIR and its session folders

# The client's bundle must carry its name (the updater starts it by that name): the second is
# installed in a folder of its own.
SECOND_CLIENT = os.path.join("Applications", "second", sandbox.CLIENT_APP)


class OtherClient:
    """A second installed client of the user, and what its failed start left."""

    def __init__(self, client):
        self.client = client
        self.session = None  # its session folder
        self.kept = None  # the session folder's tree after its start
        self.had = set()  # the area's paths it holds, downloaded whole and right


def second_client_unstaged(sb):
    """A second client, installed beside the first, whose step one was killed before its
    staging: while its install command ran, every download done. Its record names its session
    folder, which holds those downloads and no staged record."""
    other = OtherClient(os.path.join(sb.root, SECOND_CLIENT, "Contents"))
    shutil.copytree(sb.template.release.installed, other.client, symlinks=True)
    hold, pid_file = (os.path.join(sb.files, "stage_check" + suffix) for suffix in (".hold", ".pid"))
    open(hold, "w").close()
    known = len(sb.requests())
    process = sb.start_updater(name="second_client_killed", program=os.path.join(other.client, UPDATER_REL))
    deadline = time.monotonic() + START_TIMEOUT
    command = sb.wait_for("the second client's install command to hold",
                          lambda: os.path.exists(pid_file) and read(pid_file).decode().strip(), deadline)
    process.kill()
    process.wait(10)
    sb.end_pids([int(command)])
    os.remove(hold)
    os.remove(pid_file)
    record = os.path.join(other.client, SESSION_RECORD)
    text = read(record).decode(errors="replace") if os.path.exists(record) else ""
    named = [n for n in sb.sessions() if "dir=%s\n" % os.path.join(sb.tmp, n) in text]
    sb.check("the second client's step one killed while its install command ran, its record names its "
             "session folder (%s)" % (", ".join(named) or "none"), len(named) == 1)
    other.session = os.path.join(sb.tmp, named[0])
    sb.check("its session folder holds no staged record",
             not os.path.lexists(os.path.join(other.session, SESSION_RECORD)))
    for entry in sb.requests()[known:]:
        rel = urllib.parse.unquote(entry["path"][len(VERSION_PATH):])
        local = os.path.join(other.session, rel.split("/", 1)[1] if "/" in rel else rel)
        area = os.path.join(sb.version_dir, rel)
        if os.path.isfile(local) and os.path.isfile(area) and read(local) == read(area):
            other.had.add(entry["path"])
    sb.check("it holds %d downloads" % len(other.had), other.had)
    other.kept = tree(other.session)
    sb.other = other
    sb.other_sessions.add(named[0])


def second_session_kept(sb):
    have = tree(sb.other.session)
    return have == sb.other.kept, "the second client's session folder %s as it was%s" % (
        os.path.basename(sb.other.session), (": " + difference(have, sb.other.kept)) if have != sb.other.kept else "")


def second_client_resumes(sb):
    """The second client's own start: it resumes its session, fetches nothing it holds, and
    completes."""
    other = sb.other
    start = sb.start("second_client_resumes", client=other.client)
    again = sorted(p[len(VERSION_PATH):] for p in other.had if p in start.requests)
    have = client_tree(other.client)
    left = sb.sessions()
    ok = (start.outcome == DONE and not again and have == sb.template.expected_tree and
          start.client == "kv3client_mac " + NEW_VERSION and not left and
          not os.path.exists(os.path.join(other.client, SESSION_RECORD)))
    detail = "the second client's start resumes its session and completes (%s), none of its %d downloads " \
        "fetched again" % (start.describe(), len(other.had))
    if not ok:
        detail += " [outcome %s; fetched again: %s; client: %s; session folders left: %s]" % (
            start.outcome, ", ".join(again) or "none", difference(have, sb.template.expected_tree) or "as released",
            ", ".join(left) or "none")
    return ok, detail


def timed_out(path):
    return r"file %s timed out" % re.escape(path[len(VERSION_PATH):])


def returned(path, status):
    return r"^%s returned %d$" % (re.escape(path[len(VERSION_PATH):]), status)


def unable(path):
    return r"^Unable to download %s$" % re.escape(path[len(VERSION_PATH):])


# -- bounds on what servers send

# What a hostile answer may add to the updater's resident memory, and the point past which the
# driver ends an updater rather than let it take the machine's memory.
MEMORY_BOUND = 64 << 20
MEMORY_CEILING = 2 << 30
# The slowed-down updater's niceness: beside a busy loop on its CPU it gets about a tenth of it.
SLOW_NICE = 10
# The hostile server's niceness meanwhile (the driver runs as root, as CI does; elsewhere the
# server keeps its own).
SERVER_NICE = -10
_cpus = sorted(os.sched_getaffinity(0))
_slow_cpus = [0]
_slow_lock = threading.Lock()


def next_slow_cpu():
    """A CPU for the next slowed-down case, the last ones first, one case each as far as they go."""
    with _slow_lock:
        cpu = _cpus[-1 - _slow_cpus[0] % len(_cpus)]
        _slow_cpus[0] += 1
        return cpu


def status_kib(pid, field):
    """A field of /proc/<pid>/status in KiB, or None once the process has gone."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def log_says(text):
    def check(sb):
        lines = sum(read(path).decode(errors="replace").count(text) for path in sb.logs())
        return lines > 0, "the log says \"%s\" (%d times)" % (text, lines)
    return check


LARGE_FILE = "Resources/large.dat"
LARGE = file_path("mac", LARGE_FILE)


def large_file_bytes():
    return random.Random(9).randbytes(64 << 20)


def large_file_chunk(sb):
    """A new large file in the client's product file, sent as one chunk of 1 TiB: its bytes,
    then filler without end."""
    line = "%s=%s" % (LARGE_FILE, sb.put("mac/" + LARGE_FILE, made_once(large_file_bytes)))
    sb.republish(CLIENT_INI, add_lines(sb.template.product_text(CLIENT_INI), "mac", [line]))
    sb.set_rules([{"path": LARGE, "chunked": True, "endless": True}])
    sb.planted.add(LARGE_FILE)


def large_file_installed(sb):
    path = os.path.join(sb.client, LARGE_FILE)
    ok = os.path.isfile(path) and sandbox.sha512(path) == hashlib.sha512(made_once(large_file_bytes)).hexdigest()
    return ok, "%s installed as released" % LARGE_FILE


def gz_asked_as_stored(sb):
    asked = [entry.get("accept_encoding") for entry in sb.requests() if entry["path"].endswith(".gz")]
    return bool(asked) and all(a == "identity" for a in asked), \
        "every .gz asked for as stored (Accept-Encoding: %s)" % ", ".join(sorted(set(map(str, asked))))


EMPTY_FILE = "Resources/empty.dat"
EMPTY = file_path("mac", EMPTY_FILE)
GOOD_VERSIONS = ["--channels", "stable:%d:%s" % (NEW_NUMBER, NEW_VERSION)]
QUERY_FAILED = "Error|Failed to query latest client\\nversion from update server.|Abort|Critical"
HUGE_BANNER = "banner/huge.png"
BANNER_TOO_LARGE = "Banner size too large"
VERSION_TOO_LONG = "Version answer longer than 1048576 bytes, aborted"
# The box shows the version string cut to its first 32 characters.
BAD_VERSION_BOX = "Error|Update server returned invalid version (%s...)|Ok|Critical" % (
    NEW_VERSION + "x" * (32 - len(NEW_VERSION)))


def varint32(value):
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | 0x80 if value else byte)
        if not value:
            return bytes(out)


_made = {}
_made_lock = threading.Lock()


def made_once(make):
    """make() once per run, for every case that asks (cases run on threads)."""
    with _made_lock:
        if make not in _made:
            _made[make] = make()
        return _made[make]


def packed_declaring_4gib():
    """A packed product file that declares 4 GiB less two bytes (the most a container
    restores): LZMA2 chunks of 2 MiB of zeros, each resetting the dictionary so that one
    chunk serves again and again, and the engine CRC of what they decode to, so that nothing
    but a bound on the declared size keeps it from being decoded and written whole."""
    chunk = 2 << 20
    full, rest = divmod((4 << 30) - 2, chunk)

    def lzma2(size):  # one chunk, without the end marker
        return lzma.compress(bytes(size), format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2}])[:-1]

    zeros, crc = bytes(chunk), 0
    for _ in range(full):
        crc = zlib.crc32(zeros, crc)
    crc = zlib.crc32(bytes(rest), crc)
    item = b"\0" + varint32(full * chunk + rest) + lzma2(chunk) * full + lzma2(rest) + b"\0"
    return varint32(0x7EA1769) + varint32(crc ^ 0xFFFFFFFF) + varint32(1) + item


def huge_banner_png():
    """A PNG of 20,000 x 20,000 pixels, one bit each, that packs into 48 KB: well inside the
    banner's byte bound, 1.6 GB once decoded."""
    side = 20000
    row = b"\0" + bytes((side + 7) // 8)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * side, 9)) + chunk(b"IEND", b""))


def product_file_4gib(sb):
    sb.put(UPDATER_INI + "._lzma2_", made_once(packed_declaring_4gib))


def empty_file_endless(sb):
    """A new empty file in the client's product file, its body followed by filler without end."""
    line = "%s=%s" % (EMPTY_FILE, sb.put("mac/" + EMPTY_FILE, b""))
    sb.republish(CLIENT_INI, add_lines(sb.template.product_text(CLIENT_INI), "mac", [line]))
    sb.set_rules([{"path": EMPTY, "endless": True}])
    sb.planted.add(EMPTY_FILE)


def empty_file_installed(sb):
    path = os.path.join(sb.client, EMPTY_FILE)
    size = os.path.getsize(path) if os.path.isfile(path) else None
    return size == 0, "%s installed with %s bytes" % (EMPTY_FILE, size)


def huge_banner_cache(sb):
    write(os.path.join(sb.tmp, "korvane_banner.jpg"), made_once(huge_banner_png), 0o600)
    write(os.path.join(sb.tmp, "korvane_banner.txt"), "http%3A%2F%2F127.0.0.1%2F", 0o600)


def huge_banner_served(sb):
    """The banner server names the huge image, which the download area serves; no cache."""
    sb.seed_banner = False
    write(os.path.join(sb.area, HUGE_BANNER), made_once(huge_banner_png))
    sb.area_changed = True
    url = "http://127.0.0.1:%d/" % sb.download_port
    sb.start_banner_responder(sb.settings["KV_BANNER_SERVER_HOST"],
                              (url + HUGE_BANNER + ",http://127.0.0.1/").encode())

    def good():
        sb.banner.reply = (url + "banner/korvane_banner.png,http://127.0.0.1/").encode()
    sb.restorers.append(good)


def huge_banner_chunk(sb):
    """The banner server names the huge image, which the area sends as one chunk of 1 TiB."""
    huge_banner_served(sb)
    sb.set_rules([{"path": "/" + HUGE_BANNER, "chunked": True, "endless": True}])


def banner_dropped(steps):
    def check(sb):
        lines = sum(read(path).decode(errors="replace").count(BANNER_TOO_LARGE) for path in sb.logs())
        return lines == steps, "the banner dropped in both steps (%d log lines \"%s\")" % (
            lines, BANNER_TOO_LARGE)
    return check


def versions_answer(options):
    def setup(sb):
        sb.serve_versions(options(sb) if callable(options) else options)
        sb.restorers.append(lambda: sb.serve_versions(GOOD_VERSIONS))
    return setup


def huge_version_string(sb):
    """A stable entry whose version string is 1,000,000 characters long (a valid Versions
    message of 1 MB, inside the answer's bound)."""
    sys.path.insert(0, sandbox.SERVERS)
    import version_server
    path = os.path.join(sb.files, "versions.bin")
    write(path, version_server.versions(1, [("stable", NEW_NUMBER, NEW_VERSION + "x" * (10 ** 6 - 6))]))
    return ["--body-file", path]


# -- start: the end of step one, which leaves the arguments file and the starter script in the
# temporary folder and runs the script, whose launcher starts the staged updater

ARGS_FILE, STARTER_SCRIPT = "kv3clientupdateargs", "update.sh"
NOT_STARTED = r"^Step two of the update could not be started from the temporary folder <tmp>$"
# A temporary folder whose path the shell would take apart: '(', '&', a single quote, '$',
# blanks, and characters outside Latin-1 and ASCII.
SHELL_TMP = "tmp (a&b) it's $HOME \u00fc\u20ac"


def failing_writes(mode, *names):
    """The updater runs with failing_writes.c preloaded: the writes of the files names fail as
    mode says (enospc, short, drop, close). The good start runs without it."""
    def setup(sb):
        library = os.path.join(sb.build, "tests", "e2e", "libkv_failing_writes.so")
        if not os.path.exists(library):
            raise CheckFailed("no %s: build the target kv_failing_writes" % library)
        sb.failing = (library, mode, ",".join(names))
        sb.restorers.append(lambda: setattr(sb, "failing", None))
    return setup


def left_for_the_next_start(sb):
    """What a step one that could not start step two leaves: its session folder with the
    staged updater, the session record naming it, and no arguments file."""
    session = os.path.join(sb.tmp, "korvane_temp_0")
    staged = os.path.isfile(os.path.join(session, sandbox.UPDATER_REL))
    record = os.path.join(sb.client, SESSION_RECORD)
    named = os.path.exists(record) and ("dir=%s" % session) in read(record).decode(errors="replace")
    args = os.path.lexists(os.path.join(sb.tmp, ARGS_FILE))
    return (staged and named and not args,
            "the session folder with the staged updater and the record naming it kept, no arguments "
            "file (staged %s, record %s, arguments file %s)" % (staged, named, args))


def resumed(requests, _sandbox):
    again = sorted({p[len(VERSION_PATH):] for p in requests if p.startswith(VERSION_PATH + "common_client/")})
    return not again, "the session resumed, no file of the updater fetched again%s" % (
        (": " + ", ".join(again)) if again else "")


def shell_characters_in_tmp(sb):
    moved = os.path.join(sb.root, SHELL_TMP)
    os.rename(sb.tmp, moved)
    sb.tmp = moved


def step_two_from_the_tmp(sb):
    staged = os.path.join(sb.tmp, "korvane_temp_0", sandbox.UPDATER_REL)
    starts = sb.started(staged, every=True)
    return len(starts) == 1, "step two started once, from %s" % sb.shorten(staged)


def at_the_lock_name(plant):
    """Something planted at the lock's name in TMPDIR before the start."""
    def setup(sb):
        plant(os.path.join(sb.tmp, sandbox.LOCK_NAME))
    return setup


def plant_foreign_file(path):
    # As a run under sudo leaves it, seen from another user: here root's start finds a file of
    # nobody's.
    write(path, "left by another user\n", 0o600)
    os.chown(path, 65534, 65534)


def lock_made_anew(sb):
    """The lock file made anew where the entry stood: the user's, mode 0600, holding nothing but
    what the updaters note in it (step two's note of itself, once it held the lock)."""
    path = os.path.join(sb.tmp, sandbox.LOCK_NAME)
    info = os.lstat(path) if os.path.lexists(path) else None
    text = read(path) if info is not None and stat.S_ISREG(info.st_mode) else b""
    note = not text or (text.startswith(b"kv3 step two ") and text.endswith(b"\n") and text.count(b"\n") == 2)
    ok = (info is not None and stat.S_ISREG(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o600
          and info.st_uid == os.geteuid() and note)
    return ok, "the lock file made anew: %s" % (
        "a file of the user's, mode 0600" if ok else
        "nothing there" if info is None else "mode %o, owner %d, %d bytes" % (info.st_mode, info.st_uid, info.st_size))


# -- handover: step one keeps the updater lock while step two starts, lets go of it once the
# staged updater waits for it, and says that it succeeded only once step two holds it; an answer
# to the restart question ends the run at once

SLOW_LEFTOVER = "korvane_temp_5"  # a session folder of an updater that ended, which no record names
SLOW_FILES = 300
SLOW_MS = 200  # each deletion of step one in that folder: a minute for the whole folder
WAITED = "Updater lock held, waiting"  # what a staged updater logs when it must wait for the lock
TAKEN = "Updater lock taken after"  # and when its wait has got the lock
GAVE_UP = "Updater lock still held after"  # and when it gave up
LET_GO = "Updater lock let go for step two"  # what step one logs when it lets go for step two


def staged_logs(sb):
    """The log texts of the staged updaters that ran (step two), one list per log file."""
    found = []
    for path in sb.logs():
        lines = read(path).decode(errors="replace").splitlines()
        if any("parseCommandLineOptions" in line and "/korvane_temp_" in line for line in lines) or any(
                WAITED in line for line in lines):
            found.append(lines)
    return found


def took_the_lock_from_step_one(sb):
    """Step two waited for the updater lock, which step one kept while step two started, and
    its wait got it (it gave up on none)."""
    logs = staged_logs(sb)
    taken = [line for lines in logs for line in lines if TAKEN in line]
    gave_up = [line for lines in logs for line in lines if GAVE_UP in line]
    ok = bool(logs) and bool(taken) and not gave_up
    return ok, "step two took the updater lock from step one%s" % (
        (": " + sandbox.LINE.sub(r"\1", (gave_up or taken)[0])) if gave_up or taken else
        ": no log of step two" if not logs else ": it never got it")


def slow_step_one_sweep(sb):
    """In TMPDIR a session folder of 300 files that an updater which ended left a day ago and no
    record names, and a slow disk for step one (slow_deletes.c, in the installed updater's own
    process only): each of its deletions there waits 200 ms, so that its start-up sweep of the
    folder would last a minute. restore_area takes the slow disk away."""
    library = os.path.join(sb.build, "tests", "e2e", "libkv_slow_deletes.so")
    if not os.path.exists(library):
        raise CheckFailed("no %s: build the target kv_slow_deletes" % library)
    leftover = os.path.join(sb.tmp, SLOW_LEFTOVER)
    for n in range(SLOW_FILES):
        write(os.path.join(leftover, "part%03d.dat" % n), b"left by an updater that ended\n")
    day_ago = time.time() - 86400
    os.utime(leftover, (day_ago, day_ago))
    sb.slow = (library, leftover, sb.updater())
    sb.restorers.append(lambda: setattr(sb, "slow", None))


def swept_in_time(sb):
    ok, detail = took_the_lock_from_step_one(sb)
    gone = not os.path.lexists(os.path.join(sb.tmp, SLOW_LEFTOVER))
    return ok and gone, "%s; the session folder %s that the slow sweep left removed by step two%s" % (
        detail, SLOW_LEFTOVER, "" if gone else ": still there")


class StepOneStopper:
    """Stops step one (SIGSTOP) from the moment it has let go of the updater lock for step two
    until step two has ended: step one looks for step two's note only after step two is gone.
    The launcher holds the staged updater until step one is stopped, and step two is stopped
    while step one lets go, so that step one cannot see its note before it is stopped itself."""

    def __init__(self, sb):
        self.sb = sb
        self.stopped = self.continued = False
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def until(self, done):
        while not self.stopping.is_set():
            value = done()
            if value:
                return value
            time.sleep(0.002)
        return None

    def run(self):
        sb = self.sb
        lock = os.path.join(sb.tmp, sandbox.LOCK_NAME)
        if not self.until(lambda: any(event == "holding" for event, _, _ in sb.recorded())):
            return
        process = next((p for name, p in list(sb.processes) if name == "bad"), None)
        if not process or process.poll() is not None:
            return
        one = process.pid
        os.kill(one, signal.SIGSTOP)  # holding the lock
        os.remove(sb.launch_hold())
        staged = self.until(lambda: sb.started(sandbox.STAGED))
        if not staged or not self.until(lambda: os.path.exists(lock) and
                                        read(lock).startswith(b"kv3 step two waiting ")):
            os.kill(one, signal.SIGCONT)
            return
        os.kill(staged, signal.SIGSTOP)
        os.kill(one, signal.SIGCONT)
        let_go = self.until(lambda: any(LET_GO in read(path).decode(errors="replace") for path in sb.logs()))
        os.kill(one, signal.SIGSTOP)
        os.kill(staged, signal.SIGCONT)
        self.stopped = bool(let_go)
        self.until(lambda: sb.exited(staged) is not None)
        self.continued = sb.exited(staged) is not None
        os.kill(one, signal.SIGCONT)

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


def stopped_step_one(sb):
    sb.step_two_first = True
    open(sb.launch_hold(), "w").close()

    def restore():
        sb.step_two_first = False
        if os.path.exists(sb.launch_hold()):
            os.remove(sb.launch_hold())
    sb.restorers.append(restore)
    sb.during = StepOneStopper(sb)


def held_through_step_two(sb):
    ok, detail = took_the_lock_from_step_one(sb)
    held = sb.during.stopped and sb.during.continued
    return ok and held, "step one stopped from its letting go of the lock to step two's end (%s); %s" % (
        "so it was" if held else "stopped %s, let go after step two %s" % (sb.during.stopped, sb.during.continued),
        detail)


# Install commands that act up on their first run only, as after a restart of the computer
# the condition they look for is met: they note it in $KVDEMO_OUT (else $TMPDIR).
ASK_RESTART_COMMAND = """#!/bin/sh
# Asks for a restart of the computer, once.
out="${KVDEMO_OUT:-$TMPDIR}"
[ -e "$out/restart.asked" ] && exit 0
: > "$out/restart.asked"
exit 1010
"""
HANG_COMMAND = """#!/bin/sh
# Hangs for good, once, with a child of its own; notes both pids.
out="${KVDEMO_OUT:-$TMPDIR}"
[ -e "$out/hang.pid" ] && exit 0
sleep 100000 &
echo $! > "$out/hang.child"
echo $$ > "$out/hang.pid"
wait
"""


def restart_then_hang(sb):
    """Two pre-install commands of step two before the release's own (the group runs in the order
    of the keys): ask_restart.sh exits with 1010, hang.sh then hangs for good, each on its first
    run only (the good start resumes the session with the same product file). The box answerer
    says Yes to the restart question only once hang.sh runs."""
    mac = ["ask_restart.sh=%s" % sb.put("mac/ask_restart.sh", ASK_RESTART_COMMAND.encode()),
           "hang.sh=%s" % sb.put("mac/hang.sh", HANG_COMMAND.encode())]
    text = add_lines(sb.template.product_text(CLIENT_INI), "mac", mac)
    sb.republish(CLIENT_INI, add_lines(text, "preinstall", ['ask_restart.sh="mac"', 'hang.sh="mac"']))
    sb.planted.update(("ask_restart.sh", "hang.sh"))
    sb.box_env = {"KV_BOX_ANSWERS": "Confirm reboot=Yes", "KV_BOX_WAIT_FOR": os.path.join(sb.files, "hang.pid")}
    sb.restorers.append(lambda: setattr(sb, "box_env", {}))


def hang_ended(sb):
    pids = []
    for name in ("hang.pid", "hang.child"):
        path = os.path.join(sb.files, name)
        pids.append(int(read(path).strip()) if os.path.exists(path) else None)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and any(p and sandbox.pid_alive(p) for p in pids):
        time.sleep(0.05)
    running = [p for p in pids if p and sandbox.pid_alive(p)]
    marker = os.path.exists(os.path.join(sb.tmp, "kv3_force_update"))
    for pid in running:
        os.kill(pid, signal.SIGKILL)
    return all(pids) and not running and marker, (
        "the hanging command and its child ended with the run (pids %s%s); kv3_force_update in TMPDIR%s" % (
            pids, ", still running: %s" % running if running else "", "" if marker else ": missing"))


# -- names: sizes and spellings as the lines give them

SIZE_ZERO, SIZE_TEXT = "Resources/size0.dat", "Resources/sizex.dat"


def sizes_unknown(sb):
    """New files with bytes whose lines give no size: 0 and a text that is no number."""
    sb.released = {}
    lines = []
    for rel, size in ((SIZE_ZERO, "0"), (SIZE_TEXT, "x")):
        data = ("the bytes of %s, whose line gives size %s\n" % (rel, size)).encode() * 100
        sb.put("mac/" + rel, data)
        lines.append("%s=%s::%s" % (rel, sha512_bytes(data), size))
        sb.released[rel] = data
    sb.republish(CLIENT_INI, add_lines(sb.template.product_text(CLIENT_INI), "mac", lines))
    sb.planted.update(sb.released)


def requested_once(*rels):
    def check(requests, _sandbox):
        paths = [file_path("mac", rel) for rel in rels]
        wrong = ["%s %d times" % (p, requests.count(p)) for p in paths if requests.count(p) != 1]
        return not wrong, "each asked for once%s" % ((": " + ", ".join(wrong)) if wrong else "")
    return check


COMPOSED = "Resources/caf\u00e9.txt"  # U+00E9
DECOMPOSED = "Resources/cafe\u0301.txt"  # 'e' and the combining acute accent U+0301


def renamed_between_forms(sb):
    """On a stand-in of a volume that takes both spellings of a name as one (normalising_folder.c
    preloaded; it keeps the composed one), the installed notes "cafe\u0301.txt" of the old
    release become "caf\u00e9.txt" of the new one, whose product file also deletes the old
    spelling."""
    sb.normalising = sb.bundle
    plant(sb, COMPOSED, b"the notes of 3.0.40\n")
    sb.released = release_files(sb, mac=[(COMPOSED, b"the notes of 3.0.41\n")],
                                delete=["%s=1" % ini_key(DECOMPOSED)])
    sb.planted.update(sb.released)


# -- special: an installed file of the release that is no regular file

STEP_ONE_NOTES = "SharedSupport/update.app/Contents/Resources/notes.txt"


def special_entry(rel, make):
    """The installed file rel is replaced by what make(path) plants there: a FIFO, or a link to
    a device that reads without end. The release's file takes its place."""
    def setup(sb):
        path = os.path.join(sb.client, rel)
        os.remove(path)
        make(path)
    return setup


def link_to_dev_zero(path):
    os.symlink("/dev/zero", path)


# -- sparse: an installed file of the release far longer than any size its lines give

SPARSE_SIZE = 1 << 40


def sparse_client_program(sb):
    """The installed client program grown to a sparse file of 1 TiB (ftruncate), its first
    bytes those of the installed build: hashing it whole would take about an hour."""
    os.truncate(os.path.join(sb.client, CLIENT_REL), SPARSE_SIZE)


INVALID_LINE = r"^Warning: product ini contains invalid line in section %s$"
NOT_VERIFIED = (r"^Signature check failed for <tmp>/korvane_temp_\d+/%s$",
                r"^Could not verify the product ini file\. Aborting$")

CASES = [
    # -- transfers
    Case("wrong_hash", "transfer", "A file with a wrong hash: every download of Resources/readme.txt has its "
         "sixth byte flipped (step two)",
         rules({"path": README, "flip": 5}), FAIL_TWO,
         (r"^Signature check failed for <tmp>/korvane_temp_0/Resources/readme\.txt$",),
         requests=attempts_of(README, 1)),
    Case("cut_length", "transfer", "A body cut short after 100 bytes, its length announced: every attempt at "
         "the library's packed file (step two)",
         rules({"path": LIBRARY, "cut_after": 100}), FAIL_TWO, (r"^Connection closed$", unable(LIBRARY)),
         requests=attempts_of(LIBRARY, 5)),
    Case("cut_open", "transfer", "A body cut short with no length announced: the packed product file ends "
         "after 40 bytes, first attempt (step two)",
         rules({"path": VERSION_PATH + CLIENT_INI + "._lzma2_", "cut_after": 40, "length": "none",
                "attempt": 1}), FAIL_TWO,
         (r"^Could not unpack '<tmp>/korvane_temp_0/kv3_client_macosx\.ini\._lzma2_' to "
          r"'<tmp>/korvane_temp_0/kv3_client_macosx\.ini'$",)),
    Case("endless_sized", "transfer", "An endless body where the product file gives the size: "
         "Resources/readme.txt followed by filler without end, every attempt (step two)",
         rules({"path": README, "endless": True}), DONE,
         (r"^Downloading mac/Resources/readme\.txt finished$",),
         requests=attempts_of(README, 1)),
    Case("endless_open", "transfer", "An endless body of open length: the signature update_macosx.ini.sig "
         "followed by filler without end, every attempt (step one)",
         rules({"path": UPDATER_SIG, "endless": True}), FAIL_ONE,
         (r"^Download of update_macosx\.ini\.sig is longer than 67108864 bytes$", unable(UPDATER_SIG)),
         requests=attempts_of(UPDATER_SIG, 5)),
    Case("stall", "transfer", "A stall: the first attempt at the library's packed file sends 64 bytes, then "
         "nothing until the updater gives up; the second is served (step two)",
         rules({"path": LIBRARY, "attempt": 1, "stall_after": 64}), DONE, (timed_out(LIBRARY),),
         requests=attempts_of(LIBRARY, 2)),
    Case("trickle", "transfer", "A trickle: Info.plist in pieces of 128 bytes, 3 s apart, every attempt "
         "(step two)",
         rules({"path": PLIST, "trickle": [128, 3]}), DONE, (r"^Downloading mac/Info\.plist finished$",),
         requests=attempts_of(PLIST, 1)),
    # -- status storms
    Case("storm_404", "status", "A 404 storm: every request of the updater program's patch (step one)",
         rules({"path": UPDATER, "status": 404}), FAIL_ONE, (returned(UPDATER, 404), unable(UPDATER)),
         requests=attempts_of(UPDATER, 5)),
    Case("storm_500", "status", "A 500 storm: every request of the client program's patch (step two)",
         rules({"path": PATCH, "status": 500}), FAIL_TWO, (returned(PATCH, 500), unable(PATCH)),
         requests=attempts_of(PATCH, 5)),
    Case("storm_302", "status", "A 302 storm: every request of kv3_client_macosx.ini.sig is redirected to "
         "the file itself (step two)",
         lambda sb: sb.set_rules([{"path": CLIENT_SIG, "status": 302, "location": sb.url(CLIENT_SIG)}]),
         FAIL_TWO, (returned(CLIENT_SIG, 302), unable(CLIENT_SIG)), requests=attempts_of(CLIENT_SIG, 5)),
    # -- signatures and releases
    Case("other_key", "signature", "A product file signed with the other test key: kv3_client_macosx.ini.sig "
         "(step two)",
         sign_with_other_key, FAIL_TWO, tuple(t.replace("%s", re.escape(CLIENT_INI)) for t in NOT_VERIFIED)),
    Case("sig_cut", "signature", "A signature file cut short: update_macosx.ini.sig ends after 64 of its 128 "
         "bytes, no length announced (step one)",
         rules({"path": UPDATER_SIG, "cut_after": 64, "length": "none"}), FAIL_ONE,
         tuple(t.replace("%s", re.escape(UPDATER_INI)) for t in NOT_VERIFIED)),
    Case("older", "signature", "A correctly signed product file of an older version: release 3.0.39 served "
         "as 641 to the installed 3.0.40",
         older_release, DONE, (r"^Update successfully finished$",), tree="older"),
    # -- product files whose paths leave the client folder
    Case("paths_keys", "paths", "File keys and destinations that leave their folders: \"..\" keys, an absolute "
         "key, \"..\" and absolute destinations, beside the release's lines (step two)",
         hostile_keys, DONE, (INVALID_LINE % "mac",), requests=no_request_matching(r"escape")),
    Case("paths_patch", "paths", "A patch target that leaves the client folder (\"..\"), beside the release's "
         "lines (step two)",
         hostile_patch_target, FAIL_TWO, (INVALID_LINE % "mac",), requests=no_request_matching(r"evil")),
    Case("paths_patch_abs", "paths", "An absolute patch target in the updater's product file, beside its "
         "line (step one)",
         hostile_patch_absolute, FAIL_ONE, (INVALID_LINE % "common_client",),
         requests=no_request_matching(r"evil")),
    Case("paths_delete", "paths", "Delete keys that leave the client folder: \"..\" and absolute, plain and "
         "recursive (step two)",
         hostile_deletions, DONE, (INVALID_LINE % "delete",)),
    Case("paths_command", "paths", "Install commands that leave the session folder: \"..\" and absolute, "
         "pre- and post-install (step two)",
         hostile_commands, DONE, (INVALID_LINE % "preinstall", INVALID_LINE % "postinstall")),
    Case("link_write", "paths", "A planted link: Resources/docs in the installed client leads outside; the "
         "product file writes Resources/docs/planted.txt and Resources/docs/victim.txt (step two)",
         planted_link_write, FAIL_TWO,
         (r"^Could not (unzip|copy) '<tmp>/korvane_temp_0/Resources/docs(\.gz|/planted\.txt)' to "
          r"'<client>/Resources/docs/(victim|planted)\.txt'$", r"^rolling back file updates$")),
    Case("link_delete", "paths", "A planted link: Resources/docs leads outside; the product file deletes "
         "Resources/docs/victim.txt and, recursively, Resources/docs (step two)",
         planted_link_delete, DONE, (r"^Deleted file '<client>/Resources/docs'$",)),
    Case("wrong_hash2", "paths", "A correctly signed product file whose hash2 of Resources/license.txt is "
         "wrong: the replacement fails after others were made (step two)",
         wrong_hash2, FAIL_TWO, (r"^Signature check failed for <client>/Resources/license\.txt$",
                                 r"^rolling back file updates$")),
    # -- odd releases, as new users meet them
    Case("staged_command", "release", "A step-two post-install command that runs a program of the staged "
         "updater: SharedSupport/update.app/Contents/MacOS/package_inst, new and whole in both product files",
         staged_tool, DONE, (r"^SharedSupport/update\.app/Contents/MacOS/package_inst completed sucessfully$",),
         check=staged_tool_ran),
    Case("staged_changed", "release", "The same command, its staged program changed after step one (while "
         "step two's pre-install command holds)",
         change_staged_tool, FAIL_TWO, (r"^Failed to run SharedSupport/update\.app/Contents/MacOS/package_inst$",),
         tree="release", check=staged_tool_refused),
    Case("updater_whole_file", "release", "An out-of-date file of the updater shipped whole: "
         "update.app/Contents/Resources/notes.txt as a two-field line of common_client",
         whole_updater_file, DONE, (r"^Update successfully finished$",),
         check=staged_during_step_two("the whole file, with its hash")),
    Case("updater_whole_program", "release", "The updater program itself shipped whole: "
         "update.app/Contents/MacOS/update as a two-field line, without patch or packed file",
         whole_updater_program, DONE, (r"^Update successfully finished$",)),
    Case("long_name", "release", "File names of 255 bytes: a whole new file and a patched one of the "
         "client, and a packed new file of the updater",
         long_names, DONE, (r"^Patching Resources/p{255}$",), check=long_names_installed),
    # -- bounds on what servers send
    Case("product_4gib", "bounds", "A packed product file declaring 4 GiB: update_macosx.ini._lzma2_ of "
         "782 KB whose LZMA2 chunks decode to 4 GiB less two bytes (step one)",
         product_file_4gib, FAIL_ONE,
         (r"^Could not unpack '<tmp>/korvane_temp_\d+/update_macosx\.ini\._lzma2_' to "
          r"'<tmp>/korvane_temp_\d+/update_macosx\.ini'$",)),
    Case("huge_chunk", "bounds", "One huge HTTP chunk: update_macosx.ini.sig sent as a single chunk that "
         "announces 1 TiB and never ends, every attempt (step one)",
         rules({"path": UPDATER_SIG, "chunked": True, "endless": True}), FAIL_ONE,
         (r"^Download of update_macosx\.ini\.sig is longer than 67108864 bytes$", unable(UPDATER_SIG)),
         requests=attempts_of(UPDATER_SIG, 5), absent=(timed_out(UPDATER_SIG),), bounded=True),
    Case("large_chunk", "bounds", "One huge HTTP chunk for a large client file: a new Resources/large.dat "
         "of 64 MiB sent as a single chunk that announces 1 TiB, its bytes followed by filler without end, "
         "every attempt (step two)",
         large_file_chunk, DONE, (r"^Downloading mac/Resources/large\.dat finished$",),
         requests=attempts_of(LARGE, 1), absent=(timed_out(LARGE),), check=large_file_installed, bounded=True),
    Case("small_chunks", "bounds", "Many small HTTP chunks without end: kv3_client_macosx.ini.sig in chunks "
         "of 100 bytes, filler after it without end, every attempt (step two)",
         rules({"path": CLIENT_SIG, "chunked": True, "endless": True, "chunk_size": 100}), FAIL_TWO,
         (r"^Download of kv3_client_macosx\.ini\.sig is longer than 67108864 bytes$", unable(CLIENT_SIG)),
         requests=attempts_of(CLIENT_SIG, 5), absent=(timed_out(CLIENT_SIG),), bounded=True),
    Case("gzip_labelled", "bounds", "Downloads labelled gzip-encoded: every .gz of the area served with "
         "Content-Encoding: gzip, as object stores and static-file servers label them by the suffix "
         "(both steps)",
         rules({"path": "*.gz", "content_encoding": "gzip"}), DONE, (r"^Update successfully finished$",),
         check=gz_asked_as_stored, bounded=True),
    Case("empty_endless", "bounds", "An endless body of an empty file: a new Resources/empty.dat of size 0 "
         "followed by filler without end, every attempt (step two)",
         empty_file_endless, DONE, (r"^Downloading mac/Resources/empty\.dat finished$",),
         requests=attempts_of(EMPTY, 1), check=empty_file_installed),
    Case("banner_cache", "bounds", "A huge banner in the cache: a PNG of 20,000 x 20,000 pixels in 48 KB as "
         "korvane_banner.jpg (both steps)",
         huge_banner_cache, DONE, (r"^Update successfully finished$",), check=banner_dropped(2)),
    # -- the same bounds on the build's built-in servers, one case at a time
    Case("version_endless", "builtin", "An endless version answer: a Versions message followed by filler "
         "without end, no length announced",
         versions_answer(GOOD_VERSIONS + ["--endless"]), STOPS, boxes=[QUERY_FAILED], builtin=True,
         check=log_says(VERSION_TOO_LONG), bounded=True),
    Case("version_chunk", "builtin", "One huge HTTP chunk as the version answer: a Versions message in a "
         "single chunk that announces 1 TiB and never ends",
         versions_answer(GOOD_VERSIONS + ["--endless", "--chunked"]), STOPS, boxes=[QUERY_FAILED],
         builtin=True, check=log_says(VERSION_TOO_LONG), bounded=True),
    Case("version_string", "builtin", "A huge version string: the stable entry's version string is "
         "1,000,000 characters long (a Versions message of 1 MB)",
         versions_answer(huge_version_string), STOPS, boxes=[BAD_VERSION_BOX], code=1, builtin=True),
    Case("banner_huge", "builtin", "A huge banner from the banner server: a PNG of 20,000 x 20,000 pixels "
         "in 48 KB, named by the banner server in both steps",
         huge_banner_served, DONE, (r"^Update successfully finished$",), check=banner_dropped(2),
         requests=attempts_of("/" + HUGE_BANNER, 2), builtin=True),
    Case("banner_chunk", "builtin", "One huge HTTP chunk as the banner image: the banner server names the "
         "huge PNG, which the area sends as a single chunk that announces 1 TiB and never ends, in both steps",
         huge_banner_chunk, DONE, (r"^Update successfully finished$",), check=banner_dropped(2),
         requests=attempts_of("/" + HUGE_BANNER, 2), builtin=True, bounded=True),
    # -- recovery: a start that failed leaves nothing that fails the next one
    Case("mended_hash", "recovery", "A wrong download hash, mended: the updater's product file names a "
         "wrong hash for update.app/Contents/Resources/notes.txt.gz; then the area is mended under the same "
         "version number (step one)",
         mended_hash, FAIL_ONE,
         (r"^Signature check failed for <tmp>/korvane_temp_0/update\.app/Contents/Resources/notes\.txt\.gz$",),
         good_requests=fetched_again(UPDATER_PACKED, reused=(UPDATER_NOTES,))),
    Case("older_once", "recovery", "An older product file served once: release 3.0.39's "
         "kv3_client_macosx.ini, correctly signed, under 641 (step two)",
         older_product_once, FAIL_TWO, (r"^Unable to download mac/|^Signature check failed for <tmp>/",),
         good_requests=fetched_again(CLIENT_PACKED)),
    Case("file_to_folder", "recovery", "A file that becomes a folder: Resources/extra in the client and in "
         "the updater's bundle are files, the release has files in folders of those names",
         file_to_folder, DONE, (r"^Update successfully finished$",), check=installed_as_released),
    Case("folder_to_file", "recovery", "A folder that becomes a file: Resources/guide in the client and "
         "Resources/help in the updater's bundle are folders with files, the release has files of those "
         "names (and deletes Resources/guide/old.txt)",
         folder_to_file, DONE, (r"^Update successfully finished$",), check=installed_as_released),
    Case("odd_names", "recovery", "Names with '#', '?', a blank, '%' and a non-ASCII character: "
         "Resources/C#notes.txt, what?.txt, \"50% off.txt\", \"na\u00efve \u20ac.txt\", a packed "
         "\"odd #1?.txt\" and the updater's C#tool.txt",
         odd_names, DONE, (r"^Downloading mac/Resources/C#notes\.txt finished$",),
         requests=requested_as_named, check=installed_as_released),
    Case("readonly_client", "recovery", "A client the user cannot write: the client's bundle read-only for the "
         "updater (root included), and a full session folder that an earlier updater left a day ago in TMPDIR",
         readonly_client, STOPS,
         (r"^Unable to write the session record <client>/SharedSupport/update\.ini: the update needs write "
          r"access to the client's folder\.$",),
         boxes=[RECORD_UNWRITABLE], code=2, requests=no_download, check=leftover_removed),
    Case("readonly_record", "recovery", "A client the user cannot write whose update.ini is there (its "
         "[update] group): the record cannot replace it",
         readonly_record, STOPS,
         (r"^Unable to write the session record <client>/SharedSupport/update\.ini: the update needs write "
          r"access to the client's folder\.$",),
         boxes=[RECORD_UNWRITABLE], code=2, requests=no_download),
    # -- clients: another client of the same user
    Case("second_client", "clients", "A second client's unstaged session: a second installed client of the "
         "user whose step one was killed before its staging (its record names its session folder, which holds "
         "its downloads and no staged record yet); then this client's start, and the second client's own",
         second_client_unstaged, DONE, (r"^Update successfully finished$",), check=second_session_kept,
         then=second_client_resumes),
    # -- names: sizes and spellings as the lines give them
    Case("size_zero", "names", "Sizes that say nothing: new files with bytes whose lines give size 0 "
         "(Resources/size0.dat) and size \"x\", which reads as 0 (Resources/sizex.dat) (step two)",
         sizes_unknown, DONE, (r"^Downloading mac/Resources/size0\.dat finished$",
                               r"^Downloading mac/Resources/sizex\.dat finished$"),
         requests=requested_once(SIZE_ZERO, SIZE_TEXT), check=installed_as_released),
    Case("nfc_rename", "names", "A file renamed between the two Unicode forms on a volume that takes them "
         "as one: Resources/caf\u00e9.txt spelt with 'e' and U+0301 becomes caf\u00e9.txt spelt with "
         "U+00E9, and the release deletes the old spelling (step two)",
         renamed_between_forms, DONE, (INVALID_LINE % "delete",), check=installed_as_released),
    # -- special: an installed file that is no regular file is replaced like one that differs
    Case("fifo_file", "special", "A FIFO at an installed file: Resources/readme.txt made with mkfifo (step two)",
         special_entry("Resources/readme.txt", os.mkfifo), DONE, (r"^Update successfully finished$",),
         bounded=True),
    Case("dev_zero_link", "special", "A link to /dev/zero at an installed file: Resources/readme.txt leads to "
         "/dev/zero, which reads without end (step two)",
         special_entry("Resources/readme.txt", link_to_dev_zero), DONE, (r"^Update successfully finished$",),
         bounded=True),
    Case("fifo_step_one", "special", "A FIFO at a file of the updater: %s made with mkfifo (both steps)" %
         STEP_ONE_NOTES,
         special_entry(STEP_ONE_NOTES, os.mkfifo), DONE, (r"^Update successfully finished$",),
         bounded=True),
    # -- sparse: a file longer than every size it could match differs, unread
    Case("sparse_client", "sparse", "A 1 TiB sparse client program: MacOS/kv3client_mac grown with ftruncate "
         "to 1 TiB, its first bytes the installed build's (step two)",
         sparse_client_program, DONE, (r"^Downloading mac/MacOS/kv3client_mac\._lzma2_ finished$",),
         bounded=True),
    # -- start: step one ends by starting step two, or says that it could not
    Case("full_tmp", "start", "A full temporary folder at the end of step one: every write of the "
         "arguments file and of the starter script fails with ENOSPC",
         failing_writes("enospc", ARGS_FILE, STARTER_SCRIPT), FAIL_ONE, (NOT_STARTED,),
         check=left_for_the_next_start, good_requests=resumed),
    Case("tmp_fills", "start", "The temporary folder fills up while the arguments file is written: its "
         "first write takes 8 bytes (\"--client\"), the next fails with ENOSPC",
         failing_writes("short", ARGS_FILE), FAIL_ONE, (NOT_STARTED,),
         check=left_for_the_next_start, good_requests=resumed),
    Case("script_lost", "start", "A temporary folder that loses what it is given: every write of the "
         "starter script reports its bytes written and writes none",
         failing_writes("drop", STARTER_SCRIPT), FAIL_ONE, (NOT_STARTED,),
         check=left_for_the_next_start, good_requests=resumed),
    Case("script_close", "start", "Closing the starter script reports EIO, as a network file system "
         "does that could not store it",
         failing_writes("close", STARTER_SCRIPT), FAIL_ONE, (NOT_STARTED,),
         check=left_for_the_next_start, good_requests=resumed),
    Case("shell_tmp", "start", "Shell characters in the temporary folder's path: TMPDIR is "
         "\"<root>/%s\"" % SHELL_TMP,
         shell_characters_in_tmp, DONE, (r"^Update successfully finished$",), check=step_two_from_the_tmp),
    # -- what stands at the lock's name before the start: removed, the lock file made anew
    Case("lock_fifo", "lock", "A FIFO at the lock's name: TMPDIR/kv3_updater.lock made with mkfifo",
         at_the_lock_name(os.mkfifo), DONE, (r"^Update successfully finished$",), check=lock_made_anew),
    Case("lock_folder", "lock", "A folder at the lock's name: an empty folder TMPDIR/kv3_updater.lock",
         at_the_lock_name(os.mkdir), DONE, (r"^Update successfully finished$",), check=lock_made_anew),
    Case("lock_foreign", "lock", "A file of another user at the lock's name: TMPDIR/kv3_updater.lock of "
         "nobody's, mode 0600, as a run under sudo leaves one",
         at_the_lock_name(plant_foreign_file), DONE, (r"^Update successfully finished$",), check=lock_made_anew),
    # -- handover: the end of step one, and an end that the user asks for
    Case("slow_sweep", "handover", "A slow step-one exit: a day-old session folder of %d files that no record "
         "names in TMPDIR, each deletion of step one there slowed to %d ms (its start-up sweep would last a "
         "minute)" % (SLOW_FILES, SLOW_MS),
         slow_step_one_sweep, DONE, (r"^Update successfully finished$",), check=swept_in_time),
    Case("stopped_step_one", "handover", "Step one stopped (SIGSTOP) as soon as it has let go of the updater "
         "lock for step two, and let go on only once step two has ended",
         stopped_step_one, DONE, (r"^Update successfully finished$",), check=held_through_step_two),
    Case("restart_hang", "handover", "A restart question with a hanging later command: step two's pre-install "
         "command ask_restart.sh exits with 1010, the next one, hang.sh, hangs for good (each on its first run "
         "only); the answer Yes comes while hang.sh runs",
         restart_then_hang, ASKS,
         (r"^ask_restart\.sh completed sucessfully, reboot required$", r"^Starting hang\.sh$"),
         boxes=[CONFIRM_BOX], check=hang_ended),
]


# ----------------------------------------------------------------------------------------
# own_files: a small file of the updater's own that is no regular file, or past its bound.
# Each counts as absent, as a missing file does, and is never read whole; the session record
# takes the place of what stands at its name, and what a link there leads to stays.

BANNER_IMAGE, BANNER_TEXT = "korvane_banner.jpg", "korvane_banner.txt"
HUGE_RECORD = 1 << 30  # bytes of a sparse record, far past the bound of an update.ini
FOREIGN_SESSION = "korvane_temp_7"  # a session folder of somebody else in TMPDIR
OWNER_FILE = "\\kvowner"  # the session folder's owner file, which names its record
RECORD_LOCK = SESSION_RECORD + ".lock"  # where QSettings locks the record's write
KEPT_SUFFIX = "\\kvold"  # the name an entry set aside takes, after its own


def in_tmp(name, make):
    """make(path) plants what stands at TMPDIR/name; the banner cache is seeded first, so that
    only the one file is planted."""
    def setup(sb):
        sb.seed_banner_cache(sb.template.release)
        path = os.path.join(sb.tmp, name)
        if os.path.lexists(path):
            os.remove(path)
        make(path)
    return setup


def at_record(make):
    """make(path) plants what stands at the install folder's session record."""
    return lambda sb: make(os.path.join(sb.client, SESSION_RECORD))


def record_links_to(make):
    """The install folder's session record a link to what make(path) plants outside the client."""
    def setup(sb):
        target = os.path.join(sb.outside, "record_target")
        make(target)
        os.symlink(target, os.path.join(sb.client, SESSION_RECORD))
    return setup


def make_null_device(path):
    """A character device of the test's own (the numbers of /dev/null), never the machine's."""
    os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))


def make_zero_device(path):
    """A character device of the test's own that reads zeros without end (the numbers of
    /dev/zero), never the machine's."""
    os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 5))


def at_record_lock(make):
    """make(path) plants what stands at the session record's lock file (where QSettings locks
    the record's write). It is set aside under its kept name, which the replacement of a later
    step may give back to it: the case planted both."""
    def setup(sb):
        sb.planted.update((RECORD_LOCK, RECORD_LOCK + KEPT_SUFFIX))
        make(os.path.join(sb.client, RECORD_LOCK))
    return setup


def record_lock_links_to(make):
    """The session record's lock file a link to what make(path) plants outside the client."""
    def setup(sb):
        target = os.path.join(sb.outside, "lock_target")
        make(target)
        at_record_lock(lambda path: os.symlink(target, path))(sb)
    return setup


def lock_kept_as(kind):
    """What the case planted at the record's lock file is still there as itself (kind(lstat)),
    at that name or at its kept name."""
    def check(sb):
        found = [rel for rel in (RECORD_LOCK, RECORD_LOCK + KEPT_SUFFIX)
                 if os.path.lexists(os.path.join(sb.client, rel))]
        ok = len(found) == 1 and kind(os.lstat(os.path.join(sb.client, found[0])))
        return ok, "what stood at the record's lock file kept as itself: %s" % (
            sb.shorten(", ".join(found)) or "at neither name")
    return check


def fifo_in_config(sb):
    os.mkfifo(os.path.join(sb.config, "update.ini"))


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def foreign_session(record_rel, owner):
    """A session folder that an updater which ended left in TMPDIR, with a sparse record of 1 GiB
    at record_rel below it, named by its owner file when owner is set."""
    def setup(sb):
        folder = os.path.join(sb.tmp, FOREIGN_SESSION)
        record = os.path.join(folder, record_rel)
        os.makedirs(os.path.dirname(record), mode=0o700)
        sparse(record, HUGE_RECORD)
        if owner:
            write(os.path.join(folder, OWNER_FILE), (record + "\n").encode(), 0o600)
    return setup


def swept(sb):
    return FOREIGN_SESSION not in sb.sessions(), "the session folder that no record names removed"


OWN_FILES = [
    Case("args_fifo", "own_files", "A FIFO at the arguments file: TMPDIR/%s made with mkfifo" % ARGS_FILE,
         in_tmp(ARGS_FILE, os.mkfifo), DONE, (r"^Update successfully finished$",), bounded=True),
    Case("args_dev_zero", "own_files", "A link to /dev/zero at the arguments file: TMPDIR/%s, only read" %
         ARGS_FILE, in_tmp(ARGS_FILE, link_to_dev_zero), DONE, (r"^Update successfully finished$",),
         bounded=True),
    Case("banner_image_fifo", "own_files", "A FIFO at the banner cache's image: TMPDIR/%s made with mkfifo" %
         BANNER_IMAGE, in_tmp(BANNER_IMAGE, os.mkfifo), DONE, (r"^Update successfully finished$",),
         bounded=True),
    Case("banner_text_fifo", "own_files", "A FIFO at the banner cache's text: TMPDIR/%s made with mkfifo" %
         BANNER_TEXT, in_tmp(BANNER_TEXT, os.mkfifo), DONE, (r"^Update successfully finished$",),
         bounded=True),
    Case("banner_text_dev_zero", "own_files", "A link to /dev/zero at the banner cache's text: TMPDIR/%s, "
         "only read" % BANNER_TEXT, in_tmp(BANNER_TEXT, link_to_dev_zero), DONE,
         (r"^Update successfully finished$",), bounded=True),
    Case("record_fifo", "own_files", "A FIFO at the install folder's session record: %s made with mkfifo" %
         SESSION_RECORD, at_record(os.mkfifo), DONE, (r"^Update successfully finished$",),
         bounded=True),
    Case("record_fifo_link", "own_files", "A link at the install folder's session record to a FIFO outside "
         "the client, which stays one", record_links_to(os.mkfifo), DONE, (r"^Update successfully finished$",),
         bounded=True),
    Case("config_fifo", "own_files", "A FIFO at the configuration folder's update.ini: the stable channel of "
         "the built-in addresses", fifo_in_config, DONE, (r"^Update successfully finished$",), builtin=True,
         bounded=True),
    Case("owner_record_huge", "own_files", "A session folder of somebody else whose owner file names a "
         "sparse record of 1 GiB: TMPDIR/%s/record.ini" % FOREIGN_SESSION,
         foreign_session("record.ini", True), DONE, (r"^Update successfully finished$",), check=swept,
         bounded=True),
    Case("staged_record_huge", "own_files", "A session folder of somebody else whose staged record is "
         "sparse and of 1 GiB: TMPDIR/%s/SharedSupport/update.ini" % FOREIGN_SESSION,
         foreign_session("SharedSupport/update.ini", False), DONE, (r"^Update successfully finished$",),
         check=swept, bounded=True),
    Case("record_lock_fifo", "own_files", "A FIFO at the session record's lock file: %s made with mkfifo" %
         RECORD_LOCK, at_record_lock(os.mkfifo), DONE, (r"^Update successfully finished$",),
         check=lock_kept_as(lambda st: stat.S_ISFIFO(st.st_mode)), bounded=True),
    Case("record_lock_sparse", "own_files", "A sparse file of 1 TiB at the session record's lock file: %s "
         "grown with ftruncate" % RECORD_LOCK, at_record_lock(lambda path: sparse(path, SPARSE_SIZE)), DONE,
         (r"^Update successfully finished$",),
         check=lock_kept_as(lambda st: stat.S_ISREG(st.st_mode) and st.st_size == SPARSE_SIZE), bounded=True),
]
# mknod needs root: elsewhere the link to a FIFO stands for it.
if os.geteuid() == 0:
    OWN_FILES.append(
        Case("record_device_link", "own_files", "A link at the install folder's session record to a "
             "character device that the test made outside the client (the numbers of /dev/null), which "
             "stays one", record_links_to(make_null_device), DONE, (r"^Update successfully finished$",),
             bounded=True))
    OWN_FILES.append(
        Case("record_lock_device_link", "own_files", "A link at the session record's lock file to a character "
             "device that the test made outside the client (the numbers of /dev/zero), which stays one",
             record_lock_links_to(make_zero_device), DONE, (r"^Update successfully finished$",),
             check=lock_kept_as(lambda st: stat.S_ISLNK(st.st_mode)), bounded=True))
CASES += OWN_FILES


# ----------------------------------------------------------------------------------------
# Running a case


class Row:
    def __init__(self, case):
        self.case = case
        self.seen = ""
        self.tree = ""
        self.good = ""
        self.ok = False
        self.lines = []


def quote(lines):
    counts = {}
    for line in lines:
        counts[line] = counts.get(line, 0) + 1
    return "; ".join('"%s"%s' % (line, " x%d" % n if n > 1 else "") for line, n in counts.items())


def run_case(case, template, base, out):
    row = Row(case)
    sb = HostileSandbox(base, case, template)
    try:
        sb.serve()
        case.setup(sb)
        sb.say("== %s: %s" % (case.name, case.title))
        outside = sb.snapshot()
        # Only a failed start is held against it: a case may plant what takes long to hash.
        installed = sb.client_tree() if case.tree == "installed" else None

        if case.bounded:
            sb.slow_down()
        try:
            bad = sb.start("bad")
        finally:
            sb.speed_up()
        if getattr(sb, "during", None):
            sb.during.stop()
        if case.bounded:
            sb.say("        peak resident memory of the hostile start: %s%s" % (
                ", ".join("step %d %d MiB" % (n, kib >> 10) for n, kib in sorted(bad.peaks.items())),
                " (an updater ended past %d MiB)" % (MEMORY_CEILING >> 20) if bad.ceiling else ""))
        last = bad.steps[-1]
        sb.check("start ends as the case says: %s (%s)" % (bad.outcome, bad.describe()),
                 bad.outcome == case.ends)
        codes = [str(s.code) for s in bad.steps]
        sb.check("every step ends with exit code %s" % ", ".join(codes),
                 codes == ["0"] * (len(codes) - 1) + [str(case.code)])
        sb.check("no sanitizer report", not any(s.sanitizer for s in bad.steps),
                 "; ".join(line for s in bad.steps for line in s.sanitizer)[:300])
        details = [sb.shorten(line) for line in last.details.splitlines()]
        found = [line for line in details if any(re.search(t, line) for t in case.texts)]
        missing = [t for t in case.texts if not any(re.search(t, line) for line in details)]
        sb.check("details view: %s" % (quote(found) or "-"), not missing,
                 "missing %s in:\n        %s" % (missing, "\n        ".join(details)))
        if case.absent:
            shown = [sb.shorten(line) for s in bad.steps for line in s.details.splitlines()
                     if any(re.search(t, sb.shorten(line)) for t in case.absent)]
            sb.check("details view without %s" % ", ".join(case.absent), not shown, quote(shown))
        boxes = [sb.shorten(b) for s in bad.steps for b in s.boxes]
        sb.check("boxes: %s" % (boxes or "none"), boxes == case.boxes)
        if case.ends == STOPS:
            sb.check("no session folder made", not sb.sessions(), ", ".join(sb.sessions()))
        want = {"installed": installed, "release": template.expected_tree,
                "older": template.older_tree}[case.tree]
        have = sb.client_tree()
        sb.check("client %s" % ("unchanged" if case.tree == "installed" else
                                "equal to the " + case.tree + " release"), have == want, difference(have, want))
        if case.ends == DONE:
            wanted = "kv3client_mac " + (OLDER_VERSION if case.tree == "older" else NEW_VERSION)
            sb.check("client started once: %s" % bad.client, bad.client == wanted and bad.clients_started == 1)
        else:
            sb.check("client not started", bad.clients_started == 0)
        sb.check("nothing else in the sandbox changed (TMPDIR and the folders outside included)",
                 sb.snapshot() == outside, difference(sb.snapshot(), outside))
        if case.requests:
            ok, detail = case.requests(bad.requests, sb)
            sb.check("requests: %s" % detail, ok)
        if case.check:
            ok, detail = case.check(sb)
            sb.check(detail, ok)

        shown = "; ".join("box \"%s\"" % b.split("|")[1].replace('"', '\\"') for b in boxes)
        row.seen = "%s: %s%s" % (bad.outcome, shown + ("; " if shown and found else ""),
                                 quote(found) or ("" if shown else "\"Update successfully finished\""))
        if case.ends == STOPS:
            row.seen += ", exit code %d" % case.code
        if case.tree == "installed":
            row.tree = "unchanged (bytes and modes)"
        elif case.tree == "older":
            row.tree = "downgraded to 3.0.39 (%s)" % bad.client
        else:
            row.tree = "equal to the release"

        # The area good again: one start must complete.
        sb.restore_area()
        outside = sb.snapshot()
        good = sb.start("good")
        sb.check("good start completes (%s)" % good.describe(), good.outcome == DONE)
        sb.check("every step ends with exit code 0", all(s.code in (0, "0") for s in good.steps))
        sb.check("no sanitizer report", not any(s.sanitizer for s in good.steps))
        have = sb.client_tree()
        sb.check("client equal to the release", have == template.expected_tree,
                 difference(have, template.expected_tree))
        sb.check("client started once: %s" % good.client,
                 good.client == "kv3client_mac " + NEW_VERSION and good.clients_started == 1)
        sb.check("arguments file and the install folder's session record gone",
                 not os.path.exists(os.path.join(sb.tmp, "kv3clientupdateargs")) and
                 not os.path.exists(os.path.join(sb.client, SESSION_RECORD)))
        # The good start resumes what the failed one left, or starts anew and removes the
        # rest: no session folder stays either way.
        left = [name for name in sb.sessions() if name not in sb.other_sessions]
        gone = sorted(sb.other_sessions - set(sb.sessions()))
        sb.check("no session folder left%s" % (" but the other client's" if sb.other_sessions else ""),
                 not left and not gone, ", ".join(left + ["%s gone" % name for name in gone]))
        sb.check("nothing else in the sandbox changed", sb.snapshot() == outside,
                 difference(sb.snapshot(), outside))
        if case.good_requests:
            ok, detail = case.good_requests(good.requests, sb)
            sb.check("good start's requests: %s" % detail, ok)
        if case.bounded:
            for number, kib in sorted(bad.peaks.items()):
                clean = template.reference[number]
                sb.check("step %d's peak resident memory %d MiB, %+d MiB against a clean update's "
                         "(bound +%d MiB)" % (number, kib >> 10, (kib - clean) // 1024, MEMORY_BOUND >> 20),
                         (kib - clean) * 1024 <= MEMORY_BOUND and not bad.ceiling)
        row.good = "completes (%s)" % good.describe()
        if case.then:
            ok, detail = case.then(sb)
            sb.check(detail, ok)
            row.good += "; " + detail
        row.ok = True
    except CheckFailed as e:
        sb.say("FAILED: %s" % e)
    except Exception:  # a fault of the driver is a failed case too
        sb.say("FAILED: %s" % traceback.format_exc())
    finally:
        sb.end_everything()
        keep_output(sb, out)
        row.lines = sb.lines
    return row


def reference_peaks(template, base):
    """The peak resident memory of each step of a clean update of the same release from an area
    that behaves, in a sandbox of its own and with the environment of the bounded rows: the
    figure their hostile starts are held against. It does the same work as they do, less
    whatever the hostile answers add."""
    case = Case("reference", "reference", "A clean update", lambda sb: None, DONE, bounded=True)
    sb = HostileSandbox(base, case, template)
    try:
        sb.serve()
        start = sb.start("clean")
        if start.outcome != DONE or sorted(start.peaks) != [1, 2]:
            raise CheckFailed("the clean update did not complete: %s" % start.describe())
        return start.peaks
    finally:
        sb.end_everything()


def keep_output(sb, out):
    target = os.path.join(out, sb.case.name)
    if os.path.isdir(target):
        shutil.rmtree(target)
    os.makedirs(target)
    for name in os.listdir(sb.files):
        path = os.path.join(sb.files, name)
        if os.path.isfile(path) and (name.endswith((".out", ".err", ".args")) or
                                     name in ("requests.jsonl", "launched", "rules.json")):
            shutil.copy(path, target)
    for n, path in enumerate(sb.logs()):
        shutil.copy(path, os.path.join(target, "%02d_%s" % (n + 1, os.path.basename(path))))
    write(os.path.join(target, "checks.txt"), "\n".join(sb.lines) + "\n")


def table(rows):
    lines = ["| case | what the user sees | tree after it | the good start after it |",
             "| --- | --- | --- | --- |"]
    for row in rows:
        lines.append("| %s | %s | %s | %s |" % (
            row.case.title, row.seen.replace("|", "\\|"), row.tree, row.good if row.ok else "FAILED"))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build")
    parser.add_argument("--cases", help="names or groups, separated by commas (default: all)")
    parser.add_argument("--jobs", type=int, default=0, help="cases at once (default: all selected, at most 8)")
    parser.add_argument("--out")
    parser.add_argument("--keep-root", action="store_true")
    parser.add_argument("--list", action="store_true")
    options = parser.parse_args()

    cases = CASES
    if options.cases:
        wanted = set(options.cases.split(","))
        unknown = wanted - {c.name for c in CASES} - {c.group for c in CASES}
        if unknown:
            parser.error("unknown cases: %s" % ", ".join(sorted(unknown)))
        cases = [c for c in CASES if c.name in wanted or c.group in wanted]
    if options.list:
        for case in cases:
            print("%-16s %-10s %-18s %s" % (case.name, case.group, case.ends, case.title))
        return 0
    if not options.build:
        parser.error("--build is required")

    os.umask(0o022)
    build = os.path.abspath(options.build)
    out = os.path.abspath(options.out or os.path.join(build, "hostile"))
    os.makedirs(out, exist_ok=True)
    base = tempfile.mkdtemp(prefix="kv_hostile_")
    os.chmod(base, 0o755)
    rows = []
    try:
        started = time.monotonic()
        template = Template(base, build)
        template.make()
        print("== release made in %.1f s; %d cases in %s" % (time.monotonic() - started, len(cases), base),
              flush=True)
        if any(c.bounded for c in cases):
            template.reference = reference_peaks(template, base)
            print("== a clean update's peak resident memory: %s" % ", ".join(
                "step %d %d MiB" % (n, kib >> 10) for n, kib in sorted(template.reference.items())), flush=True)
        jobs = options.jobs or min(len(cases), 8)
        # Cases on the built-in addresses share their ports: they run one after another.
        builtin = [c for c in cases if c.builtin]
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = [pool.submit(lambda c: [run_case(c, template, base, out)], case)
                       for case in cases if not case.builtin]
            if builtin:
                futures.append(pool.submit(lambda: [run_case(c, template, base, out) for c in builtin]))
            done = {}
            for future in futures:
                for row in future.result():
                    print("\n".join(row.lines), flush=True)
                    done[row.case.name] = row
            rows = [done[case.name] for case in cases]
        print("== %d cases in %.1f s" % (len(cases), time.monotonic() - started))
    except CheckFailed as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        if not options.keep_root:
            shutil.rmtree(base, ignore_errors=True)
    text = table(rows)
    with open(os.path.join(out, "hostile_table.md"), "w") as f:
        f.write(text + "\n")
    print(text)
    failed = [row.case.name for row in rows if not row.ok]
    if failed:
        print("FAILED cases: %s (output in %s)" % (", ".join(failed), out))
        return 1
    print("Result: %d hostile cases, each followed by a good start that completes" % len(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
