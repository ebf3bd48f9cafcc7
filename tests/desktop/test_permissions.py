"""The office page asks for the camera, the microphone, the location and notifications: every
request is refused at once, and no dialog opens for any of them."""

import os
import subprocess
import unittest

from harness import PICKER_TITLE, DesktopTest, wait_until
from office import OFFICE_PAGE, office_title, start_and_connect

# Each request, made by the page; its answer lands in window.__answers[name].
ASK = {
    "camera": "navigator.mediaDevices.getUserMedia({video: true}).then(() => 'granted', e => e.name)",
    "microphone": "navigator.mediaDevices.getUserMedia({audio: true}).then(() => 'granted', e => e.name)",
    "location": "new Promise(answer => navigator.geolocation.getCurrentPosition(() => answer('granted'),"
                " e => answer(e.code === e.PERMISSION_DENIED ? 'PERMISSION_DENIED' : 'error ' + e.code)))",
    "notifications": "Notification.requestPermission()",
}


class SoundServer:
    """A PulseAudio server in the test's home with a silent source: a microphone for the engine."""

    def __init__(self, home):
        env = dict(os.environ, **home.env())
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--load=module-native-protocol-unix", "--load=module-null-source"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(os.path.join(home.runtime, "pulse", "native")),
                   what="the sound server's socket")

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class OfficeAsksForDevices(DesktopTest):
    def test_camera_microphone_location_and_notifications_are_refused_without_a_dialog(self):
        sound = SoundServer(self.home)
        self.addCleanup(sound.close)
        office = self.server(self.certificates().server, {"/": lambda request: OFFICE_PAGE})
        program, picker, window = start_and_connect(self, office)
        page = program.inspector.page(office.origin + "/")
        self.assertTrue(page.eval("isSecureContext"))

        page.eval("navigator.mediaDevices.enumerateDevices().then(list => window.__devices = list.map(d => d.kind)),"
                  " null")
        devices = wait_until(lambda: page.eval("window.__devices"), what="the page's list of devices")
        self.assertIn("audioinput", devices)
        expected = {
            # A camera is asked for only where there is one; without it the engine fails the call
            # by itself, as any browser does.
            "camera": "NotAllowedError" if "videoinput" in devices else "OverconstrainedError",
            "microphone": "NotAllowedError",
            "location": "PERMISSION_DENIED",
            # Refused by the engine itself in this window, before the program is asked.
            "notifications": "denied",
        }
        # Asked twice: no answer is remembered, so the second round is asked and refused afresh.
        def every_answer():
            answers = page.eval("window.__answers")
            return answers if len(answers) == len(ASK) else None

        for turn in (1, 2):
            page.eval("window.__answers = {}")
            for name, ask in ASK.items():
                page.eval(f"({ask}).then(answer => window.__answers[{name!r}] = answer)")
            answers = wait_until(every_answer, what="an answer to every request")
            for name in ASK:
                with self.subTest(name, turn=turn):
                    self.assertEqual(answers[name], expected[name])
            self.assertEqual(page.eval("Notification.permission"), "default")
        # No window opened to ask the user.
        self.assertEqual(sorted(program.windows().values()), sorted([PICKER_TITLE, office_title(office.origin)]))
        self.shot("refused")


if __name__ == "__main__":
    unittest.main()
