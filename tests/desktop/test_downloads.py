"""Downloads never replace anything: not when two of one name run at once, not when a file or a
link appears at the destination after the download rule has looked, and a download that fails
leaves nothing behind; nor does one still running when its window closes, when the program
exits, or when the program is killed (the next start removes what it left, but never what
another running program holds). The office's answers are held half-way, so that the test acts
while the engine is writing."""

import os
import signal
import threading
import unittest

from harness import PICKER_TITLE, PICKER_URL, DesktopTest, wait_until
from office import OFFICE_PAGE, office_title, start_and_connect

STAGING_PREFIX = ".tolvane-download-"

# Enough for the engine to decide where the file goes and to write it out before the rest.
FIRST_PART = b"[" + b"0," * 32768


def held(name, rest, gate, cut=False):
    """An attachment whose first part is sent at once and whose rest waits for `gate`; with
    `cut`, the connection ends there instead, short of the announced length."""
    def route(request):
        def body():
            yield FIRST_PART
            if not gate.wait(60) or cut:
                raise ConnectionAbortedError("the answer ends half-way")
            yield rest
        return (200, {"Content-Type": "application/octet-stream",
                      "Content-Length": str(len(FIRST_PART) + len(rest)),
                      "Content-Disposition": f'attachment; filename="{name}"'}, body())
    return route


class HeldDownloads(DesktopTest):
    """An office whose download answers the test holds half-way, and a look into Downloads."""

    def setUp(self):
        super().setUp()
        self.gate = threading.Event()
        self.addCleanup(self.gate.set)
        self.office = self.server(self.certificates().server, {"/": lambda request: OFFICE_PAGE})
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(self.outside)

    def connect(self):
        self.program, _, _ = start_and_connect(self, self.office)
        self.page = self.program.inspector.page(self.office.origin + "/")

    def download(self, path):
        """Starts a download as the office page would, and waits until the office is asked."""
        asked = len(self.office.requests(path))
        self.page.eval(f"(() => {{ const a = document.createElement('a'); a.href = {path!r}; a.download = '';"
                       " document.body.append(a); a.click(); a.remove(); })()")
        wait_until(lambda: len(self.office.requests(path)) > asked, what=f"the office asked for {path}")

    def entries(self):
        """Everything under the Downloads folder, as paths relative to it."""
        found = []
        for folder, folders, files in os.walk(self.home.downloads):
            for name in folders + files:
                found.append(os.path.relpath(os.path.join(folder, name), self.home.downloads))
        return sorted(found)

    def written(self):
        """How many files under the Downloads folder hold at least the first part."""
        count = 0
        for folder, _, files in os.walk(self.home.downloads):
            for name in files:
                path = os.path.join(folder, name)
                if not os.path.islink(path) and os.path.getsize(path) >= len(FIRST_PART):
                    count += 1
        return count

    def read(self, name):
        with open(os.path.join(self.home.downloads, name), "rb") as f:
            return f.read()

    def staging(self):
        """The private folders directly in the Downloads folder."""
        return sorted(n for n in os.listdir(self.home.downloads) if n.startswith(STAGING_PREFIX))


class DownloadsNeverOverwrite(HeldDownloads):
    def test_two_downloads_of_one_new_name_leave_exactly_one_whole_file(self):
        rest = {"a": b"1]", "b": b"2]"}
        for key, tail in rest.items():
            self.office.routes[f"/api/migration/downloads/{key}"] = held("same.json", tail, self.gate)
        self.connect()

        for key in rest:
            self.download(f"/api/migration/downloads/{key}")
        # Neither is in place before it is complete, so the name was free for the rule both
        # times: both are being written.
        wait_until(lambda: self.written() == 2, what="both downloads written in part")
        self.gate.set()

        wait_until(lambda: self.entries() == ["same.json"], what="one file and nothing else")
        self.assertIn(self.read("same.json"), [FIRST_PART + tail for tail in rest.values()])

    def test_a_file_or_link_made_after_the_rule_allowed_stays_untouched(self):
        target = os.path.join(self.outside, "target.json")
        with open(target, "wb") as f:
            f.write(b"theirs")
        absent = os.path.join(self.outside, "absent.json")
        cases = {
            "file.json": lambda path: open(path, "wb").write(b"mine"),
            "link.json": lambda path: os.symlink(target, path),
            "dangling.json": lambda path: os.symlink(absent, path),
        }
        for name in cases:
            self.office.routes[f"/api/migration/downloads/{name}"] = held(name, b"0]", self.gate)
        self.connect()

        for name in cases:
            self.download(f"/api/migration/downloads/{name}")
        wait_until(lambda: self.written() == len(cases), what="every download written in part")
        for name, make in cases.items():
            make(os.path.join(self.home.downloads, name))
        self.gate.set()

        wait_until(lambda: self.entries() == sorted(cases), what="only what the test made")
        wait_until(lambda: all(self.office.requests(f"/api/migration/downloads/{n}") for n in cases))
        self.assertEqual(self.read("file.json"), b"mine")
        self.assertEqual(os.readlink(os.path.join(self.home.downloads, "link.json")), target)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"theirs")
        self.assertEqual(os.readlink(os.path.join(self.home.downloads, "dangling.json")), absent)
        self.assertFalse(os.path.lexists(absent))

    def test_a_download_that_fails_half_way_leaves_nothing(self):
        self.office.routes["/api/migration/downloads/cut"] = held("cut.json", b"0]", self.gate, cut=True)
        self.office.routes["/api/migration/downloads/whole"] = held("whole.json", b"0]", self.gate)
        self.connect()

        self.download("/api/migration/downloads/cut")
        self.download("/api/migration/downloads/whole")
        wait_until(lambda: self.written() == 2, what="both downloads written in part")
        self.gate.set()

        wait_until(lambda: self.entries() == ["whole.json"], what="the whole file alone")
        self.assertEqual(self.read("whole.json"), FIRST_PART + b"0]")


class DownloadsLeaveNothingBehind(HeldDownloads):
    def held_download(self, name="held.json"):
        """Connects and starts one download that the office holds half-way; returns its private
        folder, with the part written so far inside."""
        self.office.routes["/api/migration/downloads/held"] = held(name, b"0]", self.gate)
        self.connect()
        self.download("/api/migration/downloads/held")
        wait_until(lambda: self.written() == 1, what="the download written in part")
        [folder] = self.staging()
        self.assertNotEqual(os.listdir(os.path.join(self.home.downloads, folder)), [])
        return folder

    def test_exit_with_a_download_held_half_way_leaves_nothing(self):
        self.held_download()
        x = self.program.x
        x.close_window(self.program.window(office_title(self.office.origin)))
        x.close_window(self.program.window(PICKER_TITLE))
        self.assertIsNotNone(self.program.wait(30), "the program did not exit")
        self.assertEqual(self.entries(), [])

    def test_a_download_whose_window_closes_leaves_no_folder_once_it_ends(self):
        self.held_download()
        self.program.x.close_window(self.program.window(office_title(self.office.origin)))
        wait_until(lambda: office_title(self.office.origin) not in self.program.windows().values(),
                   what="the office window closed")
        self.gate.set()
        # Whether the engine finishes it or stops it with its window, no private folder stays.
        wait_until(lambda: self.entries() in ([], ["held.json"]), what="nothing but the whole file")
        if self.entries():
            self.assertEqual(self.read("held.json"), FIRST_PART + b"0]")
        self.assertTrue(self.program.running())

    def test_a_folder_left_by_a_killed_run_is_gone_after_the_next_start(self):
        folder = self.held_download()
        # Things that only look like a private folder, and the user's own, stay.
        mine = os.path.join(self.home.downloads, "notes.txt")
        with open(mine, "wb") as f:
            f.write(b"mine")
        with open(os.path.join(self.outside, "kept.txt"), "wb") as f:
            f.write(b"outside")
        os.symlink(self.outside, os.path.join(self.home.downloads, STAGING_PREFIX + "Link00"))

        os.killpg(self.program.pid, signal.SIGKILL)
        self.assertIsNotNone(self.program.wait(30), "the killed run did not end")
        self.assertIn(folder, self.staging())  # what the killed run left

        following = self.start()
        following.inspector.page(PICKER_URL)
        wait_until(lambda: folder not in self.staging(), what="the left folder removed")
        self.assertEqual(self.entries(), [STAGING_PREFIX + "Link00", "notes.txt"])
        self.assertEqual(os.readlink(os.path.join(self.home.downloads, STAGING_PREFIX + "Link00")),
                         self.outside)
        self.assertEqual(os.listdir(self.outside), ["kept.txt"])
        self.assertTrue(following.running())

    def test_a_folder_held_by_a_second_running_program_is_left_alone(self):
        folder = self.held_download()
        # One that nobody holds, which shows when the second program has swept.
        abandoned = os.path.join(self.home.downloads, STAGING_PREFIX + "Gone00")
        os.makedirs(abandoned, mode=0o700)
        with open(os.path.join(abandoned, "left.json"), "wb") as f:
            f.write(FIRST_PART)

        second = self.start()
        second.inspector.page(PICKER_URL)
        wait_until(lambda: not os.path.lexists(abandoned), what="the second program's sweep")
        self.assertEqual(self.staging(), [folder])
        self.assertTrue(self.program.running() and second.running())

        # The first program's download goes on and ends in place.
        self.gate.set()
        wait_until(lambda: self.entries() == ["held.json"], what="the whole file alone")
        self.assertEqual(self.read("held.json"), FIRST_PART + b"0]")


if __name__ == "__main__":
    unittest.main()
