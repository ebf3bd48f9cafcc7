"""What the desktop tests stand on: a private X display, the real program in a home folder of its
own, a look into its pages through WebKit's remote inspector, the X windows it opens, and local
HTTPS office servers with certificates made for the test.

Nothing here changes the program: the inspector is WebKit's own (switched on by the engine's
environment variable), and the test's certificate authority is trusted by showing the program a
certificate bundle in a private mount namespace, the way a system administrator would add one.
"""

import ctypes
import ctypes.util
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

import websocket

BINARY = os.environ.get("TOLVANE_BINARY", "")
SCREEN = (1920, 1080)
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

PICKER_TITLE = "تولوان"
PICKER_URL = "http://app.tolvane.internal/index.html"
SELF_HOSTED_LABEL = "خودمیزبان"
MSG_CLOSE_TO_CHANGE_SERVER = "برای تغییر سرور، پنجرهٔ دفتر را ببندید."


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=20.0, interval=0.05, what="condition"):
    """Polls `predicate` until it returns something true; fails the test after `timeout`."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception as error:  # the thing polled for may not exist yet
            last_error = error
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}" + (f" (last error: {last_error})" if last_error else ""))


# --- display ------------------------------------------------------------------------------------

class Display:
    """An Xvfb server on a display number that it picks itself."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        with os.fdopen(read, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()
        self.x = X(self.name)

    def close(self):
        self.x.close()
        self.process.terminate()
        self.process.wait(timeout=10)


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("client", _XClientMessage), ("pad", ctypes.c_long * 24)]


class X:
    """The windows on one display, as a user and a window manager would see and handle them."""

    def __init__(self, display):
        self.display = display
        self.env = dict(os.environ, DISPLAY=display)
        self._lib = ctypes.CDLL(ctypes.util.find_library("X11"))
        self._lib.XOpenDisplay.restype = ctypes.c_void_p
        self._lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._lib.XInternAtom.restype = ctypes.c_ulong
        self._lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self._lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                         ctypes.POINTER(_XEvent)]
        self._lib.XFlush.argtypes = [ctypes.c_void_p]
        self._lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._dpy = self._lib.XOpenDisplay(display.encode())
        if not self._dpy:
            raise RuntimeError(f"cannot open {display}")

    def close(self):
        if self._dpy:
            self._lib.XCloseDisplay(self._dpy)
            self._dpy = None

    def _run(self, *args):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=20)

    def windows(self, pid):
        """The program's visible top-level windows: {window id: title}."""
        found = self._run("xdotool", "search", "--onlyvisible", "--pid", str(pid))
        out = {}
        for line in found.stdout.split():
            name = self._run("xdotool", "getwindowname", line)
            if name.returncode == 0:
                out[int(line)] = name.stdout.rstrip("\n")
        return out

    def window(self, pid, title, timeout=30.0):
        def find():
            for wid, name in self.windows(pid).items():
                if name == title:
                    return wid
            return None
        return wait_until(find, timeout, what=f"a window titled {title!r}")

    def geometry(self, wid):
        """(x, y, width, height) of a window, in root coordinates."""
        info = self._run("xwininfo", "-id", str(wid)).stdout
        field = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
        return (field("Absolute upper-left X"), field("Absolute upper-left Y"),
                field("Width"), field("Height"))

    def property(self, wid, name):
        return self._run("xprop", "-id", str(wid), name).stdout

    def focused(self):
        return int(self._run("xdotool", "getwindowfocus").stdout.strip() or 0)

    def close_window(self, wid):
        """What a window manager sends when the user clicks the close button."""
        event = _XEvent()
        event.client.type = 33  # ClientMessage
        event.client.window = wid
        event.client.message_type = self._lib.XInternAtom(self._dpy, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = self._lib.XInternAtom(self._dpy, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        self._lib.XSendEvent(self._dpy, wid, 0, 0, ctypes.byref(event))
        self._lib.XFlush(self._dpy)

    def keys(self, *keys):
        self._run("xdotool", "key", "--clearmodifiers", *keys)

    def type(self, text):
        self._run("xdotool", "type", "--delay", "20", text)

    def click(self, x, y):
        self._run("xdotool", "mousemove", str(x), str(y), "click", "1")

    def screenshot(self, path, box=None):
        """Saves the screen as PNG at `path`; returns the raw RGB bytes of `box` (x, y, w, h)."""
        self._run("import", "-window", "root", path)
        if box is None:
            return None
        x, y, w, h = box
        raw = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "rgb:-"],
                             env=self.env, capture_output=True, timeout=20)
        return raw.stdout


def colour_count(rgb, step=7):
    """How many distinct colours a sample of the pixels holds (a blank page has one)."""
    seen = set()
    for i in range(0, len(rgb) - 2, 3 * step):
        seen.add(rgb[i:i + 3])
    return len(seen)


# --- the program --------------------------------------------------------------------------------

class Home:
    """A home folder of the test's own: XDG folders, a Downloads folder, the profile folder."""

    def __init__(self, root):
        self.root = root
        self.downloads = os.path.join(root, "Downloads")
        os.makedirs(self.downloads, exist_ok=True)
        os.makedirs(os.path.join(root, ".config"), exist_ok=True)
        with open(os.path.join(root, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        self.runtime = os.path.join(root, "run")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)

    def env(self):
        return {
            "HOME": self.root,
            "XDG_CONFIG_HOME": os.path.join(self.root, ".config"),
            "XDG_DATA_HOME": os.path.join(self.root, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.root, ".cache"),
            "XDG_RUNTIME_DIR": self.runtime,
        }

    def download_names(self):
        return sorted(os.listdir(self.downloads))


class Program:
    """The real `tolvane` binary on a display, in a home folder, optionally trusting a test CA."""

    def __init__(self, display, home, trust=None, extra_env=None, hosts=None, binary=None):
        self.inspector_port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND", "DBUS_"))}
        env.update(home.env())
        env.update({
            "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{self.inspector_port}",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        })
        if display is not None:
            env["DISPLAY"] = display.name
        else:
            env.pop("DISPLAY", None)
        env.update(extra_env or {})
        # A private session bus that ends with the program.
        command = ["dbus-run-session", "--", binary or BINARY]
        if trust:
            # The test's CA joins the system's trusted certificates, and names are looked up only
            # on this machine, for this process tree only.
            # `hosts` names more addresses on this machine: {name: address}.
            resolver = os.path.join(home.root, "resolv.conf")
            with open(resolver, "w") as f:
                f.write("nameserver 127.0.0.1\n")
            names = os.path.join(home.root, "hosts")
            with open(names, "w") as f:
                f.write("127.0.0.1 localhost\n::1 localhost\n")
                f.writelines(f"{address} {name}\n" for name, address in (hosts or {}).items())
            mount = ["unshare", "--mount", "--propagation", "private"] if os.geteuid() == 0 else \
                    ["unshare", "--map-root-user", "--mount"]
            command = mount + ["sh", "-c", 'mount --bind "$1" "$2" && mount --bind "$3" "$4" && '
                               'mount --bind "$5" "$6" && shift 6 && exec "$@"',
                               "sh", trust, SYSTEM_BUNDLE, resolver, "/etc/resolv.conf", names, "/etc/hosts"] + command
        self.stderr_path = os.path.join(home.root, f"stderr-{time.monotonic_ns()}.txt")
        self._stderr = open(self.stderr_path, "wb")
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=self._stderr,
                                        start_new_session=True)
        self.pid = self.process.pid
        self.inspector = Inspector(self.inspector_port)
        self.x = display.x if display is not None else None

    def app_pid(self):
        """The pid of `tolvane` itself (below the session-bus and namespace wrappers)."""
        def find():
            out = subprocess.run(["pgrep", "-s", str(self.pid), "-x", "tolvane"], capture_output=True, text=True)
            pids = [int(p) for p in out.stdout.split()]
            return pids[0] if pids else None
        return wait_until(find, 10, what="the tolvane process")

    def window(self, title, timeout=30.0):
        return self.x.window(self.app_pid(), title, timeout)

    def web_processes(self):
        """The pids of the engine's web processes that the program has started, oldest first."""
        below = {}
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{entry}/comm") as f:
                    name = f.read().strip()
                below.setdefault(int(fields[1]), []).append((int(entry), name, int(fields[19])))
            except (OSError, ValueError, IndexError):
                pass
        found, todo = [], [self.app_pid()]
        while todo:
            for pid, name, started in below.get(todo.pop(), []):
                todo.append(pid)
                if name.startswith("WebKitWebProces"):
                    found.append((started, pid))
        return [pid for _, pid in sorted(found)]

    def windows(self):
        return self.x.windows(self.app_pid())

    def wait(self, timeout):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def running(self):
        return self.process.poll() is None

    def stderr(self):
        self._stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        self.inspector.close()
        if self.running():
            try:
                os.killpg(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            if self.wait(10) is None:
                os.killpg(self.pid, signal.SIGKILL)
                self.process.wait()
        self._stderr.close()


# --- WebKit's remote inspector ------------------------------------------------------------------

class _WebSocket:
    """The inspector's WebSocket, through Debian's websocket-client (python3-websocket)."""

    def __init__(self, port, path):
        self.connection = websocket.create_connection(f"ws://127.0.0.1:{port}{path}", timeout=20,
                                                      suppress_origin=True)

    def send(self, text):
        self.connection.send(text)

    def receive(self):
        try:
            opcode, data = self.connection.recv_data()
        except websocket.WebSocketConnectionClosedException as error:
            raise ConnectionError("the inspector closed the connection") from error
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            raise ConnectionError("the inspector closed the connection")
        return data.decode()

    def close(self):
        self.connection.close()


class Page:
    """One web view as the inspector shows it; evaluates script in its current page."""

    def __init__(self, port, path):
        self.ws = _WebSocket(port, path)
        created = json.loads(self.ws.receive())
        self.target = created["params"]["targetInfo"]["targetId"]
        self.next_id = 1

    def eval(self, expression):
        """The JSON value of `expression` in the page (JSON.stringify'd there)."""
        self.next_id += 1
        inner = {"id": self.next_id, "method": "Runtime.evaluate",
                 "params": {"expression": f"JSON.stringify(({expression}))", "returnByValue": True}}
        self.ws.send(json.dumps({"id": self.next_id, "method": "Target.sendMessageToTarget",
                                 "params": {"targetId": self.target, "message": json.dumps(inner)}}))
        while True:
            message = json.loads(self.ws.receive())
            if message.get("method") == "Target.targetCreated":
                # A new document got a target of its own (process swap): talk to that one.
                self.target = message["params"]["targetInfo"]["targetId"]
                continue
            if message.get("method") != "Target.dispatchMessageFromTarget":
                continue
            reply = json.loads(message["params"]["message"])
            if reply.get("id") != self.next_id:
                continue
            if "error" in reply:
                raise RuntimeError(reply["error"])
            result = reply["result"]
            if result.get("wasThrown"):
                raise RuntimeError(result["result"].get("description", "script error"))
            value = result["result"].get("value")
            return None if value is None else json.loads(value)

    def close(self):
        self.ws.close()


class Inspector:
    def __init__(self, port):
        self.port = port
        self.open_pages = []

    def close(self):
        for page in self.open_pages:
            page.close()
        self.open_pages = []

    def targets(self):
        """[(url, websocket path)] of every inspectable web view."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=5) as response:
            html = response.read().decode()
        urls = re.findall(r'<div class="targeturl">([^<]*)</div>', html)
        paths = re.findall(r"'Main\.html\?ws=' \+ window\.location\.host \+ '([^']*)'", html)
        return list(zip([u.replace("&amp;", "&") for u in urls], paths))

    def page(self, url_prefix, timeout=30.0):
        """The web view whose address begins with `url_prefix`, once it shows a loaded page."""
        def find():
            for url, path in self.targets():
                if url.startswith(url_prefix):
                    page = Page(self.port, path)
                    try:
                        if page.eval("document.readyState") == "complete":
                            self.open_pages.append(page)
                            return page
                    except Exception:
                        pass
                    page.close()
            return None
        return wait_until(find, timeout, interval=0.2, what=f"a loaded page at {url_prefix}")


# --- certificates and office servers ------------------------------------------------------------

class Certificates:
    """A throwaway CA with a certificate for 127.0.0.1, and a self-signed one nobody trusts."""

    def __init__(self, folder):
        self.folder = folder
        p = lambda name: os.path.join(folder, name)
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        self._openssl("req", "-x509", *key, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
                      "-subj", "/CN=Tolvane desktop test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        with open(p("leaf.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n")
        self._openssl("req", *key, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1")
        self._openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                      "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("leaf.ext"))
        self._openssl("req", "-x509", *key, "-keyout", p("untrusted.key"), "-out", p("untrusted.pem"),
                      "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")
        self.ca = p("ca.pem")
        self.server = (p("server.pem"), p("server.key"))
        self.untrusted = (p("untrusted.pem"), p("untrusted.key"))
        # The system's trusted certificates plus the test CA.
        self.bundle = p("bundle.pem")
        with open(self.bundle, "wb") as out:
            with open(SYSTEM_BUNDLE, "rb") as system:
                out.write(system.read())
            with open(p("ca.pem"), "rb") as ca:
                out.write(b"\n" + ca.read())

    @staticmethod
    def _openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)


class Request:
    def __init__(self, handler, body):
        self.method = handler.command
        self.path = handler.path
        self.headers = {k.lower(): v for k, v in handler.headers.items()}
        self.body = body


class Server:
    """An HTTP(S) server on 127.0.0.1 that answers from a table of routes and logs every request.

    A route maps a path (without the query) to a function of the Request that returns
    (status, headers, body) or a body text alone. A body that is neither text nor bytes is an
    iterable of byte pieces, each sent as soon as it is produced: chunked, or as they are under
    the route's own Content-Length. An OSError raised by the iterable closes the connection."""

    def __init__(self, certificate=None, routes=None, address=("127.0.0.1", 0)):
        self.routes = dict(routes or {})
        self.log = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                request = Request(self, self.rfile.read(length) if length else b"")
                with outer.lock:
                    outer.log.append(request)
                route = outer.routes.get(self.path.split("?", 1)[0])
                answer = route(request) if route else (404, {"Content-Type": "text/plain"}, "not here")
                if isinstance(answer, (str, bytes)):
                    answer = (200, {"Content-Type": "text/html; charset=utf-8"}, answer)
                status, headers, body = answer
                body = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                for name, value in headers.items():
                    for one in value if isinstance(value, list) else [value]:
                        self.send_header(name, one)
                streamed = not isinstance(body, bytes)
                chunked = streamed and "Content-Length" not in headers
                if chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                elif not streamed:
                    self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                if self.command == "HEAD":
                    return
                if not streamed:
                    self.wfile.write(body)
                    return
                # Each piece is sent as it comes, so that a test can hold the answer half-way.
                try:
                    for piece in body:
                        if piece:
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                            self.wfile.flush()
                    if chunked:
                        self.wfile.write(b"0\r\n\r\n")
                except OSError:
                    self.close_connection = True  # the client went away (a cancelled download)

            do_GET = do_POST = do_HEAD = do_PUT = handle_any

        # Every accepted TCP connection is counted, and for https every handshake with whether it
        # resumed an earlier session; the handshake runs on the connection's own thread.
        self.accepted = 0
        self.handshakes = []  # True where the client resumed a session
        self.agreed = []  # (cipher suite, protocol) of each handshake
        tls = None
        if certificate:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(*certificate)

        class Listener(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def get_request(self):
                connection, address = super().get_request()
                with outer.lock:
                    outer.accepted += 1
                return connection, address

            def finish_request(self, request, client_address):
                if not tls:
                    super().finish_request(request, client_address)
                    return
                try:
                    wrapped = tls.wrap_socket(request, server_side=True)
                except (OSError, ssl.SSLError):
                    return
                with outer.lock:
                    outer.handshakes.append(wrapped.session_reused)
                    outer.agreed.append(wrapped.cipher()[:2])
                try:
                    super().finish_request(wrapped, client_address)
                finally:
                    self.shutdown_request(wrapped)

        self.httpd = Listener(address, Handler)
        self.scheme = "https" if tls else "http"
        self.port = self.httpd.server_address[1]
        self.origin = f"{self.scheme}://{address[0]}:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def requests(self, path=None):
        with self.lock:
            return [r for r in self.log if path is None or r.path.split("?", 1)[0] == path]

    def connections(self):
        """TCP connections accepted so far."""
        with self.lock:
            return self.accepted

    def resumed(self):
        """For each completed TLS handshake, in order, whether it resumed a session."""
        with self.lock:
            return list(self.handshakes)

    def ciphers(self):
        """For each completed TLS handshake, in order, its (cipher suite, protocol)."""
        with self.lock:
            return list(self.agreed)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# --- the program's loopback server ----------------------------------------------------------

def own_tcp_sockets(pid):
    """[(local port, state)] of the TCP sockets on 127.0.0.1 that the program holds open."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    with open(f"/proc/{pid}/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return [(int(row[1].split(":")[1], 16), row[3]) for row in rows
            if row[1].startswith("0100007F:") and row[9] in inodes]


def listening_ports(pid):
    return [port for port, state in own_tcp_sockets(pid) if state == "0A"]


def loopback_port(pid):
    """The program's loopback server: the one of its listening ports that asks for its proxy credentials."""
    for port in listening_ports(pid):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
            client.sendall(b"GET http://app.tolvane.internal/index.html HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n")
            try:
                answer = client.recv(4096)
            except OSError:
                continue
        if answer.startswith(b"HTTP/1.1 407 ") and b'Proxy-Authenticate: Basic realm="tolvane"' in answer:
            return port
    return None


# --- one test's world ---------------------------------------------------------------------------

class DesktopTest(unittest.TestCase):
    """A display, a home folder and certificates per test; programs and servers closed after it."""

    def setUp(self):
        if not BINARY or not os.path.exists(BINARY):
            self.skipTest("TOLVANE_BINARY does not name the built program")
        self.tmp = tempfile.mkdtemp(prefix="tolvane-desktop-")
        self.display = Display()
        self.home = Home(os.path.join(self.tmp, "home"))
        self.artifacts = os.environ.get("TOLVANE_TEST_ARTIFACTS", os.path.join(self.tmp, "artifacts"))
        os.makedirs(self.artifacts, exist_ok=True)
        self._closers = []
        self.addCleanup(self._tear_down)

    def _tear_down(self):
        for close in reversed(self._closers):
            try:
                close()
            except Exception:
                pass
        self.display.close()
        if os.environ.get("TOLVANE_KEEP_TEST_FILES") != "1":
            shutil.rmtree(self.tmp, ignore_errors=True)

    def certificates(self):
        if not hasattr(self, "_certs"):
            folder = os.path.join(self.tmp, "certs")
            os.makedirs(folder)
            self._certs = Certificates(folder)
        return self._certs

    def start(self, trust=True, display=True, extra_env=None, hosts=None, binary=None):
        program = Program(self.display if display else None, self.home,
                          trust=self.certificates().bundle if trust else None, extra_env=extra_env,
                          hosts=hosts, binary=binary)
        self._closers.append(program.stop)
        return program

    def server(self, certificate=None, routes=None, address=("127.0.0.1", 0)):
        server = Server(certificate, routes, address)
        self._closers.append(server.close)
        return server

    def shot(self, name, box=None):
        return self.display.x.screenshot(os.path.join(self.artifacts, f"{self.id()}-{name}.png"), box)
