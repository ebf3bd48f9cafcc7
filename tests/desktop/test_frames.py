"""Frames in the office page load as they would in a browser tab; only the office window's own,
top-level navigations meet the office's rules, whichever frame starts them."""

import unittest

from harness import DesktopTest, wait_until
from office import SHOWN, refused_page, settle, start_and_connect


# Each frame tells the office page where it is, once its own script runs.
REPORT = "<script>parent.postMessage({{frame: '{name}', href: location.href}}, '*')<\\/script>"

FRAMES_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>frames</title></head><body>
<script>
window.__marker = String(Math.random());
window.__frames = {{}};
addEventListener('message', event => {{ window.__frames[event.data.frame] = event.data.href; }});
function frame(id, set) {{ const f = document.createElement('iframe'); f.id = id; set(f); document.body.append(f); return f; }}
const blank = frame('blank', f => f.src = 'about:blank');
const script = blank.contentDocument.createElement('script');
script.textContent = "parent.postMessage({{frame: 'blank', href: location.href}}, '*')";
blank.contentDocument.body.append(script);
frame('srcdoc', f => f.srcdoc = "{srcdoc}");
frame('same', f => f.src = '/frame?same');
frame('blob', f => f.src = URL.createObjectURL(new Blob(["{blob}"], {{type: 'text/html'}})));
frame('cross', f => f.src = '{other}/frame?cross');
</script></body></html>"""

# A frame of the office's own origin or of another, which obeys what its parent posts it.
FRAME = """<!DOCTYPE html><title>frame</title><script>
const name = new URLSearchParams(location.search).get('name') || location.search.slice(1);
addEventListener('message', event => eval(event.data));
parent.postMessage({frame: name, href: location.href}, '*');
</script>"""


class OfficeFrames(DesktopTest):
    def setUp(self):
        super().setUp()
        certificate = self.certificates().server
        self.other = self.server(certificate, {"/frame": lambda request: FRAME, "/escape": refused_page})
        self.office = self.server(certificate, {"/frame": lambda request: FRAME, "/escape": refused_page})
        self.plain = self.server(routes={"/escape": refused_page})
        self.office.routes["/"] = lambda request: FRAMES_PAGE.format(
            other=self.other.origin, srcdoc=REPORT.format(name="srcdoc").replace('"', "&quot;"),
            blob=REPORT.format(name="blob"))
        self.program, self.picker, self.window = start_and_connect(self, self.office)
        self.page = self.program.inspector.page(self.office.origin + "/")
        self.marker = self.page.eval("window.__marker")

    def loaded_frames(self):
        return wait_until(lambda: (lambda f: f if len(f) == 5 else None)(self.page.eval("window.__frames")),
                          what="every frame's script")

    def still_home(self):
        return (self.page.eval("[window.__marker, location.href]") == [self.marker, self.office.origin + "/"]
                and len(self.program.windows()) == 2)

    def settle(self):
        settle(self.page)

    def in_frame(self, frame, script):
        """Has the frame run `script`: directly when it shares the page's origin, else by message."""
        self.page.eval(f"document.getElementById({frame!r}).contentWindow.postMessage({script!r}, '*')")

    def test_every_kind_of_frame_loads_and_runs_its_script(self):
        frames = self.loaded_frames()
        self.assertEqual(frames["blank"], "about:blank")
        self.assertEqual(frames["srcdoc"], "about:srcdoc")
        self.assertEqual(frames["same"], self.office.origin + "/frame?same")
        self.assertTrue(frames["blob"].startswith(f"blob:{self.office.origin}/"), frames["blob"])
        self.assertEqual(frames["cross"], self.other.origin + "/frame?cross")
        self.assertTrue(self.still_home())
        self.shot("frames")

    def test_a_frame_cannot_take_the_office_window_elsewhere(self):
        self.loaded_frames()
        other, plain = self.other.origin, self.plain.origin
        attempts = [
            ("same-origin frame to another origin", "same", f"top.location = '{other}/escape'"),
            ("same-origin frame to plain http", "same", f"top.location = '{plain}/escape'"),
            ("same-origin frame to an empty page", "same", "top.location = 'about:blank'"),
            ("same-origin frame to a srcdoc address", "same", "top.location = 'about:srcdoc'"),
            ("same-origin frame to a data address", "same", "top.location = 'data:text/html,<p>gone</p>'"),
            ("same-origin frame to its blob data", "same",
             "top.location = URL.createObjectURL(new Blob(['<p>gone</p>'], {type: 'text/html'}))"),
            ("cross-origin frame to its own origin", "cross", f"top.location = '{other}/escape'"),
            ("link with target _top", "same",
             f"(a => (document.body.append(a), a.click()))(Object.assign(document.createElement('a'), "
             f"{{href: '{other}/escape', target: '_top'}}))"),
        ]
        for name, frame, script in attempts:
            with self.subTest(name):
                self.in_frame(frame, script)
                self.settle()
                self.assertTrue(self.still_home())
        self.assertEqual(self.office.requests(SHOWN) + self.other.requests(SHOWN), [])
        self.assertEqual(self.plain.requests(), [])
        self.assertEqual(self.home.download_names(), [])

    def test_a_frame_may_go_elsewhere_itself(self):
        self.loaded_frames()
        self.in_frame("same", f"location.href = '{self.other.origin}/frame?moved'")
        self.in_frame("cross", f"location.href = '{self.office.origin}/frame?back'")
        wait_until(lambda: {"moved", "back"} <= set(self.page.eval("window.__frames")), what="both frames moved")
        frames = self.page.eval("window.__frames")
        self.assertEqual(frames["moved"], self.other.origin + "/frame?moved")
        self.assertEqual(frames["back"], self.office.origin + "/frame?back")
        # An empty page too: the frame that came back to the office's origin empties itself.
        self.in_frame("cross", "location.href = 'about:blank'")
        wait_until(lambda: self.page.eval("document.getElementById('cross').contentWindow.location.href")
                   == "about:blank", what="the frame emptied")
        self.assertTrue(self.still_home())


if __name__ == "__main__":
    unittest.main()
