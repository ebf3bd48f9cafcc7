"""A top-level navigation that the office window's rule refuses never leaves the machine: the
servers it names accept no connection at all, and the office page stays as it was and keeps
working. Frames still load wherever they like."""

import threading
import unittest

from harness import PICKER_TITLE, PICKER_URL, DesktopTest, wait_until
from office import connect_by_script, connected, refused_page, settle

# A second name for this machine, on an address of its own, where a server waits on the office's
# port: "another host name at the office port".
OTHER_NAME = "elsewhere.test"
OTHER_ADDRESS = "127.0.0.2"
# After the page's last step has been answered by the program, how long a leak is given to show.
SETTLE = 0.5

OFFICE_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>office</title></head><body>
<a id="top-link" href="{other}/link" target="_top">elsewhere</a>
<form id="top-form" method="post" action="{other}/form" target="_top"><input name="x" value="1"></form>
<iframe id="cross" src="{frames}/frame"></iframe>
<iframe id="srcdoc" srcdoc="<a id=a href='{other}/srcdoc' target=_top>out</a>"></iframe>
<script>window.__marker = String(Math.random());</script>
</body></html>"""

# A cross-origin frame that does what its parent posts it.
FRAME = """<!DOCTYPE html><title>frame</title><script>
addEventListener('message', event => eval(event.data));
parent.postMessage('frame ready', '*');
</script>"""


def sign_in_please(request):
    return 401, {"WWW-Authenticate": 'Basic realm="elsewhere"', "Content-Type": "text/plain"}, "who are you?"


class RefusedTopLevelNavigations(DesktopTest):
    def setUp(self):
        super().setUp()
        certificate = self.certificates().server
        self.office = self.server(certificate)
        # Every server a refused navigation names; none may see so much as a connection.
        self.other = self.server(certificate, {"/auth": sign_in_please})
        self.other_host = self.server(certificate, address=(OTHER_ADDRESS, self.office.port))
        self.plain = self.server()
        for server in (self.other, self.other_host, self.plain):
            server.routes.setdefault("/", refused_page)
            for path in ("/link", "/form", "/srcdoc", "/script", "/redirected", "/userinfo", "/top"):
                server.routes[path] = refused_page
        # Frames come from an origin of their own, which they may load from.
        self.frames = self.server(certificate, {"/frame": lambda request: FRAME})
        self.office.routes.update({
            "/": lambda request: OFFICE_PAGE.format(other=self.other.origin, frames=self.frames.origin),
            "/ping": lambda request: "pong",
            "/userinfo": refused_page,
            "/redirect-other": lambda request: (302, {"Location": self.other.origin + "/redirected"}, ""),
            "/redirect-plain": lambda request: (302, {"Location": self.plain.origin + "/redirected"}, ""),
        })

        self.program = self.start(hosts={OTHER_NAME: OTHER_ADDRESS})
        picker = self.program.inspector.page(PICKER_URL)
        self.program.window(PICKER_TITLE)
        connect_by_script(picker, self.office.origin)
        self.window = connected(self.program, picker, self.office.origin)
        self.page = self.program.inspector.page(self.office.origin + "/")
        self.marker = self.page.eval("window.__marker")
        wait_until(lambda: self.frames.requests("/frame"), what="the cross-origin frame")
        self.pings = 0

    def refused_servers(self):
        return {"other port": self.other, "other host name": self.other_host, "plain http": self.plain}

    def settle(self):
        settle(self.page, SETTLE)

    def assert_page_intact_and_working(self):
        # The very document it loaded, at its address, in the office window alone.
        self.assertEqual(self.page.eval("[window.__marker, location.href]"), [self.marker, self.office.origin + "/"])
        self.assertEqual(len(self.program.windows()), 2)
        for url, _ in self.program.inspector.targets():
            self.assertTrue(url.startswith((self.office.origin + "/", PICKER_URL)), url)
        # Its own next request goes out and is answered.
        self.pings += 1
        n = self.pings
        self.page.eval(f"fetch('/ping?{n}').then(r => r.text()).then(t => window.__ping = [{n}, t],"
                       f" e => window.__ping = [{n}, String(e)])")
        self.assertEqual(wait_until(lambda: (lambda p: p if p and p[0] == n else None)(self.page.eval("window.__ping")),
                                    what="the page's own request"), [n, "pong"])

    def reached(self):
        """What each refused server has seen: connections, TLS handshakes, requests."""
        return {name: (server.connections(), len(server.resumed()), len(server.requests()))
                for name, server in self.refused_servers().items()}

    def in_cross_frame(self, script):
        self.page.eval(f"document.getElementById('cross').contentWindow.postMessage({script!r}, '*')")

    def test_refused_navigations_open_no_connection(self):
        port, other, plain = self.office.port, self.other.origin, self.plain.origin
        attempts = [
            ("another port", lambda: self.page.eval(f"location.href = '{other}/script'")),
            ("another host name at the office port",
             lambda: self.page.eval(f"location.href = 'https://{OTHER_NAME}:{port}/top'")),
            ("the office written with a user name and password",
             lambda: self.page.eval(f"location.href = 'https://user:secret@127.0.0.1:{port}/userinfo'")),
            ("the office as the user name of another port",
             lambda: self.page.eval(f"location.href = 'https://127.0.0.1:{port}@127.0.0.1:{self.other.port}/userinfo'")),
            ("a link with target _top", lambda: self.page.eval("document.getElementById('top-link').click()")),
            ("a form with target _top", lambda: self.page.eval("document.getElementById('top-form').submit()")),
            ("a cross-origin frame setting top.location", lambda: self.in_cross_frame(f"top.location = '{other}/top'")),
            ("a cross-origin frame's link with target _top",
             lambda: self.in_cross_frame(f"(a => (document.body.append(a), a.click()))(Object.assign("
                                         f"document.createElement('a'), {{href: '{other}/top', target: '_top'}}))")),
            ("a srcdoc frame's link with target _top",
             lambda: self.page.eval("document.getElementById('srcdoc').contentDocument.getElementById('a').click()")),
            ("a same-origin address redirecting to another origin",
             lambda: self.page.eval("location.href = '/redirect-other'")),
            ("a same-origin address redirecting to plain http",
             lambda: self.page.eval("location.href = '/redirect-plain'")),
            ("plain http elsewhere", lambda: self.page.eval(f"location.href = '{plain}/top'")),
            ("another origin asking to sign in", lambda: self.page.eval(f"location.href = '{other}/auth'")),
            ("an empty page", lambda: self.page.eval("location.href = 'about:blank'")),
            ("a srcdoc address", lambda: self.page.eval("location.href = 'about:srcdoc'")),
            ("a same-origin frame's way to an empty page",
             lambda: self.page.eval("document.getElementById('srcdoc').contentWindow.top.location = 'about:blank'")),
        ]
        # Every address the web views show meanwhile, looked at as often as the inspector answers.
        seen, done = set(), threading.Event()

        def watch():
            while not done.is_set():
                seen.update(url for url, _ in self.program.inspector.targets())

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        self.addCleanup(done.set)
        for name, attempt in attempts:
            with self.subTest(name):
                before = self.reached()
                attempt()
                self.settle()
                self.assertEqual(self.reached(), before)
                self.assert_page_intact_and_working()
        self.assertEqual(self.reached(), {name: (0, 0, 0) for name in self.refused_servers()})
        done.set()
        watcher.join()
        self.assertEqual({url for url in seen if not url.startswith((self.office.origin + "/", PICKER_URL))}, set())
        # The userinfo address names the office's own server: it saw no request for it.
        self.assertEqual(self.office.requests("/userinfo"), [])
        # Both redirects were asked of the office, and went no further.
        self.assertEqual(len(self.office.requests("/redirect-other")), 1)
        self.assertEqual(len(self.office.requests("/redirect-plain")), 1)

    def test_the_page_may_still_go_where_it_belongs_and_frames_anywhere(self):
        self.page.eval(f"location.href = '{self.other.origin}/script'")
        self.settle()
        # A frame may load from the refused origin: frames are not the window's navigations.
        self.page.eval(f"document.body.append(Object.assign(document.createElement('iframe'), "
                       f"{{src: '{self.other.origin}/link'}}))")
        wait_until(lambda: self.other.requests("/link"), what="a frame from the other origin")
        self.page.eval("location.href = '/?again'")
        wait_until(lambda: self.office.requests("/") and self.office.requests("/")[-1].path == "/?again",
                   what="a navigation on the office origin")


if __name__ == "__main__":
    unittest.main()
