"""A real web editor (Quill, from npm) that the office page starts in a srcdoc frame: its script
and style come from the office origin, the user types into it, and the office window stays where
it is."""

import json
import os
import unittest

from harness import DesktopTest, wait_until
from office import start_and_connect

EDITOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node_modules", "quill", "dist")
TYPED = "Hello from the office frame"
BOLD = " and bold"

# The frame's document: the editor's files from the office, then the editor started on a div.
FRAME = """<!DOCTYPE html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/vendor/quill.snow.css"></head><body>
<div id="editor" style="height: 200px"></div>
<script src="/vendor/quill.js"></script>
<script>
window.quill = new Quill('#editor', {theme: 'snow'});
parent.postMessage('editor started', '*');
</script></body></html>"""

OFFICE_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>office</title></head><body>
<script>
window.__marker = String(Math.random());
window.__started = false;
addEventListener('message', event => {{ if (event.data === 'editor started') window.__started = true; }});
const frame = document.createElement('iframe');
frame.id = 'frame';
frame.style.cssText = 'width: 800px; height: 300px; border: 0';
frame.srcdoc = {frame};
document.body.append(frame);
</script></body></html>"""


def editor_file(name, content_type):
    with open(os.path.join(EDITOR, name), "rb") as f:
        body = f.read()
    return lambda request: (200, {"Content-Type": content_type}, body)


class EditorInSrcdocFrame(DesktopTest):
    def setUp(self):
        super().setUp()
        if not os.path.exists(os.path.join(EDITOR, "quill.js")):
            self.fail(f"{EDITOR} is missing: run scripts/setup.sh")
        self.office = self.server(self.certificates().server, {
            "/": lambda request: OFFICE_PAGE.format(frame=json.dumps(FRAME).replace("</", "<\\/")),
            "/vendor/quill.js": editor_file("quill.js", "text/javascript"),
            "/vendor/quill.snow.css": editor_file("quill.snow.css", "text/css"),
        })
        self.program, self.picker, self.window = start_and_connect(self, self.office)
        self.page = self.program.inspector.page(self.office.origin + "/")

    def test_the_editor_starts_and_takes_what_the_user_types(self):
        wait_until(lambda: self.page.eval("window.__started"), what="the editor started in its frame")
        marker = self.page.eval("window.__marker")
        self.assertEqual(self.page.eval("document.getElementById('frame').contentWindow.location.href"),
                         "about:srcdoc")
        # Both of the editor's files came from the office.
        self.assertEqual(len(self.office.requests("/vendor/quill.js")), 1)
        self.assertEqual(len(self.office.requests("/vendor/quill.snow.css")), 1)

        # The user clicks into the editor and types.
        left, top = self.page.eval(
            "(f => { const a = f.getBoundingClientRect(), b = f.contentDocument.querySelector('.ql-editor')"
            ".getBoundingClientRect(); return [a.left + b.left, a.top + b.top]; })(document.getElementById('frame'))")
        x, y, _, _ = self.program.x.geometry(self.window)
        self.program.x.click(x + int(left) + 20, y + int(top) + 10)
        wait_until(lambda: self.page.eval("document.getElementById('frame').contentWindow.quill.hasFocus()"),
                   what="the editor focused")
        self.program.x.type(TYPED)
        quill = "document.getElementById('frame').contentWindow.quill"
        wait_until(lambda: self.page.eval(f"{quill}.getText()") == TYPED + "\n", what="the typed text in the editor")
        # The editor's own key bindings run too: Ctrl+B makes what follows bold.
        self.program.x.keys("ctrl+b")
        self.program.x.type(BOLD)
        wait_until(lambda: self.page.eval(f"{quill}.getText()") == TYPED + BOLD + "\n", what="the bold text")
        self.assertEqual(self.page.eval(f"{quill}.getContents().ops"),
                         [{"insert": TYPED}, {"insert": BOLD, "attributes": {"bold": True}}, {"insert": "\n"}])
        self.shot("editor")

        # The office window is still at its page, the very document it loaded.
        self.assertEqual(self.page.eval("[window.__marker, location.href]"), [marker, self.office.origin + "/"])
        self.assertEqual(len(self.program.windows()), 2)
        for url, _ in self.program.inspector.targets():
            self.assertTrue(url.startswith((self.office.origin + "/", "http://app.tolvane.internal/")), url)


if __name__ == "__main__":
    unittest.main()
