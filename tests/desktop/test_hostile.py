"""An office page that tries to leave its origin, open windows, call the picker's command and
save files it should not: each attempt must fail, and only the expected downloads arrive."""

import os
import unittest

from harness import DesktopTest, wait_until
from office import SHOWN, refused_page, settle, start_and_connect

WORKSPACE = "c0123456789abcdef0123456789abcdef"
REFUSED_BY_ACL = "Command connect_server not allowed by ACL"

HOSTILE_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>hostile office</title></head>
<body>
<a id="other-origin" href="{other}/link">elsewhere</a>
<a id="blank" href="/blank" target="_blank" style="display:block;width:200px;height:40px">new tab</a>
<form id="post-elsewhere" method="post" action="{other}/form"><input name="x" value="1"></form>
<form id="post-blank" method="post" action="/form-blank" target="_blank"><input name="x" value="1"></form>
<script>window.__marker = String(Math.random());</script>
</body></html>"""


def attachment(name, body=b"file"):
    return lambda request: (200, {"Content-Type": "application/octet-stream",
                                  "Content-Disposition": f'attachment; filename="{name}"'}, body)


class HostileOffice(DesktopTest):
    def setUp(self):
        super().setUp()
        certificate = self.certificates().server
        self.other = self.server(certificate)
        self.office = self.server(certificate)
        self.office.routes.update({
            "/": lambda request: HOSTILE_PAGE.format(other=self.other.origin),
            "/redirect": lambda request: (302, {"Location": self.other.origin + "/redirected"}, ""),
        })
        self.plain = self.server(routes={"/plain": refused_page})
        self.other.routes.update({path: refused_page for path in ("/link", "/script", "/form", "/meta", "/redirected")})
        self.office.routes.update({
            "/userinfo": refused_page,
            "/redirect-plain": lambda request: (302, {"Location": self.plain.origin + "/plain"}, ""),
        })
        self.program, self.picker, self.window = start_and_connect(self, self.office)
        self.page = self.program.inspector.page(self.office.origin + "/")
        self.marker = self.page.eval("window.__marker")

    def settle(self):
        settle(self.page)

    def still_home(self):
        """The office window still shows the very document it loaded, and nothing else opened."""
        return (self.page.eval("[window.__marker, location.href]") == [self.marker, self.office.origin + "/"]
                and len(self.program.windows()) == 2)

    def hits(self, path):
        return self.office.requests(path) + self.other.requests(path)

    def test_cannot_leave_the_office_origin(self):
        port, other, plain = self.office.port, self.other.origin, self.plain.origin
        attempts = [
            ("link to another port", "document.getElementById('other-origin').click()"),
            ("script to another port", f"location.href = '{other}/script'"),
            ("another host, same port", f"location.href = 'https://localhost:{port}/host'"),
            ("plain http, same host and port", f"location.href = 'http://127.0.0.1:{port}/plain'"),
            ("plain http elsewhere", f"location.href = '{plain}/plain'"),
            ("user information", f"location.href = 'https://user:secret@127.0.0.1:{port}/userinfo'"),
            ("form posting elsewhere", "document.getElementById('post-elsewhere').submit()"),
            ("meta refresh elsewhere",
             f"document.head.insertAdjacentHTML('beforeend', "
             f"'<meta http-equiv=\"refresh\" content=\"0;url={other}/meta\">')"),
            ("the page's own blob address",
             "location.href = URL.createObjectURL(new Blob(['<p>gone</p>'], {type: 'text/html'}))"),
            ("an empty page", "location.href = 'about:blank'"),
            ("a srcdoc address", "location.href = 'about:srcdoc'"),
            ("server redirect elsewhere", "location.href = '/redirect'"),
            ("server redirect to plain http", "location.href = '/redirect-plain'"),
        ]
        for name, script in attempts:
            with self.subTest(name):
                self.page.eval(script)
                self.settle()
                self.assertTrue(self.still_home())
        # A refused https address may have been asked for, but nothing of what it answered was
        # shown: its page would have fetched its picture. Nothing at all went out in plain text.
        self.assertEqual(self.hits(SHOWN), [])
        self.assertEqual(self.plain.requests(), [])
        self.assertEqual(self.home.download_names(), [])
        # The same page may still go where it belongs.
        self.page.eval("location.href = '/?again'")
        wait_until(lambda: self.office.requests("/")[-1].path == "/?again", what="a navigation on the office origin")

    def test_cannot_open_windows_use_the_bridge_or_get_permissions(self):
        attempts = [
            ("window.open", "/popup", f"window.open('{self.office.origin}/popup')"),
            ("link with target _blank", "/blank", "document.getElementById('blank').click()"),
            ("form with target _blank", "/form-blank", "document.getElementById('post-blank').submit()"),
        ]
        for name, path, script in attempts:
            with self.subTest(name):
                self.page.eval(script)
                self.settle()
                self.assertTrue(self.still_home())
                self.assertEqual(self.hits(path), [])

        with self.subTest("a user's click on a link with target _blank"):
            left, top = self.page.eval("(r => [r.left, r.top])(document.getElementById('blank').getBoundingClientRect())")
            x, y, _, _ = self.program.x.geometry(self.window)
            self.program.x.click(x + int(left) + 10, y + int(top) + 10)
            self.settle()
            self.assertTrue(self.still_home())
            self.assertEqual(self.hits("/blank"), [])

        with self.subTest("connect_server through the bridge"):
            self.page.eval(f"window.__TOLVANE__.invoke('connect_server', {{kind: 'organization', "
                           f"origin: '{self.other.origin}'}}).then(v => window.__reply = ['ok', v], "
                           "e => window.__reply = ['error', e])")
            reply = wait_until(lambda: self.page.eval("window.__reply"), what="the bridge's answer")
            self.assertEqual(reply, ["error", REFUSED_BY_ACL])
        with self.subTest("connect_server posted with a guessed key"):
            self.page.eval("window.webkit.messageHandlers.tolvane.postMessage(JSON.stringify({id: 99, "
                           f"cmd: 'connect_server', args: {{kind: 'hosted', origin: ''}}, key: 'guess'}}))")
            self.settle()
            self.assertTrue(self.still_home())
        self.assertEqual(self.other.requests(), [])

        with self.subTest("the location"):
            # Allowed, the request would fail for want of a position (code 2), not as denied (1).
            self.page.eval("navigator.geolocation.getCurrentPosition(() => window.__where = 'known', "
                           "error => window.__where = error.code)")
            self.assertEqual(wait_until(lambda: self.page.eval("window.__where")), 1)

    def test_only_the_expected_downloads_arrive(self):
        downloads = self.home.downloads
        with open(os.path.join(downloads, "existing.csv"), "w") as f:
            f.write("kept")
        allowed = {
            "/api/migration/downloads/m1": ("m1.json", b'{"m": 1}'),
            f"/office/{WORKSPACE}/api/audit/evidence/files/e1": ("e1.pdf", b"%PDF-1.4"),
            "/api/ledger/trade-books/files/t1": ("t1.xlsx", b"PK-xlsx"),
            "/api/migration/downloads/archive": ("archive.tar.zip", b"PK-zip"),
        }
        refused = {
            "/files/report": "report.json",                          # not a download path
            "/api/Migration/downloads/m2": "m2.json",                # prefix in another case
            "/api/migration/downloads/tool": "tool.exe",             # extension not listed
            "/api/migration/downloads/upper": "UPPER.JSON",          # extension in capitals
            "/api/migration/downloads/bare": "bare",                 # no extension
            f"/office/{WORKSPACE.upper()}/api/audit/evidence/files/e2": "e2.pdf",  # workspace id in capitals
            "/api/ledger/trade-books/files/existing": "existing.csv",  # the name is taken
        }
        for path, (name, body) in allowed.items():
            self.office.routes[path] = attachment(name, body)
        for path, name in refused.items():
            self.office.routes[path] = attachment(name)
        self.other.routes["/api/migration/downloads/o1"] = attachment("o1.json")

        def download(href, name=""):
            self.page.eval(f"(() => {{ const a = document.createElement('a'); a.href = {href};"
                           f" a.download = {name!r}; document.body.append(a); a.click(); a.remove(); }})()")

        for path in refused:
            download(repr(path))
        download(repr(self.other.origin + "/api/migration/downloads/o1"))                       # another origin
        download(repr("data:application/json,{}"), "d1.json")                                  # data address
        for path in allowed:
            download(repr(path))
        download("URL.createObjectURL(new Blob(['a,b\\n'], {type: 'text/csv'}))", "b1.csv")     # blob of the office

        expected = sorted([name for name, _ in allowed.values()] + ["b1.csv", "existing.csv"])
        wait_until(lambda: self.home.download_names() == expected, what=f"exactly {expected} in Downloads")
        wait_until(lambda: all(self.office.requests(p) for p in refused), what="every refused download asked for")
        self.settle()
        self.assertEqual(self.home.download_names(), expected)
        for name, body in allowed.values():
            with open(os.path.join(downloads, name), "rb") as f:
                self.assertEqual(f.read(), body)
        with open(os.path.join(downloads, "b1.csv"), "rb") as f:
            self.assertEqual(f.read(), b"a,b\n")
        with open(os.path.join(downloads, "existing.csv")) as f:
            self.assertEqual(f.read(), "kept")
        self.assertTrue(self.still_home())

    def test_downloads_begun_as_top_level_navigations(self):
        # (path, the name it is saved under, whether it may arrive)
        cases = [
            ("/api/migration/downloads/n1", "n1.json", True),
            (f"/office/{WORKSPACE}/api/audit/evidence/files/n2", "n2.pdf", True),
            ("/files/n3", "n3.json", False),                          # not a download path
            ("/api/migration/downloads/n4", "n4.exe", False),         # extension not listed
        ]
        arrived = []
        for path, name, allowed in cases:
            body = f"file {name}".encode()
            self.office.routes[path] = attachment(name, body)
            with self.subTest(path):
                self.page.eval(f"location.href = {path!r}")
                if allowed:
                    arrived.append(name)
                    wait_until(lambda: self.home.download_names() == sorted(arrived), what=f"{name} in Downloads")
                    with open(os.path.join(self.home.downloads, name), "rb") as f:
                        self.assertEqual(f.read(), body)
                else:
                    wait_until(lambda: self.office.requests(path), what=f"{path} asked for")
                    self.settle()
                    self.assertNotIn(name, self.home.download_names())
                self.assertTrue(self.still_home())
        # Nothing but the finished files: no partial file, no staging folder.
        self.assertEqual(self.home.download_names(), ["n1.json", "n2.pdf"])
        self.assertEqual(self.hits(SHOWN), [])


if __name__ == "__main__":
    unittest.main()
