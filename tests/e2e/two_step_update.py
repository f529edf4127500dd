#!/usr/bin/env python3
"""The updater's main job end to end: a client bundle 3.0.40 brought to 3.0.41 in two steps.

  two_step_update.py --build DIR [--headless] [--out DIR] [--timeout SECONDS] [--keep-root]

In a fresh sandbox (sandbox.py) it builds an installed "Korvane 3 Client.app" 3.0.40 and a
download area holding release 3.0.41 (product files packed with the engine's tool and
signed with DIR/keys/test_private.pem), starts the version server, the download area and
a banner responder on the build's built-in addresses, and runs the build's updater without
arguments, as a user would: step one stages the new updater and starts it, step two
updates the client and starts it. Then it checks the outcome, one line per check, keeps
the logs (and, with a display, a screenshot of step two) in the --out folder and prints
"Result: 3.0.40 -> 3.0.41 in two steps". --timeout bounds the update, from the first start to
the client's end, once the release is made (times KV_TEST_TIME_FACTOR).

Without --headless the updater runs in a real window; without a display the driver runs
itself again under "xvfb-run -a". With --headless it runs offscreen.

Everything it starts it ends by pid. Exit status 0, or 1 after the failed check and the
logs.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sandbox import (BANNER_PORT, CLIENT_APP, CLIENT_REL, NEW_NUMBER, NEW_VERSION,  # noqa: E402
                     OLD_VERSION, CheckFailed, Release, Sandbox, bound, differences, read)

SCREEN = "800x450x24"
BANNER_IMAGE = "/banner/korvane_banner.png"


class Driver:
    def __init__(self, options):
        self.options = options
        self.build = os.path.abspath(options.build)
        self.out = os.path.abspath(options.out or os.path.join(self.build, "demo"))
        self.sandbox = Sandbox(self.build)
        self.root = self.sandbox.top
        self.results = []
        self.deadline = None  # set once the release is made
        self.screenshot = None

    def wait_for(self, what, done):
        return self.sandbox.wait_for(what, done, self.deadline)

    def check(self, name, ok, detail=""):
        self.results.append((name, ok))
        print(("ok      " if ok else "FAILED  ") + name + (("   " + detail) if detail else ""), flush=True)
        if not ok:
            raise CheckFailed(name + (": " + detail if detail else ""))

    def demo_file(self, name):
        path = os.path.join(self.sandbox.files, name)
        return read(path).decode().strip() if os.path.exists(path) else ""

    def run(self):
        box = self.sandbox
        release = Release(os.path.join(self.root, "release"), self.build)
        release.make()
        # The time of the update starts now: the engine's tool takes minutes for the release
        # on a busy machine (in the Asan build), the update itself less.
        self.deadline = time.monotonic() + bound(self.options.timeout)
        box.install_client(release)
        print("== fresh root %s: %s %s installed, release %s (%d) in the download area" %
              (self.root, CLIENT_APP, OLD_VERSION, NEW_VERSION, NEW_NUMBER), flush=True)

        host = "127.0.0.1"
        version_port = int(box.settings["KV_VERSION_SERVER_PORT"])
        download_port = int(box.settings["KV_DOWNLOAD_PORT"])
        banner_host = box.settings["KV_BANNER_SERVER_HOST"]
        box.start_version_server(version_port, "stable:%d:%s,beta:700:3.1.0" % (NEW_NUMBER, NEW_VERSION))
        box.start_download_area(release.area, download_port)
        image_url = "http://%s:%d%s" % (host, download_port, BANNER_IMAGE)
        box.start_banner_responder(banner_host, (image_url + ",http://127.0.0.1").encode())
        print("== servers: version %s:%d (stable %d \"%s\"), download area %s:%d, banner %s:%d"
              % (host, version_port, NEW_NUMBER, NEW_VERSION, host, download_port, banner_host,
                 BANNER_PORT), flush=True)

        before = box.snapshot()
        # The pre-install command holds until the screenshot of step two is taken.
        hold = os.path.join(box.files, "preinstall.hold")
        open(hold, "w").close()
        print("== step one: %s, without arguments%s" %
              (os.path.relpath(box.updater(), self.root), " (offscreen)" if self.options.headless else ""),
              flush=True)
        step_one_start = time.monotonic()
        step_one = box.start_updater(name="step1", headless=self.options.headless)
        code_one = self.wait_for("step one to end", lambda: step_one.poll() is not None and [step_one.returncode])[0]
        step_one_time = time.monotonic() - step_one_start
        cache_after_one = all(os.path.exists(os.path.join(box.tmp, n))
                              for n in ("korvane_banner.jpg", "korvane_banner.txt"))
        banner_requests_one = sum(box.banner.requests.values())

        staged = "/korvane_temp_0/SharedSupport/update.app/Contents/MacOS/update"
        self.check("step one: exit code %d in %.1f s" % (code_one, step_one_time), code_one == 0)
        self.check("step one's install command: %s" % self.demo_file("stage_check.args"),
                   self.demo_file("stage_check.args") == "--step=1")
        step_two_pid = self.wait_for("step two to start", lambda: box.started(staged))
        step_two_start = time.monotonic()
        print("== step two: the staged updater, pid %d" % step_two_pid, flush=True)

        # While the pre-install command waits, the window is at its busiest.
        self.wait_for("the pre-install command", lambda: self.demo_file("preinstall.args"))
        if not self.options.headless:
            self.screenshot = os.path.join(box.files, "step2.png")
            time.sleep(0.5)  # let the window paint its latest progress
            subprocess.run(["import", "-window", "root", self.screenshot], env=box.environment(False),
                           timeout=20, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.remove(hold)

        code_two = self.wait_for("step two to end", lambda: box.exited(step_two_pid))
        step_two_time = time.monotonic() - step_two_start
        self.check("step two: exit code %s in %.1f s" % (code_two, step_two_time), code_two == "0")

        client_pid = self.wait_for("the client to start", lambda: box.started("/Contents/" + CLIENT_REL))
        client_end = self.wait_for("the client to end", lambda: box.exited(client_pid))
        version = self.demo_file("kv3client_version")
        self.check("client started: %s" % (version or "nothing"),
                   version == "kv3client_mac " + NEW_VERSION and client_end == "0"
                   and len(box.client_starts()) == 1)

        wrong = box.client_differences(release)
        files = sum(len(names) for _, _, names in os.walk(release.expected))
        self.check("client files equal to the release (%d files, bytes and modes)" % files, not wrong,
                   "; ".join(wrong))
        deleted = all(not os.path.lexists(os.path.join(box.client, p))
                      for p in ("Resources/old.txt", "Resources/olddir"))
        kept = os.path.exists(os.path.join(box.client, "Resources/keep.txt"))
        self.check("deletions done: Resources/old.txt (1) and Resources/olddir (2) gone, "
                   "Resources/keep.txt (10) kept", deleted and kept)
        args = self.demo_file("preinstall.args"), self.demo_file("postinstall.args")
        self.check("install commands' arguments: pre %s, post %s" % args, args == ("--a --b=1", "--done"))
        session_gone = not box.sessions()
        args_gone = not os.path.lexists(os.path.join(box.tmp, "kv3clientupdateargs"))
        self.check("session folder and arguments file gone", session_gone and args_gone)
        changed = differences(box.snapshot(), before)
        self.check("nothing else in the sandbox changed", not changed, "; ".join(changed))
        links = box.tool_links()
        self.check("%d tool links" % links, links == 16)
        self.check_fetches(release)
        cache_after_two = any(os.path.exists(os.path.join(box.tmp, n))
                              for n in ("korvane_banner.jpg", "korvane_banner.txt"))
        # Step two starts while step one still runs and takes the banner from step one's cache if
        # it is there by then; on a slow machine it is not, and step two asks for it once more.
        asked = sum(box.banner.requests.values())
        images = self.sandbox.fetch_counts().get(BANNER_IMAGE, 0)
        log_two = box.log_of("/korvane_temp_0/", set())
        cached = log_two is not None and "Found temp banner" in read(log_two).decode(errors="replace")
        if cached:
            self.check("banner cache made in step one (%d request, image fetched %d), taken and removed "
                       "by step two" % (asked, images),
                       cache_after_one and not cache_after_two and banner_requests_one == 1 and asked == 1
                       and images == 1)
        else:
            self.check("banner not yet cached when step two started: asked again (%d requests, image "
                       "fetched %d), cache removed" % (asked, images),
                       log_two is not None and not cache_after_two and asked == 2 and images in (1, 2))

    def check_fetches(self, release):
        counts = self.sandbox.fetch_counts()
        prefix = "/updater-images/client/%d/" % NEW_NUMBER
        wanted = {prefix + p for p in release.fetched}
        counts.pop(BANNER_IMAGE, None)  # checked with the banner's cache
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
        kept = []
        for n, path in enumerate(self.sandbox.logs()):
            target = os.path.join(self.out, "step%d_%s" % (n + 1, os.path.basename(path)))
            shutil.copy(path, target)
            kept.append(target)
        for name in ("step1.out", "version_server.err", "download_server.err", "requests.jsonl", "launched"):
            path = os.path.join(self.sandbox.files, name)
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
    parser.add_argument("--timeout", type=float, default=120, help="seconds, times KV_TEST_TIME_FACTOR")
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
        driver.sandbox.end_everything()
        kept = driver.keep_output()
        if not options.keep_root:
            driver.sandbox.remove()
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
