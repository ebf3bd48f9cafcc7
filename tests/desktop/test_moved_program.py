"""The program finds its web-process module wherever it runs from: moved elsewhere with the module
beside it, or installed. Without the module the office window stays as safe, at the cost of
about: frames."""

import os
import shutil
import subprocess
import unittest

from harness import BINARY, PICKER_TITLE, PICKER_URL, DesktopTest, wait_until
from office import connect_by_script, connected, settle

MODULES = "web-process"

# A srcdoc frame that reports once its script runs, and a fetch of the page's own afterwards.
OFFICE_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>office</title></head><body>
<script>
window.__marker = String(Math.random());
addEventListener('message', event => { window.__frame = event.data; });
</script>
<iframe srcdoc="<script>parent.postMessage('srcdoc ran', '*')</script>"></iframe>
</body></html>"""


def build_folder(binary):
    folder = os.path.dirname(os.path.abspath(binary))
    while not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        parent = os.path.dirname(folder)
        if parent == folder:
            raise RuntimeError(f"no build folder above {binary}")
        folder = parent
    return folder


class ProgramElsewhere(DesktopTest):
    def moved(self, with_modules):
        target = os.path.join(self.tmp, "moved-with" if with_modules else "moved-without")
        os.makedirs(target)
        shutil.copy2(BINARY, target)
        if with_modules:
            shutil.copytree(os.path.join(os.path.dirname(BINARY), MODULES), os.path.join(target, MODULES))
        return os.path.join(target, os.path.basename(BINARY))

    def installed(self):
        prefix = os.path.join(self.tmp, "prefix")
        subprocess.run(["cmake", "--install", build_folder(BINARY), "--prefix", prefix],
                       check=True, capture_output=True)
        return os.path.join(prefix, "bin", os.path.basename(BINARY))

    def test_the_module_is_found_where_the_program_runs_from(self):
        cases = [
            ("moved with its modules", lambda: self.moved(with_modules=True), True),
            ("installed", self.installed, True),
            ("moved without them", lambda: self.moved(with_modules=False), False),
        ]
        office = self.server(self.certificates().server, {"/": lambda request: OFFICE_PAGE,
                                                         "/ping": lambda request: "pong"})
        for name, place, guarded in cases:
            with self.subTest(name):
                binary = place()
                program = self.start(binary=binary)
                picker = program.inspector.page(PICKER_URL)
                program.window(PICKER_TITLE)
                connect_by_script(picker, office.origin)
                connected(program, picker, office.origin)
                page = program.inspector.page(office.origin + "/")
                marker = page.eval("window.__marker")
                if guarded:
                    # Frames may hold about: documents only where the module guards the top.
                    wait_until(lambda: page.eval("window.__frame") == "srcdoc ran", what="the srcdoc frame's script")
                # Either way the top stays, and the page's own requests still go out.
                page.eval("location.href = 'about:blank'")
                settle(page, pause=0)
                page.eval("fetch('/ping').then(r => r.text()).then(t => window.__ping = t, e => window.__ping = String(e))")
                self.assertEqual(wait_until(lambda: page.eval("window.__ping"), what="the page's request"), "pong")
                self.assertEqual(page.eval("[window.__marker, location.href]"), [marker, office.origin + "/"])
                if not guarded:
                    self.assertIsNone(page.eval("window.__frame ?? null"))
                program.stop()


if __name__ == "__main__":
    unittest.main()
