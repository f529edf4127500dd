#!/usr/bin/env python3
"""Kill the updater at any point of the two-step update, then start it again until it is done.

  kill_resume.py --build DIR [--points all|ci|LIST] [--seed N] [--jobs N] [--timeout S]
                 [--budget S] [--out DIR] [--keep] [--list]

Each point runs the sample update 3.0.40 -> 3.0.41 (sandbox.py, with large data files) in a
sandbox of its own: its own download area on a free port of 127.0.0.1, named as the alpha
channel with its version number in KV3_CONFIG_DIR/update.ini (no version query, no shared
port), and a seeded banner cache (no banner datagram). The installed updater is started
without arguments. When the point's trigger fires in the step it names, the updater that
runs that step is ended with SIGKILL:

  log     the n-th line of the updater's log file that matches a pattern (the log is
          flushed per line), plus the point's seeded delay
  stall   the download area holds a file after some bytes until the kill (a rule of the
          download server), plus the delay after the request came in
  hold    an install command of the release holds until the kill, plus the delay after it
          started

The driver then prints what the updater was doing when it was killed, lets every held
request and command go, waits for whatever still runs from the sandbox (a step two that
the killed step one had started goes on by itself), and starts the installed updater
without arguments, as the client does, until the update is done, at most three times.

Every point must end with: the client equal to the release (bytes and modes), no session
folder and no arguments file, the client started exactly once, and nothing else in the
sandbox changed (a snapshot before and after, apart from the client, session and
configuration folders, the log and the temporary files the updater keeps or makes:
update.sh, and the arguments file, banner cache and force-update markers while they
exist); no start may fail and nothing may be left running.

--points: "all" (the default), "ci" (twenty points over both steps) or a comma-separated
list of point numbers. Each point's delay comes from the seed (random unless --seed) and
its number; every point line names the command that replays it. --list prints the points.
Exit status 0 when every point passed.

Each point runs in a process of its own, so that no other point's work (snapshots, looks
at /proc) holds up the few milliseconds in which a trigger must see its line and kill. A
point whose step still ends by itself after the trigger saw its line, before the kill
(some phases last only milliseconds), did not test anything: it runs again in a fresh
sandbox with no delay, up to three more times, and fails only when every attempt missed.
"""
import argparse
import functools
import os
import random
import shutil
import signal
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sandbox import (STAGED, STEP_ONE, STEP_TWO, CheckFailed, Point, Release, Sandbox,  # noqa: E402
                     Trigger, bound, parse_point_options, log_texts, phase_of, pid_alive,
                     read, run_points)

MAX_STARTS = 3
RETRIES = 3  # further attempts, with no delay, of a point whose step ended before its kill


# The points, in the order an update runs through them. Patterns are matched against the
# text of a log line (after its time and level).
POINTS = [
    Point(1, STEP_ONE, "start-up, before the session", "log", r"^Korvane updater started", delay=(0, 400)),
    Point(2, STEP_ONE, "the session record written", "log", r"^modify ", delay=(0, 3)),
    Point(3, STEP_ONE, "product-file download", "stall", "update_macosx.ini._lzma2_", after=40, delay=(0, 300)),
    Point(4, STEP_ONE, "product-file unpack", "log", r'^Download finished: "update_macosx\.ini\._lzma2_"',
          delay=(0, 2)),
    Point(5, STEP_ONE, "signature download", "stall", "update_macosx.ini.sig", after=50, delay=(0, 300)),
    Point(6, STEP_ONE, "signature check and plan", "log", r"^RSA check", delay=(0, 10)),
    Point(7, STEP_ONE, "file download (the updater's patch)", "stall",
          "common_client/update.app/Contents/MacOS/update_patch_", after=100, delay=(0, 300)),
    Point(8, STEP_ONE, "file download (LZMA2-packed data)", "stall",
          "common_client/update.app/Contents/Resources/updater.dat._lzma2_", after=65536, delay=(0, 300)),
    Point(9, STEP_ONE, "hash check of a download", "log",
          r'^Download finished: "common_client/update\.app/Contents/Resources/updater\.dat\._lzma2_"',
          delay=(0, 8)),
    Point(10, STEP_ONE, "pre-install command", "hold", "stage_check", delay=(0, 300)),
    Point(11, STEP_ONE, "staging: ensemble patch of the updater", "log", r"^FileTaskSpecification_patch",
          delay=(0, 15)),
    Point(12, STEP_ONE, "staging: LZMA2 unpack", "log", r"^Extracting updater file .*updater\.dat", delay=(0, 90)),
    Point(13, STEP_ONE, "staging: gzip unpack", "log", r"^Extracting updater file .*notes\.txt", delay=(0, 10)),
    Point(14, STEP_ONE, "staging: completing the bundle", "log", r"^Create symlink", delay=(0, 3)),
    Point(15, STEP_ONE, "step one's clean-up", "log", r"^cleanup$", delay=(0, 2)),
    Point(16, STEP_ONE, "the second before step two starts", "log", r"^onUpdateFinished", delay=(0, 950)),
    Point(17, STEP_ONE, "starting step two", "log", r"^startClientUpdater", delay=(0, 4)),
    Point(18, STEP_TWO, "step two's start-up", "log", r"^Korvane updater started", delay=(0, 1500)),
    Point(19, STEP_TWO, "step two resumes the session", "log", r"^initalizeStart", delay=(0, 3)),
    Point(20, STEP_TWO, "product-file download", "stall", "kv3_client_macosx.ini._lzma2_", after=40,
          delay=(0, 300)),
    Point(21, STEP_TWO, "signature download", "stall", "kv3_client_macosx.ini.sig", after=50, delay=(0, 300)),
    Point(22, STEP_TWO, "plan compilation", "log", r"^prodIni", delay=(0, 150)),
    Point(23, STEP_TWO, "file download (a whole file)", "stall", "mac/Resources/data.bin", after=8 << 20,
          delay=(0, 300)),
    Point(24, STEP_TWO, "file downloads in parallel", "log", r"^Requesting download of", n=5, delay=(0, 30)),
    Point(25, STEP_TWO, "hash check of a download", "log", r'^Download finished: "mac/Resources/data\.bin"',
          delay=(0, 40)),
    Point(26, STEP_TWO, "pre-install command", "hold", "preinstall", delay=(0, 300)),
    Point(27, STEP_TWO, "replacement: the updater's ensemble patch", "log",
          r'^HAS PATCH "update\.app/Contents/MacOS/update_patch_"', delay=(0, 15)),
    Point(28, STEP_TWO, "replacement: LZMA2 unpack", "log",
          r'^FileReplaceTaskSpecification: spec: "Resources/media\.bin\._lzma2_"', delay=(0, 150)),
    Point(29, STEP_TWO, "replacement: gzip unpack", "log",
          r'^FileReplaceTaskSpecification: spec: "Resources/license\.txt\.gz"', delay=(0, 120)),
    Point(30, STEP_TWO, "replacement: ensemble patch of data", "log", r'^HAS PATCH "Resources/assets\.pak_patch_"',
          delay=(0, 120)),
    Point(31, STEP_TWO, "replacement: ensemble patch of the client program", "log",
          r'^HAS PATCH "MacOS/kv3client_mac_patch_"', delay=(0, 4)),
    Point(32, STEP_TWO, "replacement: copy of a whole file", "log", r'^run ".*/Resources/data\.bin"',
          delay=(0, 40)),
    Point(33, STEP_TWO, "replacement: a file put in place", "log", r"^Installed", n=6, delay=(0, 1)),
    Point(34, STEP_TWO, "deletions", "log", r"^(Deleted file|Recursively deleted directory|Deleted directory)",
          delay=(0, 1)),
    Point(35, STEP_TWO, "post-install command", "hold", "postinstall", delay=(0, 300)),
    Point(36, STEP_TWO, "step two's clean-up", "log", r"^Removing temporary files", delay=(0, 3)),
    Point(37, STEP_TWO, "the second before the client starts", "log", r"^onUpdateFinished", delay=(0, 950)),
    Point(38, STEP_TWO, "starting the client", "log", r"^startKv3Client$", delay=(0, 3)),
]
# Twenty points over both steps and every kind of phase, for CI.
CI_POINTS = [2, 3, 6, 8, 10, 11, 12, 16, 17, 18, 20, 22, 24, 26, 28, 29, 30, 32, 35, 37]


# ----------------------------------------------------------------------------------------
# One point


class PointRun:
    def __init__(self, options, release, point, seed, delay_ms=None):
        self.options = options
        self.release = release
        self.point = point
        self.seed = seed
        if delay_ms is None:
            delay_ms = random.Random("%d:%d" % (seed, point.number)).randint(*point.delay)
        self.delay_ms = delay_ms
        self.box = Sandbox(options.build, prefix="kv_kill_%02d_" % point.number)
        self.deadline = min(time.monotonic() + bound(options.timeout), options.end)
        self.starts = 0
        self.hit = "no kill"
        self.failures = []
        self.missed = None  # why the step ended by itself after the trigger, before the kill
        self.last_start_second = None
        self.killed_log = []

    # -- helpers

    def start_updater(self, name):
        # Log files are named by the second; a start in a new second gets a file of its own.
        while self.last_start_second is not None and int(time.time()) == self.last_start_second:
            time.sleep(0.01)
        self.box.seed_banner_cache(self.release)
        process = self.box.start_updater(name=name)
        self.last_start_second = int(time.time())
        return process

    def failed_start(self, log_path):
        if not log_path or not os.path.exists(log_path):
            return False
        return "onUpdateCanceled" in read(log_path).decode(errors="replace")

    # -- the run

    def run(self):
        box = self.box
        point = self.point
        before = box.set_up_point(self.release, point)
        first = self.start_updater("start0")
        self.trigger(*box.step_target(point, first, self.deadline))
        box.release_everything()
        if self.missed:
            return
        box.settle(self.deadline)

        while not box.client_starts() and self.starts < MAX_STARTS:
            self.starts += 1
            known = set(box.logs())
            process = self.start_updater("start%d" % self.starts)
            log_path = None
            while True:
                if time.monotonic() > self.deadline:
                    raise CheckFailed("start %d did not end" % self.starts)
                log_path = log_path or box.log_of(box.updater(), known)
                if self.failed_start(log_path) or (box.started(STAGED, every=True) and
                                                    self.failed_start(self.newest_staged_log(known))):
                    self.failures.append("start %d failed (onUpdateCanceled)" % self.starts)
                    box.end_pids(box.pids())
                    break
                if process.poll() is not None and box.quiet():
                    box.settle(self.deadline)
                    break
                time.sleep(0.05)
        self.failures += box.end_state_failures(self.release, before)

    def newest_staged_log(self, known):
        return self.box.log_of("korvane_temp_", set(known))

    def trigger(self, target_pid, program):
        trigger = Trigger(self.box, self.point, target_pid, program)
        if not trigger.wait(self.deadline):
            if trigger.line_was_logged():
                self.missed = "the step ended right after the trigger's line, before the kill"
            else:
                self.failures.append("the step ended before the trigger fired")
            return
        if self.delay_ms:
            time.sleep(self.delay_ms / 1000.0)
        if trigger.target_gone():
            self.missed = "the step ended during the delay, before the kill"
            return
        commands = self.box.running_commands()
        os.kill(target_pid, signal.SIGKILL)
        while pid_alive(target_pid):
            time.sleep(0.001)
        self.killed_log = trigger.log_lines()
        self.hit = phase_of(log_texts(self.killed_log), commands)

    def outcome(self):
        return "ok" if not self.failures else "FAILED: " + " | ".join(self.failures)

    def keep_logs(self, kept):
        shutil.rmtree(kept, ignore_errors=True)
        os.makedirs(kept)
        for n, path in enumerate(self.box.logs()):
            shutil.copy(path, os.path.join(kept, "%d_%s" % (n, os.path.basename(path))))
        for name in os.listdir(self.box.files) if os.path.isdir(self.box.files) else []:
            path = os.path.join(self.box.files, name)
            if os.path.isfile(path) and not name.endswith(".supp"):
                shutil.copy(path, os.path.join(kept, name))
        with open(os.path.join(kept, "killed.log"), "w") as f:
            f.write("\n".join(self.killed_log))


# ----------------------------------------------------------------------------------------
# The whole run


def replay_command(options, point, seed):
    return "tests/e2e/kill_resume.py --build %s --points %d --seed %d" % (options.build, point.number, seed)


def attempt_point(options, release, point, seed, delay_ms):
    run = PointRun(options, release, point, seed, delay_ms)
    error = None
    try:
        run.run()
    except CheckFailed as e:
        error = str(e)
    except Exception as e:  # a fault of the driver is a failed point too
        error = "%s: %s\n%s" % (type(e).__name__, e, traceback.format_exc())
    finally:
        run.box.end_everything()
    if error:
        run.failures.append(error)
    return run


def run_point(options, release, point, seed):
    """Runs one point (in a worker process) and returns what main reports of it."""
    notes = []
    for attempt in range(1 + RETRIES):
        run = attempt_point(options, release, point, seed, None if attempt == 0 else 0)
        if not run.missed:
            break
        if attempt == RETRIES:
            run.failures.append("%s (%d attempts)" % (run.missed, attempt + 1))
            break
        notes.append("attempt %d missed (%s), again with no delay" % (attempt + 1, run.missed))
        run.box.remove()
    kept = None
    if run.failures:
        kept = os.path.join(options.out, "point%02d" % point.number)
        run.keep_logs(kept)
    if not options.keep:
        run.box.remove()
    report = ("point %02d seed %d: step %s, %s + %d ms (aim: %s)\n"
              "          hit: %s\n"
              "          starts: %d; %s%s\n"
              "          replay: %s" %
              (point.number, seed, "one" if point.step == STEP_ONE else "two", point.describe(),
               run.delay_ms, point.aim, run.hit, run.starts, run.outcome(),
               ("; " + "; ".join(notes)) if notes else "",
               replay_command(options, point, seed)) +
              (("\n          kept: %s" % kept) if kept else "") +
              (("\n          sandbox: %s" % run.box.top) if options.keep else ""))
    return {"number": point.number, "hit": run.hit, "starts": run.starts, "failed": bool(run.failures),
            "report": report}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--budget", type=float, default=0,
                        help="seconds for the whole run (0: none), times KV_TEST_TIME_FACTOR; "
                             "points still running then fail")
    options, chosen = parse_point_options(parser, POINTS, "e2e_kill", 180, CI_POINTS)
    if options is None:
        return chosen  # the exit status
    seed = options.seed if options.seed is not None else random.SystemRandom().randrange(1, 1 << 31)

    started = time.monotonic()
    options.end = started + bound(options.budget) if options.budget > 0 else float("inf")
    os.makedirs(options.out, exist_ok=True)
    print("== seed %d, %d points, %d at a time; the release is made (or reused) in %s" %
          (seed, len(chosen), options.jobs, os.path.join(options.out, "release")), flush=True)
    release = Release.make_cached(os.path.join(options.out, "release"), options.build, bulk=True)
    print("== release ready after %.1f s" % (time.monotonic() - started), flush=True)

    results = run_points(options.jobs, functools.partial(run_point, options, release, seed=seed), chosen)
    print("\n| point | step | aim | phase hit | starts | outcome |")
    print("|---|---|---|---|---|---|")
    for point, result in results:
        print("| %02d | %d | %s | %s | %d | %s |" % (point.number, point.step, point.aim, result["hit"],
                                                    result["starts"], "failed" if result["failed"] else "ok"))
    failed = [point.number for point, result in results if result["failed"]]
    print("\n== %d points in %.1f s, seed %d: %s" % (
        len(results), time.monotonic() - started, seed,
        "all passed" if not failed else "FAILED: " + ", ".join("%02d" % n for n in failed)), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
