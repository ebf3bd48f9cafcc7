"""A self-hosted office behind HTTP Basic authentication: the engine's own sign-in dialog appears
in the office window, the user signs in once with the keyboard, and the office works from then on
without being asked again."""

import base64
import unittest

from harness import (MSG_CLOSE_TO_CHANGE_SERVER, PICKER_TITLE, PICKER_URL, DesktopTest, colour_count,
                     wait_until)
from office import STATUS, connect_by_script, connected, office_title

USER, PASSWORD = "maryam", "s3cret-pass"
AUTHORIZATION = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()

OFFICE_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>office</title></head>
<body><h1>Office</h1><script>window.__marker = String(Math.random());</script></body></html>"""


class OfficeBehindBasicAuth(DesktopTest):
    def setUp(self):
        super().setUp()
        self.office = self.server(self.certificates().server)
        # (path, whether it carried the right credentials) of every request, in order.
        self.seen = []
        routes = {
            "/": lambda request: OFFICE_PAGE,
            "/next": lambda request: OFFICE_PAGE,
            "/api/data": lambda request: (200, {"Content-Type": "application/json"}, '{"rows": 3}'),
        }
        self.office.routes.update({path: self.guarded(route) for path, route in routes.items()})

    def guarded(self, route):
        def answer(request):
            signed_in = request.headers.get("authorization") == AUTHORIZATION
            self.seen.append((request.path, signed_in))
            if not signed_in:
                return 401, {"WWW-Authenticate": 'Basic realm="office"', "Content-Type": "text/plain"}, "sign in"
            return route(request)
        return answer

    def test_the_user_signs_in_once_in_the_engines_dialog(self):
        program = self.start()
        picker = program.inspector.page(PICKER_URL)
        program.window(PICKER_TITLE)
        connect_by_script(picker, self.office.origin)

        # The first request is refused; the office window shows the engine's dialog over its view,
        # and has the keyboard.
        window = program.window(office_title(self.office.origin))
        box = program.x.geometry(window)
        wait_until(lambda: colour_count(self.shot("dialog", box)) > 20, what="the sign-in dialog drawn")
        self.assertEqual(self.seen, [("/", False)])
        self.assertEqual(program.x.focused(), window)
        self.assertNotEqual(picker.eval(STATUS), MSG_CLOSE_TO_CHANGE_SERVER)

        # As a user would: the name field has the focus; Tab to the password, Enter to sign in.
        program.x.type(USER)
        program.x.keys("Tab")
        program.x.type(PASSWORD)
        program.x.keys("Return")
        connected(program, picker, self.office.origin)
        page = program.inspector.page(self.office.origin + "/")
        self.assertEqual(page.eval("document.title"), "office")
        self.shot("signed-in")

        # The office's next page and its own request carry the credentials: nothing is refused, so
        # nothing is asked again.
        page.eval("location.href = '/next'")
        wait_until(lambda: page.eval("[location.pathname, document.readyState]") == ["/next", "complete"],
                   what="the office's next page")
        page.eval("fetch('/api/data').then(r => r.json()).then(v => window.__data = v, e => window.__data = String(e))")
        self.assertEqual(wait_until(lambda: page.eval("window.__data"), what="the office's request"), {"rows": 3})
        self.assertEqual(self.seen[0], ("/", False))
        self.assertEqual([path for path, _ in self.seen[1:]], ["/", "/next", "/api/data"])
        self.assertTrue(all(signed_in for _, signed_in in self.seen[1:]), self.seen)
        self.assertEqual(len(program.windows()), 2)


if __name__ == "__main__":
    unittest.main()
