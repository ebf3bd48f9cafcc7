"""The picker window as the user first sees it, and a start without a display."""

import unittest

from harness import (PICKER_TITLE, PICKER_URL, SCREEN, DesktopTest, colour_count, wait_until)

PICKER_SIZE = (1060, 700)


class PickerWindow(DesktopTest):
    def test_opens_centred_with_the_picker_page(self):
        program = self.start()
        window = program.window(PICKER_TITLE)
        page = program.inspector.page(PICKER_URL)
        self.assertEqual(page.eval("document.title"), "ورود به تولوان")
        # The bridge script ran before the page's own.
        self.assertEqual(page.eval("typeof window.__TOLVANE__.invoke"), "function")

        x, y, width, height = program.x.geometry(window)
        self.assertEqual((width, height), PICKER_SIZE)
        self.assertEqual((x, y), ((SCREEN[0] - width) // 2, (SCREEN[1] - height) // 2))
        self.assertIn("program specified minimum size: 720 by 560", program.x.property(window, "WM_NORMAL_HINTS"))
        # The default window icon, decoded from the program's icon at the backend's icon size.
        self.assertIn("Icon (48 x 48)", program.x.property(window, "_NET_WM_ICON"))
        # The page is drawn: text, buttons and the shore picture, not a blank or an error page.
        wait_until(lambda: colour_count(self.shot("picker", (x, y, width, height))) > 500,
                   what="the picker page drawn on the screen")
        self.assertEqual(program.x.focused(), window)


class StartWithoutDisplay(DesktopTest):
    def test_fails_with_exit_code_101(self):
        program = self.start(display=False)
        self.assertEqual(program.wait(30), 101)
        lines = program.stderr().splitlines()
        self.assertTrue(any(line.startswith("Failed to setup app: ") for line in lines), lines)


if __name__ == "__main__":
    unittest.main()
