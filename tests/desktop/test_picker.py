"""The picker window as the user first sees it, the top-level navigations its rule refuses, and a
start without a display."""

import time
import unittest

from harness import (PICKER_TITLE, PICKER_URL, SCREEN, DesktopTest, colour_count, loopback_port, wait_until)
from office import OFFICE_PAGE, connect_by_script, connected

PICKER_SIZE = (1060, 700)
# A second name for this machine, on an address of its own.
OTHER_NAME = "elsewhere.test"
OTHER_ADDRESS = "127.0.0.2"
# After the page's step, how long a connection is given to show.
SETTLE = 1.0


class PickerWindow(DesktopTest):
    def test_opens_centred_with_the_picker_page(self):
        program = self.start()
        window = program.window(PICKER_TITLE)
        page = program.inspector.page(PICKER_URL)
        self.assertEqual(page.eval("document.title"), "ورود به تولوان")
        # The bridge script ran before the page's own.
        self.assertEqual(page.eval("typeof window.__TOLVANE__.invoke"), "function")

        x, y, width, height = program.x.geometry(window)
        self.assertEqual((width, height), PICKER_SIZE)
        self.assertEqual((x, y), ((SCREEN[0] - width) // 2, (SCREEN[1] - height) // 2))
        self.assertIn("program specified minimum size: 720 by 560", program.x.property(window, "WM_NORMAL_HINTS"))
        # The default window icon, decoded from the program's icon at the backend's icon size.
        self.assertIn("Icon (48 x 48)", program.x.property(window, "_NET_WM_ICON"))
        # The page is drawn: text, buttons and the shore picture, not a blank or an error page.
        wait_until(lambda: colour_count(self.shot("picker", (x, y, width, height))) > 500,
                   what="the picker page drawn on the screen")
        self.assertEqual(program.x.focused(), window)


def loopback_peers(port):
    """The client ends ("address:port" in /proc's hex) of every TCP connection to 127.0.0.1:`port`
    on this machine, open or closed within the last minute (TIME_WAIT), seen from either end."""
    server = f"0100007F:{port:04X}"
    peers = set()
    with open("/proc/net/tcp") as f:
        for row in (line.split() for line in f.readlines()[1:]):
            local, remote, state = row[1], row[2], row[3]
            if state == "0A":  # listening
                continue
            if local == server:
                peers.add(remote)
            elif remote == server:
                peers.add(local)
    return peers


def steady(read, settle=1.0):
    """`read()` once it has given the same answer for `settle` seconds."""
    last = read()
    deadline = time.monotonic() + settle
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = read()
        if now != last:
            last, deadline = now, time.monotonic() + settle
    return last


class PickerRefusedNavigations(DesktopTest):
    def test_refused_top_level_navigations_open_no_connection_even_to_the_loopback_server(self):
        certificate = self.certificates().server
        # Every server a refused navigation names, counting what reaches it.
        other = self.server(certificate)
        other_name = self.server(address=(OTHER_ADDRESS, 0))
        office = self.server(certificate, {"/": lambda request: OFFICE_PAGE})
        program = self.start(hosts={OTHER_NAME: OTHER_ADDRESS})
        picker = program.inspector.page(PICKER_URL)
        program.window(PICKER_TITLE)
        # Every request of the picker goes through the program's loopback server, as its proxy.
        port = wait_until(lambda: loopback_port(program.app_pid()), what="the loopback server's port")
        # The look-up's own connections show: the count sees connections to that port.
        self.assertTrue(loopback_peers(port))
        marker = picker.eval("window.__marker = String(Math.random())")

        attempts = [
            ("an https server", f"location.href = '{other.origin}/'"),
            ("another host name", f"location.href = 'http://{OTHER_NAME}:{other_name.port}/'"),
            ("the loopback server itself", f"location.href = 'http://127.0.0.1:{port}/index.html'"),
            ("the picker's origin as a user name",
             f"location.href = 'http://app.tolvane.internal@127.0.0.1:{other.port}/'"),
            ("a file of the picker's origin", "location.href = '/client.css'"),
            ("the picker page with a query", "location.href = '/index.html?elsewhere'"),
            ("an empty page", "location.href = 'about:blank'"),
            ("a data address", "location.href = 'data:text/html,<p>gone</p>'"),
        ]
        for name, script in attempts:
            with self.subTest(name):
                before = steady(lambda: loopback_peers(port))
                picker.eval(script)
                time.sleep(SETTLE)
                self.assertEqual(loopback_peers(port) - before, set())
                self.assertEqual(picker.eval("[window.__marker, location.href]"), [marker, PICKER_URL])
        self.assertEqual([(s.connections(), len(s.requests())) for s in (other, other_name)], [(0, 0), (0, 0)])
        self.assertEqual(list(program.windows().values()), [PICKER_TITLE])

        # The picker still works: its bridge answers, and it connects to an office.
        picker.eval("(window.__answered = null, window.__TOLVANE__.invoke('barrier')"
                    ".catch(e => window.__answered = String(e)), 0)")
        self.assertIn("not allowed", wait_until(lambda: picker.eval("window.__answered"), what="the bridge's answer"))
        connect_by_script(picker, office.origin)
        connected(program, picker, office.origin)


class StartWithoutDisplay(DesktopTest):
    def test_fails_with_exit_code_101(self):
        program = self.start(display=False)
        self.assertEqual(program.wait(30), 101)
        lines = program.stderr().splitlines()
        self.assertTrue(any(line.startswith("Failed to setup app: ") for line in lines), lines)


if __name__ == "__main__":
    unittest.main()
