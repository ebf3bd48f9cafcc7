"""Connecting to a self-hosted office over HTTPS, and what happens when its window goes away."""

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


if __name__ == "__main__":
    unittest.main()
