"""Start-up benchmark: time from launch to the picker page's first finished load, and peak
resident memory, for the program and for a minimal WebKitGTK window that loads the same page
files from disk. Both are timed the same way: from the moment the process is started until the
page, seen through WebKit's remote inspector, reports document.readyState "complete".

Runs on its own Xvfb display and, without a session bus, under dbus-run-session. Each program
keeps one home folder over its runs (a profile that exists, as on every start but the first)
and gets one unmeasured warm-up run.

    python3 startup.py --program build/src/tolvane --minimal build/bench/startup/minimal_webview \
        --pages build-cache/client [--runs 9]
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "desktop"))
from harness import PICKER_URL, Display, Home, Inspector, Page, free_port  # noqa: E402


def descendants(root):
    """The pids of `root` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def peak_rss_kib(pid):
    """VmHWM: the most resident memory the process has had."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def measure(command, url, display, home):
    """(seconds to the finished load, peak RSS of the first process, peak RSS of all, in KiB)."""
    port = free_port()
    env = dict(os.environ, DISPLAY=display.name, WEBKIT_INSPECTOR_HTTP_SERVER=f"127.0.0.1:{port}",
               NO_AT_BRIDGE="1", **home.env())
    inspector = Inspector(port)
    started = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        deadline = started + 60
        path = None
        while path is None:
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{command[0]} did not show {url}")
            try:
                path = next((p for u, p in inspector.targets() if u == url), None)
            except OSError:
                pass  # the inspector server is not up yet
            if path is None:
                time.sleep(0.002)
        page = Page(port, path)
        # The address shows while the page is still loading; wait for its own load to finish.
        while page.eval(f"location.href === {url!r} && document.readyState") != "complete":
            if time.monotonic() > deadline:
                raise RuntimeError(f"{command[0]} did not finish loading {url}")
            time.sleep(0.002)
        elapsed = time.monotonic() - started
        pids = descendants(process.pid)
        main = peak_rss_kib(process.pid)
        total = sum(peak_rss_kib(pid) for pid in pids)
        page.close()
        return elapsed, main, total
    finally:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--pages", required=True, help="the picker page files (build-cache/client)")
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()

    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ and shutil.which("dbus-run-session"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.argv])

    page_file = "file://" + os.path.join(os.path.abspath(args.pages), "index.html")
    subjects = {
        "tolvane": ([os.path.abspath(args.program)], PICKER_URL),
        "minimal webview": ([os.path.abspath(args.minimal), page_file], page_file),
    }
    root = tempfile.mkdtemp(prefix="tolvane-bench-")
    display = Display()
    try:
        homes = {name: Home(os.path.join(root, name.replace(" ", "-"))) for name in subjects}
        results = {name: [] for name in subjects}
        for run in range(args.runs + 1):
            for name, (command, url) in subjects.items():
                sample = measure(command, url, display, homes[name])
                if run > 0:  # the first is a warm-up
                    results[name].append(sample)
    finally:
        display.close()
        shutil.rmtree(root, ignore_errors=True)

    print(f"Start-up to the picker page's first finished load: median of {args.runs} runs "
          "(after one warm-up run each)")
    medians = {}
    for name, samples in results.items():
        seconds = statistics.median(s[0] for s in samples)
        main_kib = statistics.median(s[1] for s in samples)
        total_kib = statistics.median(s[2] for s in samples)
        medians[name] = (seconds, main_kib, total_kib)
        print(f"  {name:16} {seconds * 1000:7.0f} ms   peak RSS: {total_kib / 1024:6.1f} MiB in all its "
              f"processes, {main_kib / 1024:6.1f} MiB in the first   "
              f"(runs: {', '.join(f'{s[0] * 1000:.0f}' for s in samples)} ms)")
    ours, base = medians["tolvane"], medians["minimal webview"]
    print(f"  ratio tolvane / minimal: time {ours[0] / base[0]:.2f}, "
          f"peak RSS {ours[2] / base[2]:.2f} (all processes), {ours[1] / base[1]:.2f} (first process)")


if __name__ == "__main__":
    main()
