"""Connecting to a self-hosted office over HTTPS, and what happens when its window goes away."""

import os
import sys
import unittest

from harness import (MSG_CLOSE_TO_CHANGE_SERVER, PICKER_TITLE, PICKER_URL, SCREEN, DesktopTest,
                     free_port, wait_until)
from office import (CONTROLS_ENABLED, MSG_CONNECT_FAILED, OFFICE_PAGE, RECORD, STATUS, connect_by_script,
                    connected, office_title, start_and_connect)

OFFICE_SIZE = (1420, 900)


class Connect(DesktopTest):
    def test_self_hosted_office_opens_and_the_choice_survives_a_restart(self):
        office = self.server(self.certificates().server, {"/": lambda request: OFFICE_PAGE})
        program, picker, window = start_and_connect(self, office, by_keyboard=True)

        page = program.inspector.page(office.origin + "/")
        self.assertEqual(page.eval("[location.href, document.title]"), [office.origin + "/", "office"])
        x, y, width, height = program.x.geometry(window)
        self.assertEqual((width, height), OFFICE_SIZE)
        self.assertEqual((x, y), ((SCREEN[0] - width) // 2, (SCREEN[1] - height) // 2))
        self.assertEqual(program.x.focused(), window)
        self.assertEqual(picker.eval(RECORD), {"kind": "organization", "organization": office.origin})
        self.shot("connected")

        # Both windows closed: the program ends, and the next start shows the remembered office.
        program.x.close_window(window)
        program.x.close_window(program.window(PICKER_TITLE))
        self.assertEqual(program.wait(20), 0)

        again = self.start()
        picker = again.inspector.page(PICKER_URL)
        shown = picker.eval("[document.querySelector('input[name=kind]:checked').value, "
                            "document.getElementById('self-hosted').hidden, "
                            "document.getElementById('origin').value]")
        self.assertEqual(shown, ["organization", False, office.origin])



class FirstLoadFails(DesktopTest):
    def test_an_office_that_cannot_be_reached_is_a_failed_connection(self):
        closed_port = free_port()
        untrusted = self.server(self.certificates().untrusted, {"/": lambda request: OFFICE_PAGE})
        cases = [
            ("a name that does not resolve", "https://office.invalid"),
            ("a closed port", f"https://127.0.0.1:{closed_port}"),
            ("an untrusted certificate", untrusted.origin),
        ]
        program = self.start()
        picker = program.inspector.page(PICKER_URL)
        program.window(PICKER_TITLE)
        picker.eval("window.__disconnects = 0, addEventListener('tolvane-disconnected', "
                    "() => window.__disconnects++)")
        for name, origin in cases:
            with self.subTest(name):
                picker.eval(f"{STATUS} = ''")  # the last case's message
                connect_by_script(picker, origin)
                wait_until(lambda: picker.eval(STATUS) == MSG_CONNECT_FAILED, what="the failure in the picker")
                self.assertTrue(picker.eval(CONTROLS_ENABLED))
                wait_until(lambda: list(program.windows().values()) == [PICKER_TITLE], what="no office window")
                self.assertEqual(picker.eval("window.__disconnects"), 0)
        self.shot("failed")
        # The untrusted office was never asked for anything.
        self.assertEqual(untrusted.requests(), [])


class OfficeWindowGoesAway(DesktopTest):
    def test_closing_the_office_tells_the_picker_and_focuses_it(self):
        office = self.server(self.certificates().server, {"/": lambda request: OFFICE_PAGE})
        program, picker, window = start_and_connect(self, office)
        picker_window = program.window(PICKER_TITLE)
        picker.eval("window.__disconnects = 0, addEventListener('tolvane-disconnected', "
                    "() => window.__disconnects++)")
        wait_until(lambda: program.x.focused() == window, what="the office window focused")

        program.x.close_window(window)
        wait_until(lambda: picker.eval("window.__disconnects") == 1, what="tolvane-disconnected")
        wait_until(lambda: program.x.focused() == picker_window, what="the picker focused")
        self.assertEqual(picker.eval(STATUS), "")
        self.assertTrue(picker.eval(CONTROLS_ENABLED))
        self.assertEqual(list(program.windows().values()), [PICKER_TITLE])
        self.assertTrue(program.running())

    def test_closing_the_picker_first_keeps_the_office_until_it_closes(self):
        office = self.server(self.certificates().server, {"/": lambda request: OFFICE_PAGE})
        program, picker, window = start_and_connect(self, office)
        picker.close()

        program.x.close_window(program.window(PICKER_TITLE))
        wait_until(lambda: list(program.windows().values()) == [office_title(office.origin)],
                   what="only the office window left")
        self.assertIsNone(program.wait(1.0))  # still running with its last window
        page = program.inspector.page(office.origin + "/")
        self.assertEqual(page.eval("document.title"), "office")

        program.x.close_window(window)
        self.assertEqual(program.wait(20), 0)

    def test_cookies_and_storage_last_only_as_long_as_the_office_window(self):
        def home(request):
            return 200, {"Content-Type": "text/html; charset=utf-8",
                         "Set-Cookie": "session=s3cr3t; Path=/; Secure; Max-Age=86400"}, OFFICE_PAGE

        office = self.server(self.certificates().server, {"/": home, "/check": lambda request: OFFICE_PAGE})
        program, picker, window = start_and_connect(self, office)
        page = program.inspector.page(office.origin + "/")
        page.eval("localStorage.setItem('office', 'remembered'), sessionStorage.setItem('tab', 'kept'),"
                  "document.cookie = 'script=set; Secure; Max-Age=86400'")
        page.eval("location.href = '/check'")
        wait_until(lambda: office.requests("/check"), what="the office page's second request")
        # Within one window the cookie is kept.
        self.assertEqual(sorted(office.requests("/check")[0].headers.get("cookie", "").split("; ")),
                         ["script=set", "session=s3cr3t"])

        program.x.close_window(window)
        wait_until(lambda: picker.eval(CONTROLS_ENABLED) and picker.eval(STATUS) == "",
                   what="the picker ready again")
        first_visits = len(office.requests("/"))
        connect_by_script(picker, office.origin)
        connected(program, picker, office.origin)
        wait_until(lambda: len(office.requests("/")) > first_visits, what="the second office window's request")
        self.assertNotIn("cookie", office.requests("/")[-1].headers)
        page = program.inspector.page(office.origin + "/")
        # Only the cookie that this visit's own answer set.
        self.assertEqual(page.eval("[localStorage.length, sessionStorage.length, document.cookie]"),
                         [0, 0, "session=s3cr3t"])

    def test_each_office_window_runs_in_a_web_process_made_for_it_alone(self):
        def home(request):
            return 200, {"Content-Type": "text/html; charset=utf-8",
                         "Set-Cookie": "session=s3cr3t; Path=/; Secure; Max-Age=86400"}, OFFICE_PAGE

        office = self.server(self.certificates().server, {"/": home})
        program = self.start()
        picker = program.inspector.page(PICKER_URL)
        # While the picker waits, a web process of its own is made ready for the office window.
        picker_process, *ready = wait_until(lambda: len(program.web_processes()) == 2 and program.web_processes(),
                                            what="a web process ready for the office window")
        self.assertEqual(office.requests(), [])

        connect_by_script(picker, office.origin)
        window = connected(program, picker, office.origin)
        self.assertEqual(program.web_processes(), [picker_process] + ready)
        page = program.inspector.page(office.origin + "/")
        page.eval("localStorage.setItem('office', 'remembered'), document.cookie = 'script=set; Secure'")

        # Closed: its process goes, and another one, new, is made ready for the next window.
        program.x.close_window(window)
        wait_until(lambda: picker.eval(CONTROLS_ENABLED) and picker.eval(STATUS) == "", what="the picker ready again")
        wait_until(lambda: ready[0] not in program.web_processes(), what="the closed window's web process gone")
        again = wait_until(lambda: [p for p in program.web_processes() if p != picker_process],
                           what="a new web process ready for the next office window")
        self.assertEqual(len(again), 1)

        connect_by_script(picker, office.origin)
        connected(program, picker, office.origin)
        self.assertEqual(program.web_processes(), [picker_process] + again)
        self.assertNotIn("cookie", office.requests("/")[-1].headers)
        page = program.inspector.page(office.origin + "/")
        self.assertEqual(page.eval("[localStorage.length, document.cookie]"), [0, "session=s3cr3t"])


MSG_CLOSE_OFFICE_FIRST = "برای تغییر سرور، ابتدا پنجرهٔ دفتر را ببندید."


def process_tree(root):
    """{pid: name} of `root` and every process below it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[int(entry)] = (int(stat[stat.rindex(")") + 2:].split()[1]), name)
    tree, frontier = {}, [root]
    while frontier:
        pid = frontier.pop()
        if pid in parents:
            tree[pid] = parents[pid][1]
        frontier += [child for child, (parent, _) in parents.items() if parent == pid]
    return tree


def usage(root):
    """What the program holds: descriptors and threads of the main process, and of its helper
    processes (the engine's web and network processes) by name."""
    figures = {}
    for pid, name in process_tree(root).items():
        try:
            fds, threads = len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))
        except OSError:
            continue
        label = "main" if pid == root else name
        count, old_fds, old_threads = figures.get(label, (0, 0, 0))
        figures[label] = (count + 1, old_fds + fds, old_threads + threads)
    return figures


class NothingGrowsWithUse(DesktopTest):
    CYCLES = 20
    # What may come and go on its own: a descriptor or two of a cache, idle worker threads of the
    # engine's pools (up to one a core).
    FD_ALLOWANCE = 4
    THREAD_ALLOWANCE = 16

    def cycle(self, program, picker, office):
        """Connect, make one call that is refused at once, close the office window; returns the
        processes of the program while the office window was open."""
        connect_by_script(picker, office.origin)
        window = connected(program, picker, office.origin)
        picker.eval("window.__TOLVANE__.invoke('connect_server', {kind: 'organization', origin: "
                    f"{office.origin!r}}}).catch(e => window.__refused = e)")
        wait_until(lambda: picker.eval("window.__refused") == MSG_CLOSE_OFFICE_FIRST, what="the refusal")
        picker.eval("window.__refused = undefined")
        engaged = set(process_tree(program.app_pid()))
        program.x.close_window(window)
        wait_until(lambda: picker.eval(CONTROLS_ENABLED) and picker.eval(STATUS) == "",
                   what="the picker ready again")
        return engaged

    @staticmethod
    def steady(program):
        """The usage once the program's processes stay the same for two seconds (the web view
        prepared for the next office window has started)."""
        samples = []

        def unchanged():
            samples.append(usage(program.app_pid()))
            counts = [{k: v[0] for k, v in sample.items()} for sample in samples[-4:]]
            return samples[-1] if len(counts) == 4 and all(c == counts[0] for c in counts) else None
        return wait_until(unchanged, 30, interval=0.5, what="the program's processes settled")

    @staticmethod
    def settled(program, gone, like):
        """The usage once the processes in `gone` have ended and the program runs as many
        processes of each kind as in `like`."""
        def ready():
            tree = process_tree(program.app_pid())
            now = usage(program.app_pid())
            if gone & set(tree) or {k: v[0] for k, v in now.items()} != {k: v[0] for k, v in like.items()}:
                return None
            return now
        return wait_until(ready, 30, interval=0.5, what="the office window's processes gone")

    def test_twenty_connect_and_close_cycles_leave_nothing_behind(self):
        office = self.server(self.certificates().server, {"/": lambda request: OFFICE_PAGE})
        program = self.start()
        picker = program.inspector.page(PICKER_URL)
        program.window(PICKER_TITLE)
        main = program.app_pid()
        first = self.steady(program)
        started = set(process_tree(main))
        # The first cycle sets up what every later one reuses; the engine's memory monitor opens the
        # files it reads (/proc/meminfo, the cgroup's limits) once, a few seconds after the start.
        self.cycle(program, picker, office)
        wait_until(lambda: any(os.readlink(f"/proc/{main}/fd/{fd}") == "/proc/meminfo"
                               for fd in os.listdir(f"/proc/{main}/fd")), 30, interval=0.5,
                   what="the engine's memory monitor")
        before = self.steady(program)
        # What lives as long as the program: the picker's processes; the rest serve one office window.
        lasting = started & set(process_tree(main))

        rounds = []
        for _ in range(self.CYCLES):
            engaged = self.cycle(program, picker, office)
            rounds.append(self.settled(program, engaged - lasting, before))
        after = rounds[-1]
        print(f"\nat start: {first}\nbefore: {before}\nafter {self.CYCLES} cycles: {after}\n"
              f"main process descriptors after each cycle: {[r['main'][1] for r in rounds]}", file=sys.stderr)
        for label, (count, fds, threads) in before.items():
            self.assertLessEqual(after[label][1], fds + self.FD_ALLOWANCE, f"descriptors of {label}")
            self.assertLessEqual(after[label][2], threads + self.THREAD_ALLOWANCE, f"threads of {label}")
        main_fds = [r["main"][1] for r in rounds]
        self.assertLessEqual(max(main_fds) - min(main_fds), self.FD_ALLOWANCE, "descriptors of main, cycle to cycle")

        remaining = process_tree(main)
        picker.close()
        program.x.close_window(program.window(PICKER_TITLE))
        self.assertEqual(program.wait(30), 0)
        wait_until(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in remaining), 20,
                   what="every process of the program gone")


if __name__ == "__main__":
    unittest.main()
