"""The program's loopback server against local clients that misbehave: what they cost is given
back at once, and the picker keeps working."""

import os
import resource
import socket
import struct
import time
import unittest

from harness import PICKER_URL, DesktopTest, loopback_port, own_tcp_sockets, wait_until


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def steady_descriptors(pid):
    """The program's descriptor count once it has not changed for a second."""
    counts = []
    for _ in range(5):
        counts.append(descriptors(pid))
        time.sleep(0.25)
    return counts[0] if len(set(counts)) == 1 else None


def server_connections(pid, port):
    """The connections that the program's server on `port` holds, in any state."""
    return sum(1 for local, state in own_tcp_sockets(pid) if local == port and state != "0A")


class LoopbackUnderAbuse(DesktopTest):
    def test_dropped_connections_cost_nothing_and_the_picker_still_answers(self):
        # Started with a common desktop's soft limit on descriptors: the program raises it.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        low = min(1024, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard))
        try:
            program = self.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        picker = program.inspector.page(PICKER_URL)
        pid = program.app_pid()
        with open(f"/proc/{pid}/limits") as f:
            limit = next(line for line in f if line.startswith("Max open files")).split()
        self.assertEqual(limit[3], limit[4], "the soft limit is the hard one")

        port = wait_until(lambda: loopback_port(pid), what="the loopback server's port")
        # The program settles first: its spare office web view is made a little after start-up.
        before = wait_until(lambda: steady_descriptors(pid), timeout=20, what="a steady descriptor count")
        # A thousand clients that send one byte and leave, some of them with a reset.
        for i in range(1000):
            client = socket.create_connection(("127.0.0.1", port))
            client.send(b"G")
            if i % 4 == 0:
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()
        # Every connection the server took is closed, and the program holds no more descriptors than
        # before, give or take the few that the engine opens and closes by itself meanwhile.
        wait_until(lambda: server_connections(pid, port) == 0, timeout=10, what="the server's connections closed")
        self.assertLess(descriptors(pid), before + 20)

        # The picker's bridge still answers through the same server.
        picker.eval("(window.__answered = null, window.__TOLVANE__.invoke('barrier')"
                    ".catch(e => window.__answered = String(e)), 0)")
        wait_until(lambda: picker.eval("window.__answered") is not None, timeout=10, what="the bridge's answer")
        self.assertIn("not allowed", picker.eval("window.__answered"))


if __name__ == "__main__":
    unittest.main()
