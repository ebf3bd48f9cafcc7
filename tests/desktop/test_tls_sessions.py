"""Each office window starts its TLS sessions afresh: its first handshake offers no session ticket
or session of an earlier office window, so the office server cannot link the two."""

import socket
import ssl

from harness import PICKER_TITLE, PICKER_URL, DesktopTest, wait_until
from office import CONTROLS_ENABLED, OFFICE_PAGE, STATUS, connect_by_script, connected

# A page that asks for a few more things, so that the window opens more than one connection.
OFFICE_WITH_PARTS = OFFICE_PAGE.replace(
    "</body>", '<img src="/a.png"><img src="/b.png"><script src="/c.js"></script></body>')


def resumes_with_its_own_ticket(server, ca):
    """Whether `server` reports a handshake as resumed when a client offers the ticket that the
    server gave it on an earlier connection (Python's own client, which keeps the session)."""
    context = ssl.create_default_context(cafile=ca)

    def handshake(session=None):
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1", session=session) as tls:
                tls.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                while tls.recv(65536):  # the tickets come after the handshake
                    pass
                return tls.session

    before = len(server.resumed())
    handshake(handshake())
    return server.resumed()[before:] == [False, True]


class FreshTlsSessions(DesktopTest):
    CHACHA = "TLS_CHACHA20_POLY1305_SHA256"
    CASES = [
        # (name, the user's own G_TLS_GNUTLS_PRIORITY, the cipher suite it asks for)
        ("engine defaults", None, None),
        ("the user's priority string is kept", "NORMAL:-CIPHER-ALL:+CHACHA20-POLY1305", CHACHA),
    ]

    def test_the_next_office_window_resumes_no_session_of_the_last(self):
        routes = {"/": lambda request: OFFICE_WITH_PARTS,
                  "/a.png": lambda request: (200, {"Content-Type": "image/png"}, b""),
                  "/b.png": lambda request: (200, {"Content-Type": "image/png"}, b""),
                  "/c.js": lambda request: (200, {"Content-Type": "text/javascript"}, "1")}
        for name, priority, suite in self.CASES:
            with self.subTest(name):
                office = self.server(self.certificates().server, routes)
                extra = {"G_TLS_GNUTLS_PRIORITY": priority} if priority else None
                program = self.start(extra_env=extra)
                picker = program.inspector.page(PICKER_URL)
                program.window(PICKER_TITLE)

                firsts = []  # where each office window's handshakes begin
                for _ in range(2):
                    first = len(office.resumed())
                    connect_by_script(picker, office.origin)
                    window = connected(program, picker, office.origin)
                    wait_until(lambda: len(office.requests("/c.js")) > len(firsts),
                               what="the office page and its parts loaded")
                    firsts.append(first)
                    program.x.close_window(window)
                    wait_until(lambda: picker.eval(CONTROLS_ENABLED) and picker.eval(STATUS) == "",
                               what="the picker ready again")

                resumed = office.resumed()
                self.assertFalse(resumed[firsts[0]], "the first window's first handshake")
                self.assertFalse(resumed[firsts[1]], "the second window's first handshake")
                # TLS 1.3 throughout, whose tickets resume sessions; with the user's own suite.
                agreed = office.ciphers()
                self.assertEqual({protocol for _, protocol in agreed}, {"TLSv1.3"})
                if suite:
                    self.assertEqual({cipher for cipher, _ in agreed}, {suite})
                else:
                    self.assertNotIn(self.CHACHA, {cipher for cipher, _ in agreed})
                # The server does tell a resumed handshake: a client that keeps its ticket resumes.
                self.assertTrue(resumes_with_its_own_ticket(office, self.certificates().ca))
                program.stop()
