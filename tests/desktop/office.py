"""Steps that the office tests share: connecting from the picker, the office window and page."""

import time

from harness import (MSG_CLOSE_TO_CHANGE_SERVER, PICKER_TITLE, PICKER_URL, SELF_HOSTED_LABEL,
                     wait_until)

OFFICE_PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>office</title></head>
<body><h1>Office</h1><p>Signed in as nobody.</p></body></html>"""

# Every page the office may not go to fetches this picture once it is shown.
SHOWN = "/shown.png"
# After the page's last step has been answered by the program, how long a leak is given to show.
SETTLE = 0.3

MSG_CONNECT_FAILED = "اتصال به دفتر برقرار نشد. نشانی سرور، دسترسی شبکه و گواهی HTTPS را بررسی کنید."

# The picker page's elements, as the page itself finds them.
STATUS = "document.getElementById('status').textContent"
CONTROLS_ENABLED = ("!document.querySelector('button[type=submit]').disabled && "
                    "!document.querySelector('fieldset').disabled")
RECORD = "JSON.parse(localStorage.getItem('tolvane.connection.v1'))"


def office_title(origin):
    return f"{SELF_HOSTED_LABEL} · {origin}"


def connect_by_keyboard(program, picker, port):
    """As a user would: pick the self-hosted kind, type the address with its port, press Enter."""
    x = program.x
    focused = lambda: picker.eval("[document.activeElement.name || document.activeElement.id, "
                                  "document.activeElement.value]")
    x.keys("Tab")
    wait_until(lambda: focused() == ["kind", "hosted"], what="focus on the hosting kinds")
    x.keys("Down")
    wait_until(lambda: focused() == ["kind", "organization"], what="the self-hosted kind chosen")
    x.keys("Tab")
    wait_until(lambda: focused()[0] == "origin", what="focus on the address field")
    x.type(f"127.0.0.1:{port}")
    wait_until(lambda: picker.eval("document.getElementById('origin').value") == f"127.0.0.1:{port}",
               what="the address typed")
    x.keys("Return")


def connect_by_script(picker, origin):
    """The page's own form, filled and submitted by script: quicker than typing."""
    picker.eval("(() => { const form = document.getElementById('connect');"
                " form.elements.namedItem('kind').value = 'organization';"
                " form.querySelector('fieldset').dispatchEvent(new Event('change'));"
                f" document.getElementById('origin').value = {origin!r};"
                " form.querySelector('button[type=submit]').click(); })()")


def connected(program, picker, origin):
    """Waits for the office window and the picker's success line; returns the office window."""
    window = program.window(office_title(origin))
    wait_until(lambda: picker.eval(STATUS) == MSG_CLOSE_TO_CHANGE_SERVER, what="the picker's success line")
    return window


def start_and_connect(test, office, by_keyboard=False):
    """Starts the program, connects to `office` and returns (program, picker page, office window)."""
    program = test.start()
    picker = program.inspector.page(PICKER_URL)
    program.window(PICKER_TITLE)
    if by_keyboard:
        connect_by_keyboard(program, picker, office.port)
    else:
        connect_by_script(picker, office.origin)
    return program, picker, connected(program, picker, office.origin)


def refused_page(request):
    return f'<!DOCTYPE html><title>refused</title><img src="{SHOWN}">'


def settle(page, pause=SETTLE):
    """Waits until the program has answered a bridge call made after the page's last step.

    The call travels the same road to the program's main thread as the page's navigation and
    window requests, so by its answer those have been decided."""
    page.eval("window.__settled = false, window.__TOLVANE__.invoke('barrier')"
              ".catch(() => {}).then(() => window.__settled = true)")
    wait_until(lambda: page.eval("window.__settled"), what="the program's answer")
    time.sleep(pause)
