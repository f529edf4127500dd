#!/usr/bin/env python3
"""A second start of the installed updater while an update runs, at points of both steps.

  second_start.py --build DIR [--points all|LIST] [--jobs N] [--timeout S] [--out DIR]
                  [--keep] [--list]

The client starts the installed updater whenever it starts, and users start clients twice:
a second updater can start at any moment of an update. Each point runs the sample update
3.0.40 -> 3.0.41 (sandbox.py) in a sandbox of its own: a download area on a free port of
127.0.0.1, named as the alpha channel with its version number in KV3_CONFIG_DIR/update.ini,
a seeded banner cache, and the build's update_boxtest as the installed updater (it answers
and reports every message box). The first run is the installed updater started without
arguments. When the point fires in the step it names (a log line of that step's updater, a
download the area holds, or an install command that holds, as in kill_resume.py, or the
launcher, which holds the staged updater before it starts it: step two's start-up), that
updater is stopped (SIGSTOP), so that nothing of the first run moves while the second start
is looked at, and:

  - every process of the sandbox that has the lock file open is listed: only the stopped
    updater may (an install command, the starter script, kv_open or the client that
    inherited it would keep it after the updater has gone);
  - the whole sandbox is taken down (every file, link and folder with its bytes and mode);
  - the installed updater is started without arguments, as the client starts it, and must
    end within --second-timeout seconds with exit code 0, having shown no box and left no
    trace: the sandbox exactly as before, its own log file removed too, nothing started
    through kv_open, no process left;
  - the first run goes on (SIGCONT), held downloads and commands are let go, and it must end
    as it would alone: both steps with exit code 0, the client equal to the release (bytes
    and modes) and started once, no session folder and no arguments file, every rollback
    copy that lay there at the stop still there after the second start, and nothing else in
    the sandbox changed.

A point whose step ended before it could be stopped runs again (up to three more times).
It prints one line per point and one table (point, what the first run was doing, what the
second start saw and did, how the first run ended). Exit status 0 when every point passed.
Everything it starts it ends by pid.
"""
import argparse
import functools
import os
import re
import signal
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sandbox import (LOCK_NAME, NEW_VERSION, STAGED, STEP_ONE, STEP_TWO, CheckFailed,  # noqa: E402
                     Point, Release, Sandbox, Trigger, bound, parse_point_options, differences,
                     log_texts, phase_of, pid_alive, read, run_points, tree)

RETRIES = 3
SANITIZER = re.compile(rb"ERROR: (Address|Leak)Sanitizer|runtime error:")
# Rollback copies: the installed file kept beside its replacement, and the old copy a patch
# applies to in the session folder.
ROLLBACK = re.compile(r"(\\kvold|_old)$")

POINTS = [
    Point(1, STEP_ONE, "product-file download", "stall", "update_macosx.ini._lzma2_", after=40),
    Point(2, STEP_ONE, "file downloads", "stall",
          "common_client/update.app/Contents/Resources/updater.dat._lzma2_", after=100),
    Point(3, STEP_ONE, "pre-install command", "hold", "stage_check"),
    Point(4, STEP_ONE, "staging", "log", r"^Extracting updater file .*updater\.dat"),
    Point(5, STEP_ONE, "the second before step two starts", "log", r"^onUpdateFinished"),
    Point(6, STEP_TWO, "step two's session resumed", "log", r"^Update engine initialized"),
    Point(7, STEP_TWO, "file downloads", "stall", "mac/Resources/data.bin", after=1000),
    Point(8, STEP_TWO, "pre-install command", "hold", "preinstall"),
    Point(9, STEP_TWO, "replacement", "log", r'^HAS PATCH "Resources/assets\.pak_patch_"'),
    Point(10, STEP_TWO, "deletions", "log", r"^(Deleted file|Recursively deleted directory|Deleted directory)"),
    Point(11, STEP_TWO, "post-install command", "hold", "postinstall"),
    Point(12, STEP_TWO, "clean-up", "log", r"^Removing temporary files"),
    Point(13, STEP_TWO, "the second before the client starts", "log", r"^onUpdateFinished"),
    # Step one has started step two, and the launcher has not started the staged updater yet.
    Point(14, STEP_ONE, "step two's start-up", "launch", STAGED),
]


def stopped(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t")
    except OSError:
        return False


def holders(box):
    """The processes of the sandbox that have the lock file open."""
    lock = os.path.realpath(os.path.join(box.tmp, LOCK_NAME))
    found = []
    for pid in box.pids():
        try:
            names = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            continue
        for name in names:
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, name)) == lock:
                    found.append(pid)
                    break
            except OSError:
                pass
    return sorted(found)


class PointRun:
    def __init__(self, options, release, point):
        self.options = options
        self.release = release
        self.point = point
        self.box = Sandbox(options.build, prefix="kv_second_%02d_" % point.number)
        self.deadline = time.monotonic() + bound(options.timeout)
        self.failures = []
        self.missed = None
        self.hit = "not stopped"
        self.saw = ""
        self.ended = ""

    def fail(self, text):
        self.failures.append(text)

    def found(self):
        """What lies there for the second start to find."""
        box = self.box
        record = os.path.join(box.client, "SharedSupport", "update.ini")
        has_record = os.path.exists(record) and "[current]" in read(record).decode(errors="replace")
        sessions = box.sessions()
        return "arguments file %s, record %s, %s" % (
            "yes" if os.path.exists(os.path.join(box.tmp, "kv3clientupdateargs")) else "no",
            "yes" if has_record else "no",
            ("session " + ", ".join(sessions)) if sessions else "no session folder")

    def rollback_copies(self, whole):
        return {rel: entry for rel, entry in whole.items()
                if ROLLBACK.search(rel) and (rel.startswith("tmp/korvane_temp_") or rel.startswith("Applications/"))}

    def run(self):
        box = self.box
        point = self.point
        before = box.set_up_point(self.release, point)
        first = box.start_updater(name="start_first")
        target_pid, program = box.step_target(point, first, self.deadline)
        trigger = Trigger(box, point, target_pid, program)
        if not trigger.wait(self.deadline):
            self.missed = "the step ended before the point fired"
            return
        os.kill(target_pid, signal.SIGSTOP)
        box.wait_for("the first run to stop", lambda: stopped(target_pid) or not pid_alive(target_pid),
                     self.deadline, 0.001)
        if not pid_alive(target_pid):
            self.missed = "the step ended before it was stopped"
            return
        self.hit = phase_of(log_texts(trigger.log_lines()), box.running_commands())

        lock_holders = holders(box)
        if lock_holders != [target_pid]:
            self.fail("the lock file is open in %s, the stopped updater is %d" % (lock_holders, target_pid))
        whole_before = tree(box.root)
        copies = self.rollback_copies(whole_before)
        logs_before = set(box.logs())
        launched_before = len(box.recorded())
        pids_before = set(box.pids())
        found = self.found()

        started = time.monotonic()
        second = box.start_updater(name="second")
        try:
            code = second.wait(bound(self.options.second_timeout))
            seconds = time.monotonic() - started
        except subprocess.TimeoutExpired:
            code = None
            seconds = time.monotonic() - started
            box.end_pids([second.pid] + [p for p in box.pids() if p not in pids_before])
            second.wait()
        new_logs = sorted(set(box.logs()) - logs_before)
        output = read(os.path.join(box.files, "second.out"))
        boxes = [line for line in output.decode(errors="replace").splitlines() if line.startswith("KV_BOX ")]
        whole_after = tree(box.root)
        own_logs = {os.path.relpath(path, box.root) for path in new_logs}
        trace = differences({k: v for k, v in whole_after.items() if k not in own_logs}, whole_before)
        launched = box.recorded()[launched_before:]
        left = [p for p in box.pids() if p not in pids_before]

        if code is None:
            self.fail("the second start did not end within %d s" % bound(self.options.second_timeout))
        elif code != 0:
            self.fail("the second start ended with %s" % code)
        if new_logs:
            self.fail("the second start left its log: %s" % ", ".join(os.path.basename(p) for p in new_logs))
        if boxes:
            self.fail("the second start showed boxes: %s" % "; ".join(boxes))
        if SANITIZER.search(output):
            self.fail("sanitizer report in the second start's output")
        if trace:
            self.fail("the second start left a trace: " + "; ".join(trace))
        if launched:
            self.fail("the second start launched %s" % launched)
        if left:
            self.fail("the second start left processes %s" % left)
        lost = [rel for rel, entry in copies.items() if whole_after.get(rel) != entry]
        if lost:
            self.fail("rollback copies lost: %s" % lost)
        lock = ("lock held by the stopped updater" if lock_holders == [target_pid] else
                "lock open in %s" % lock_holders if lock_holders else "no lock")
        self.saw = "%s; %s, %d rollback cop%s -> %s in %.1f s%s, %s" % (
            lock, found, len(copies), "y" if len(copies) == 1 else "ies",
            "exit %s" % code if code is not None else "still running", seconds,
            ", its log left" if new_logs else ", no log left",
            "no trace" if not (trace or launched or left) else "TRACE (%d)" % (len(trace) + len(launched) + len(left)))

        os.kill(target_pid, signal.SIGCONT)
        box.release_everything()
        try:
            box.settle(self.deadline)
        except CheckFailed:
            cancelled = any("onUpdateCanceled" in read(path).decode(errors="replace")
                            for path in box.logs() if path not in new_logs)
            self.ended = "did not end: %s" % ("its window stayed open after \"Update cancelled\"" if cancelled
                                              else "still running")
            raise

        staged = box.started(STAGED)
        one = first.returncode
        two = box.exited(staged) if staged else None
        if one != 0:
            self.fail("step one ended with %s" % one)
        if two != "0":
            self.fail("step two ended with %s" % two)
        if SANITIZER.search(read(os.path.join(box.files, "start_first.out"))):
            self.fail("sanitizer report in step one's output")
        ends = box.end_state_failures(self.release, before)
        self.failures += ends
        self.ended = "step one %s, step two %s; %s" % (
            one, two, "client %s started once, no session folder, nothing else changed" % NEW_VERSION if not ends
            else "; ".join(ends))

    def outcome(self):
        return "ok" if not self.failures else "FAILED: " + " | ".join(self.failures)


def attempt_point(options, release, point):
    run = PointRun(options, release, point)
    try:
        run.run()
    except CheckFailed as e:
        run.fail(str(e))
    except Exception as e:  # a fault of the driver is a failed point too
        run.fail("%s: %s\n%s" % (type(e).__name__, e, traceback.format_exc()))
    finally:
        run.box.end_everything()
    return run


def keep_logs(run, kept):
    os.makedirs(kept, exist_ok=True)
    for n, path in enumerate(run.box.logs()):
        with open(os.path.join(kept, "%d_%s" % (n, os.path.basename(path))), "wb") as f:
            f.write(read(path))
    for name in ("start_first.out", "second.out", "launched"):
        path = os.path.join(run.box.files, name)
        if os.path.exists(path):
            with open(os.path.join(kept, name), "wb") as f:
                f.write(read(path))


def run_point(options, release, point):
    """Runs one point (in a worker process) and returns what main reports of it."""
    notes = []
    for attempt in range(1 + RETRIES):
        run = attempt_point(options, release, point)
        if not run.missed:
            break
        notes.append("attempt %d missed (%s)" % (attempt + 1, run.missed))
        if attempt == RETRIES:
            run.fail(run.missed)
            break
        run.box.remove()
    kept = None
    if run.failures:
        kept = os.path.join(options.out, "point%02d" % point.number)
        keep_logs(run, kept)
    if not options.keep:
        run.box.remove()
    report = ("point %02d: step %s, %s (aim: %s)\n"
              "          stopped at: %s\n"
              "          second start: %s\n"
              "          first run: %s\n"
              "          %s%s" %
              (point.number, "one" if point.step == STEP_ONE else "two", point.describe(), point.aim,
               run.hit, run.saw, run.ended, run.outcome(), ("; " + "; ".join(notes)) if notes else "") +
              (("\n          kept: %s" % kept) if kept else "") +
              (("\n          sandbox: %s" % run.box.top) if options.keep else ""))
    return {"hit": run.hit, "saw": run.saw, "ended": run.ended, "failed": bool(run.failures), "report": report}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--second-timeout", type=float, default=30,
                        help="seconds the second start may take to end, times KV_TEST_TIME_FACTOR")
    options, chosen = parse_point_options(parser, POINTS, "e2e_second", 240)
    if options is None:
        return chosen  # the exit status
    boxtest = os.path.join(options.build, "tests", "app", "update_boxtest")
    if not os.path.exists(boxtest):
        print("no %s: build the target update_boxtest" % boxtest, file=sys.stderr)
        return 2

    started = time.monotonic()
    os.makedirs(options.out, exist_ok=True)
    print("== %d points, %d at a time; the release is made (or reused) in %s" %
          (len(chosen), options.jobs, os.path.join(options.out, "release")), flush=True)
    release = Release.make_cached(os.path.join(options.out, "release"), options.build, updater=boxtest)
    print("== release ready after %.1f s" % (time.monotonic() - started), flush=True)

    results = run_points(options.jobs, functools.partial(run_point, options, release), chosen)
    print("\n| point | step | first run stopped at | what the second start saw | how the first run ended |")
    print("|---|---|---|---|---|")
    for point, result in results:
        print("| %02d %s | %d | %s | %s | %s%s |" % (
            point.number, point.aim, point.step, result["hit"], result["saw"] or "-", result["ended"] or "-",
            " **FAILED**" if result["failed"] else ""))
    failed = [point.number for point, result in results if result["failed"]]
    print("\n== %d points in %.1f s: %s" % (
        len(results), time.monotonic() - started,
        "all passed" if not failed else "FAILED: " + ", ".join("%02d" % n for n in failed)), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
