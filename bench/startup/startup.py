"""Start-up and connect benchmark: what a user sees of the program, against a minimal WebKitGTK
program doing the same work, measured in the same run.

Subjects: the program, and minimal_webview (one GTK window whose web view loads the same page
files from disk and, on the page's call, opens a second private window in the same process).

What is measured, per subject and round:
- launch to first paint and to complete paint: the X server's damage events on the subject's
  first window and that window's pixels, read after each burst of damage (xwatch). First paint:
  the first picture of more than one colour (the page's content, not a bare background).
  Complete paint: the damage after which the window shows its final picture, once no damage has
  come for a while after the load;
- launch to the picker page loaded: the engine's own load-finished signal (a preloaded probe);
- memory: PSS and private memory (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup), summed
  over the subject's whole process tree (its network and web processes included), 3 s after the
  load; for the program while the picker waits, that includes the private web view it keeps ready;
- connect: from the click on the picker's connect button to the office page's load-finished
  signal, against a local HTTPS office whose certificate the subject trusts; a small office page
  and one with a 5 MB script; and memory 3 s after that load. Each subject's picker remembers the
  office from one unmeasured connect made through WebKit's inspector before the rounds, so a
  timed connect is a single click;
- cold launch: the same launch with a home folder that has never been used (no profile, no
  shader cache).

Each subject keeps one home folder over the warm rounds. One unmeasured warm-up round first; the
order of the subjects is rotated each round; each figure is the median over the rounds, and each
ratio the median and the range of the per-round ratios (program / minimal).

    python3 startup.py --program build/src/tolvane --minimal build/bench/startup/minimal_webview \\
        --xwatch build/bench/startup/xwatch --probe build/bench/startup/libbench_probe.so \\
        --pages build-cache/client [--rounds 9]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "desktop"))
from harness import (PICKER_URL, SYSTEM_BUNDLE, Certificates, Display, Home, Inspector,  # noqa: E402
                     Server, free_port, wait_until)

MEMORY_DELAY = 3.0   # seconds after a load
SETTLE = 1.0         # no damage for this long after the load: the picture is final
PICKER_WAITS = 2.5   # seconds the picker shows before the user clicks
TIMEOUT = 60.0

SMALL_OFFICE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>office</title></head>
<body><h1>Office</h1><p>Signed in as nobody.</p></body></html>"""
BIG_OFFICE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>office</title>
<script src="/app.js"></script></head><body><h1>Office</h1><p id="state"></p></body></html>"""


def big_script(size=5 * 1024 * 1024):
    """About `size` bytes of script that the engine has to parse and run."""
    parts, total, i = ["'use strict';\nconst table = {};\n"], 0, 0
    while total < size:
        line = f"function f{i}(a, b) {{ const s = `row {i}: ${{a}}`; return s.length + b * {i % 97}; }}\ntable.f{i} = f{i};\n"
        parts.append(line)
        total += len(line)
        i += 1
    parts.append("document.addEventListener('DOMContentLoaded', () => "
                 "{ document.getElementById('state').textContent = Object.keys(table).length; });\n")
    return "".join(parts)


# --- one subject's run -------------------------------------------------------------------------

def descendants(root):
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


def tree_memory_kib(root):
    """(PSS, private) in KiB, summed over `root` and every process below it."""
    pss = private = 0
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    field, _, rest = line.partition(":")
                    if field == "Pss":
                        pss += int(rest.split()[0])
                    elif field in ("Private_Clean", "Private_Dirty"):
                        private += int(rest.split()[0])
        except (OSError, ValueError):
            pass
    return pss, private


class Run:
    """One subject started under xwatch with the load probe; its reports as they come."""

    def __init__(self, args, command, home, display, extra_env=None):
        self.probe_log = os.path.join(home.root, f"probe-{time.monotonic_ns()}.log")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND"))}
        env.update(home.env())
        env.update({"DISPLAY": display.name, "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
                    "LD_PRELOAD": os.path.abspath(args.probe), "TOLVANE_BENCH_PROBE": self.probe_log})
        env.update(extra_env or {})
        self.events = []          # (kind, ns, fields)
        self.changed = threading.Condition()
        self.process = subprocess.Popen([os.path.abspath(args.xwatch), "--", *command], env=env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.launched, self.pid = self.wait_event("launch")[1:3]
        self.pid = int(self.pid[0])

    def _read(self):
        for line in self.process.stdout:
            kind, ns, *fields = line.split()
            with self.changed:
                self.events.append((kind, int(ns), fields))
                self.changed.notify_all()

    def wait_event(self, kind, after=0, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for event in self.events:
                    if event[0] == kind and event[1] >= after:
                        return event
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    raise RuntimeError(f"no {kind} event from {self.process.args[2]}")
                self.changed.wait(min(left, 0.1))

    def loads(self, kind="load"):
        try:
            with open(self.probe_log) as f:
                lines = [line.split(" ", 2) for line in f.read().splitlines()]
            return [(int(ns), uri) for what, ns, uri in lines if what == kind]
        except (OSError, ValueError):
            return []

    def wait_load(self, prefix, after=0):
        def found():
            return next((ns for ns, uri in self.loads() if uri.startswith(prefix) and ns >= after), None)
        return wait_until(found, TIMEOUT, interval=0.005, what=f"a finished load of {prefix}")

    def sleep_until(self, ns):
        left = ns / 1e9 - time.monotonic()
        if left > 0:
            time.sleep(left)

    def wait_settled(self, after):
        """Waits until a window shows more than one colour and none has been damaged for SETTLE
        seconds after `after` (a page may be painted well after its load on a busy machine)."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            with self.changed:
                paints = [(ns, int(f[2])) for kind, ns, f in self.events if kind == "paint"]
            last = max([after] + [ns for ns, _ in paints])
            if any(colours > 1 for _, colours in paints) and time.monotonic_ns() - last >= SETTLE * 1e9:
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"{self.process.args[2]} never showed its page")
            time.sleep(0.05)

    def paints(self, window):
        with self.changed:
            return [(ns, f[1], int(f[2])) for kind, ns, f in self.events if kind == "paint" and f[0] == window]

    def first_window(self):
        return self.wait_event("map")[2][0]

    def click(self, x, y):
        start = time.monotonic_ns()
        self.process.stdin.write(f"click {x} {y}\n")
        self.process.stdin.flush()
        return self.wait_event("click", after=start)[1]

    def memory(self):
        return tree_memory_kib(self.pid)

    def stop(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def paint_times(run, window, launched):
    """(ms to the first picture of more than one colour, ms to the final picture)."""
    paints = run.paints(window)
    if not paints:
        raise RuntimeError("the window was never painted")
    first = next(ns for ns, _, colours in paints if colours > 1)
    final = paints[-1][1]
    complete = paints[0][0]
    for (ns, picture, _), (next_ns, _, _) in zip(paints, paints[1:]):
        if picture != final:
            complete = next_ns
    return (first - launched) / 1e6, (complete - launched) / 1e6


def measure_launch(args, subject, home, display):
    run = Run(args, subject["command"], home, display)
    try:
        window = run.first_window()
        loaded = run.wait_load(subject["picker"])
        run.sleep_until(loaded + MEMORY_DELAY * 1e9)
        pss, private = run.memory()
        run.wait_settled(loaded)
        first, complete = paint_times(run, window, run.launched)
        asked = run.loads("ask")[0][0]
        mapped = run.wait_event("map")[1]
        return {"first paint": first, "complete paint": complete, "loaded": (loaded - run.launched) / 1e6,
                "PSS": pss / 1024, "private": private / 1024,
                "asked": (asked - run.launched) / 1e6, "mapped": (mapped - run.launched) / 1e6}
    finally:
        run.stop()


def trusted(command, bundle):
    """`command` in a private mount namespace where the test CA joins the system's certificates."""
    mount = ["unshare", "--mount", "--propagation", "private"] if os.geteuid() == 0 else \
            ["unshare", "--map-root-user", "--mount"]
    return mount + ["sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
                    bundle, SYSTEM_BUNDLE] + command


def measure_connect(args, subject, home, display, office, button, bundle):
    """Click to office loaded; the picker shows the office address it remembers (see prime)."""
    run = Run(args, trusted(subject["command"], bundle), home, display)
    try:
        run.first_window()
        loaded = run.wait_load(subject["picker"])
        run.wait_settled(loaded)
        run.sleep_until(loaded + PICKER_WAITS * 1e9)
        clicked = run.click(*button)
        try:
            done = run.wait_load(office.origin + "/", after=clicked)
        except AssertionError:
            shot = os.path.join(tempfile.gettempdir(), f"bench-{os.path.basename(subject['command'][0])}.png")
            display.x.screenshot(shot)
            raise RuntimeError(f"{subject['command'][0]} did not load {office.origin}/ (screen: {shot}; "
                               f"loads: {run.loads()})") from None
        run.sleep_until(done + MEMORY_DELAY * 1e9)
        pss, private = run.memory()
        shown = run.wait_event("map", after=clicked)[1]
        return {"connect": (done - clicked) / 1e6, "PSS": pss / 1024, "private": private / 1024,
                "window": (shown - clicked) / 1e6}
    finally:
        run.stop()


def prime(args, subject, home, display, office, bundle):
    """An unmeasured run through WebKit's inspector that connects once by the page's own form, so
    that the picker remembers the office; returns where its connect button is on the screen (the
    same page in a window of the same size, centred, for both subjects)."""
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND"))}
    env.update(home.env(), DISPLAY=display.name, NO_AT_BRIDGE="1", WEBKIT_INSPECTOR_HTTP_SERVER=f"127.0.0.1:{port}")
    process = subprocess.Popen(trusted(subject["command"], bundle), env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    inspector = Inspector(port)
    try:
        page = inspector.page(subject["picker"])
        page.eval("(() => { const form = document.getElementById('connect');"
                  " form.elements.namedItem('kind').value = 'organization';"
                  " form.querySelector('fieldset').dispatchEvent(new Event('change'));"
                  f" document.getElementById('origin').value = {office.origin!r};"
                  " form.querySelector('button[type=submit]').click(); })()")
        record = "JSON.parse(localStorage.getItem('tolvane.connection.v1'))"
        wait_until(lambda: page.eval(record) == {"kind": "organization", "organization": office.origin},
                   TIMEOUT, what="the office remembered")
        time.sleep(3)  # the engine writes local storage to disk a moment later
        x, y = page.eval("(b => [b.left + b.width / 2, b.top + b.height / 2])"
                         "(document.querySelector('button[type=submit]').getBoundingClientRect())")
        screen = display.x.geometry(display.x.window(process.pid, subject["title"]))
        return screen[0] + int(x), screen[1] + int(y)
    finally:
        inspector.close()
        os.killpg(process.pid, 15)
        process.wait()


# --- the table ---------------------------------------------------------------------------------

ROWS = [
    # (label, scenario, metric, unit, goal)
    ("launch to first paint", "launch", "first paint", "ms", 0.85),
    ("launch to complete paint", "launch", "complete paint", "ms", 0.75),
    ("launch to picker loaded", "launch", "loaded", "ms", None),
    ("memory while the picker waits: PSS", "launch", "PSS", "MiB", 0.85),
    ("memory while the picker waits: private", "launch", "private", "MiB", 0.85),
    ("cold launch to first paint", "cold", "first paint", "ms", None),
    ("cold launch to complete paint", "cold", "complete paint", "ms", None),
    ("click to small office loaded", "small office", "connect", "ms", 0.60),
    ("memory after connect: PSS", "small office", "PSS", "MiB", 1.10),
    ("memory after connect: private", "small office", "private", "MiB", 1.10),
    ("click to 5 MB-script office loaded", "big office", "connect", "ms", None),
]


def print_table(results, rounds):
    print(f"\nProgram against a minimal WebKitGTK program: median of {rounds} interleaved rounds "
          "(ratio: median and range of the per-round ratios)\n")
    header = f"{'':42} {'program':>10} {'minimal':>10}   {'ratio':>5} {'(min-max)':>13}   goal"
    print(header)
    print("-" * len(header))
    for label, scenario, metric, unit, goal in ROWS:
        samples = results.get(scenario)
        if not samples:
            continue
        ours = [s["tolvane"][metric] for s in samples]
        base = [s["minimal"][metric] for s in samples]
        ratios = [a / b for a, b in zip(ours, base)]
        ratio = statistics.median(ratios)
        verdict = "" if goal is None else f"<= {goal:.2f} {'met' if ratio <= goal else 'NOT MET'}"
        print(f"{label:42} {statistics.median(ours):7.0f} {unit:3}{statistics.median(base):7.0f} {unit:3}"
              f"  {ratio:5.2f} ({min(ratios):.2f}-{max(ratios):.2f})   {verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--xwatch", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--pages", required=True, help="the picker page files (build-cache/client)")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--only", choices=["launch", "cold", "connect"], action="append",
                        help="run only these scenarios (default: all)")
    parser.add_argument("--verbose", action="store_true", help="print each round's figures")
    args = parser.parse_args()

    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ and shutil.which("dbus-run-session"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.argv])

    scenarios = args.only or ["launch", "cold", "connect"]
    page_file = "file://" + os.path.join(os.path.abspath(args.pages), "index.html")
    subjects = {
        "tolvane": {"command": [os.path.abspath(args.program)], "picker": PICKER_URL, "title": "تولوان"},
        "minimal": {"command": [os.path.abspath(args.minimal), page_file], "picker": page_file, "title": "minimal"},
    }
    root = tempfile.mkdtemp(prefix="tolvane-bench-")
    display = Display()
    servers = []
    try:
        certificates = Certificates(root)
        script = big_script()
        # One office origin, remembered by each subject's picker; the bench picks its page.
        pages = {"small office": SMALL_OFFICE, "big office": BIG_OFFICE}
        shown = {"page": SMALL_OFFICE}
        office = Server(certificates.server, {
            "/": lambda r: shown["page"],
            "/app.js": lambda r: (200, {"Content-Type": "text/javascript"}, script)})
        servers.append(office)
        homes = {name: Home(os.path.join(root, name)) for name in subjects}
        buttons = {}
        if "connect" in scenarios:
            for name, subject in subjects.items():
                buttons[name] = prime(args, subject, homes[name], display, office, certificates.bundle)

        results = {}
        for round_number in range(args.rounds + 1):
            order = list(subjects)
            shift = round_number % len(order)
            order = order[shift:] + order[:shift]
            samples = {}
            for name in order:
                subject = subjects[name]
                if "launch" in scenarios:
                    samples.setdefault("launch", {})[name] = measure_launch(args, subject, homes[name], display)
                if "cold" in scenarios:
                    cold = Home(os.path.join(root, f"cold-{name}-{round_number}"))
                    samples.setdefault("cold", {})[name] = measure_launch(args, subject, cold, display)
                    shutil.rmtree(cold.root, ignore_errors=True)
                if "connect" in scenarios:
                    for office_name, page in pages.items():
                        shown["page"] = page
                        samples.setdefault(office_name, {})[name] = measure_connect(
                            args, subject, homes[name], display, office, buttons[name], certificates.bundle)
            if round_number == 0:
                print("warm-up round done", flush=True)
                continue
            for scenario, pair in samples.items():
                results.setdefault(scenario, []).append(pair)
                if args.verbose:
                    for name, figures in pair.items():
                        print(f"  {scenario:13} {name:8} " + "  ".join(f"{k} {v:.0f}" for k, v in figures.items()))
            print(f"round {round_number} of {args.rounds} done", flush=True)
        print_table(results, args.rounds)
    finally:
        for server in servers:
            server.close()
        display.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
