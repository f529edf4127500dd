#!/usr/bin/env python3
"""No updater waits for the disk on its GUI thread: the sample update 3.0.40 -> 3.0.41 in its
two steps, with every call that flushes a file to the disk recorded.

  disk_flushes.py --build DIR [--out DIR] [--timeout SECONDS]

A flush (fsync, fdatasync, syncfs, sync, sync_file_range, and a rename that takes the place
of a file, before which ext4 writes out the renamed file's data) waits for the disk, and on
a busy disk the wait takes the better part of a second; made on the GUI thread, it stops the
window for as long (QSettings, for one, flushes its file and a lock file on every write).
The updater of both steps runs with flush_recorder.c preloaded
(DIR/tests/e2e/libkv_flush_recorder.so), in a sandbox of its own (sandbox.py: a download
area on a free port of 127.0.0.1, named as the alpha channel, and a seeded banner cache).

Checks: the update succeeds (the client equal to the release and started once); the
recorder saw the session record's flushes (so it was loaded), and none of them, nor any
other flush of either step, was made on a main thread. Every flush of both steps is
printed with its thread and file. The release is made (or reused) in --out/release.
Exit status 0 when every check passed.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sandbox import CLIENT_REL, CheckFailed, Release, Sandbox, bound, read  # noqa: E402

STAGED = "/korvane_temp_0/SharedSupport/update.app/Contents/MacOS/update"


class FlushSandbox(Sandbox):
    def __init__(self, build, recorder):
        super().__init__(build, prefix="kv_flushes_")
        self.recorder = recorder
        self.flush_log = os.path.join(self.files, "flushes.txt")

    def environment(self, headless=True):
        env = super().environment(headless)
        env["LD_PRELOAD"] = " ".join(p for p in (self.recorder, env.get("LD_PRELOAD")) if p)
        env["KV_FLUSH_LOG"] = self.flush_log
        # An Asan build wants its runtime first among the loaded libraries.
        env["ASAN_OPTIONS"] = ":".join(p for p in (env.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if p)
        return env

    def flushes(self, pids):
        """The recorded flushes of the processes pids: [(pid, on the main thread, call, path)]."""
        out = []
        if not os.path.exists(self.flush_log):
            return out
        for line in read(self.flush_log).decode(errors="replace").splitlines():
            words = line.split(" ", 3)
            if len(words) == 4 and int(words[0]) in pids:
                out.append((int(words[0]), words[1] == words[0], words[2], words[3]))
        return out


def check(name, ok, detail=""):
    print(("ok      " if ok else "FAILED  ") + name + (("   " + detail) if detail else ""), flush=True)
    if not ok:
        raise CheckFailed(name + (": " + detail if detail else ""))


def run(options, box):
    release = Release.make_cached(os.path.join(options.out, "release"), options.build)
    deadline = time.monotonic() + bound(options.timeout)
    box.install_client(release)
    box.use_alpha_channel(box.start_download_area(release.area))
    box.seed_banner_cache(release)

    step_one = box.start_updater(name="step1")
    code_one = box.wait_for("step one to end", lambda: step_one.poll() is not None and [step_one.returncode],
                            deadline)[0]
    check("step one: exit code %d" % code_one, code_one == 0)
    step_two = box.wait_for("step two to start", lambda: box.started(STAGED), deadline)
    code_two = box.wait_for("step two to end", lambda: box.exited(step_two), deadline)
    check("step two: exit code %s" % code_two, code_two == "0")
    client = box.wait_for("the client to start", lambda: box.started("/Contents/" + CLIENT_REL), deadline)
    box.wait_for("the client to end", lambda: box.exited(client), deadline)
    wrong = box.client_differences(release)
    check("client equal to the release and started once", not wrong and len(box.client_starts()) == 1,
          "; ".join(wrong))

    names = {step_one.pid: "step one", step_two: "step two"}
    flushes = box.flushes(names)
    for pid, main, call, path in flushes:
        print("        %s, %s thread: %s %s" % (names[pid], "MAIN" if main else "worker", call, path))
    records = [f for f in flushes if os.path.basename(f[3]).startswith("update.ini")]
    check("the session record's flushes were seen in both steps (%d)" % len(records),
          {f[0] for f in records} == set(names))
    on_main = ["%s: %s %s" % (names[pid], call, path) for pid, main, call, path in flushes if main]
    check("no flush on a main thread (%d of %d)" % (len(on_main), len(flushes)), not on_main,
          "; ".join(on_main[:6]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", help="where the release is kept (default: BUILD/e2e_flushes)")
    parser.add_argument("--timeout", type=float, default=100, help="seconds, times KV_TEST_TIME_FACTOR")
    options = parser.parse_args()
    options.build = os.path.abspath(options.build)
    options.out = os.path.abspath(options.out or os.path.join(options.build, "e2e_flushes"))
    recorder = os.path.join(options.build, "tests", "e2e", "libkv_flush_recorder.so")
    if not os.path.exists(recorder):
        print("disk_flushes: %s is not built" % recorder, file=sys.stderr)
        return 1

    box = FlushSandbox(options.build, recorder)
    failed = None
    try:
        run(options, box)
    except CheckFailed as e:
        failed = str(e)
    finally:
        box.end_everything()
        if failed:
            for path in box.logs():
                print("---- %s (last 30 lines)" % path)
                print("\n".join(read(path).decode(errors="replace").splitlines()[-30:]))
        box.remove()
    if failed:
        print("FAILED: " + failed)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
