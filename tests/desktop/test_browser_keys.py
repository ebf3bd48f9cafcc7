"""The browser's own keys in the office window: reload, back and forward, find and print."""

import unittest

from harness import PICKER_TITLE, DesktopTest, wait_until
from office import office_title, start_and_connect

PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>keys</title></head><body>
<p id="m1">needle one</p><p>hay</p><p id="m2">needle two</p><p>hay</p><p id="m3">needle three</p>
<script>
window.__marker = String(Math.random());
window.__keys = [];
addEventListener('keydown', event => window.__keys.push(event.key));
</script></body></html>"""

# The element that holds the page's selection, which the find bar moves to each match.
SELECTED = "(s => s.rangeCount ? s.anchorNode.parentElement.id : null)(getSelection())"


class BrowserKeys(DesktopTest):
    def setUp(self):
        super().setUp()
        self.office = self.server(self.certificates().server, {path: lambda request: PAGE for path in ("/", "/a", "/b")})
        self.program, self.picker, self.window = start_and_connect(self, self.office)
        self.page = self.program.inspector.page(self.office.origin + "/")
        wait_until(lambda: self.program.x.focused() == self.window, what="the office window focused")

    def keys(self, *keys):
        self.program.x.keys(*keys)

    def path(self):
        return self.page.eval("location.pathname")

    def test_f5_and_ctrl_r_reload_the_page(self):
        for key in ("F5", "ctrl+r"):
            with self.subTest(key):
                asked = len(self.office.requests("/"))
                marker = self.page.eval("window.__marker")
                self.keys(key)
                wait_until(lambda: len(self.office.requests("/")) == asked + 1, what="the page asked for again")
                wait_until(lambda: self.page.eval("window.__marker") not in (None, marker), what="the page reloaded")

    def test_alt_left_and_alt_right_go_through_the_history(self):
        for path in ("/a", "/b"):
            self.page.eval(f"location.href = {path!r}")
            wait_until(lambda: self.path() == path, what=f"the page at {path}")
        for key, path in (("alt+Left", "/a"), ("alt+Left", "/"), ("alt+Right", "/a"), ("alt+Right", "/b")):
            with self.subTest(f"{key} to {path}"):
                self.keys(key)
                wait_until(lambda: self.path() == path, what=f"the page back at {path}")

    def test_ctrl_f_finds_text_and_steps_through_the_matches(self):
        self.keys("ctrl+f")
        wait_until(lambda: not self.page.eval("document.hasFocus()"), what="the find bar focused")
        self.program.x.type("needle")
        wait_until(lambda: self.page.eval(SELECTED) == "m1", what="the first match selected")
        # Three matches: the fourth step is the first again, and back from there the last.
        for key, match in (("Return", "m2"), ("Return", "m3"), ("Return", "m1"), ("shift+Return", "m3")):
            with self.subTest(f"{key} to {match}"):
                self.keys(key)
                wait_until(lambda: self.page.eval(SELECTED) == match, what=f"the match in {match}")
        self.shot("find-bar")
        # The page saw the shortcut, which it left alone, but nothing typed into the find bar.
        self.assertEqual(self.page.eval("window.__keys"), ["Control", "f"])
        # Escape closes the bar, and the page has the keys again.
        self.keys("Escape")
        self.keys("z")
        wait_until(lambda: self.page.eval("window.__keys") == ["Control", "f", "z"], what="the key in the page")

    def test_ctrl_p_and_the_pages_print_open_the_print_dialog(self):
        for name, start in (("ctrl+p", lambda: self.keys("ctrl+p")),
                            ("window.print()", lambda: self.page.eval("setTimeout(() => print())"))):
            with self.subTest(name):
                start()
                dialogs = wait_until(lambda: [title for title in self.program.windows().values()
                                              if title not in (PICKER_TITLE, office_title(self.office.origin))],
                                     what="the print dialog")
                self.assertEqual(len(dialogs), 1)
                self.shot("print-dialog")
                self.keys("Escape")
                wait_until(lambda: len(self.program.windows()) == 2, what="the print dialog closed")
        self.assertEqual(self.page.eval("location.pathname"), "/")


if __name__ == "__main__":
    unittest.main()
