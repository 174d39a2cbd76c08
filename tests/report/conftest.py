"""A headless browser for the report tests.

The browser is Debian's chromium, driven by playwright through its
executable path; every request that would leave the machine is refused, as
on a machine without network.
"""

import os
import shutil
import tempfile
from pathlib import Path

import pytest


# ---- browser ------------------------------------------------------------------

def _chromium_path():
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


@pytest.fixture(scope="session")
def _chromium():
    """Playwright, started once, and the path of Debian's chromium."""
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        pytest.skip("playwright is not installed (test extra)")
    exe = _chromium_path()
    if exe is None:
        pytest.skip("Debian's chromium is not installed and could not be installed")
    # chromium makes a socket in its temporary folder, whose address holds at most 108 bytes: beneath a
    # long TMPDIR it stops at start ("Socket path too long"), so it gets a short folder of its own.
    short = tempfile.mkdtemp(prefix="velmora-chromium-", dir="/tmp" if os.access("/tmp", os.W_OK) else None)
    try:
        with sync_playwright() as p:
            yield p, exe, {**os.environ, "TMPDIR": short}
    finally:
        shutil.rmtree(short, ignore_errors=True)


def _launch(chromium, *args):
    p, exe, env = chromium
    return p.chromium.launch(executable_path=exe, args=["--no-sandbox", "--disable-gpu", *args], env=env)


@pytest.fixture(scope="session")
def browser(_chromium):
    b = _launch(_chromium)
    yield b
    b.close()


@pytest.fixture
def launch(_chromium):
    """Starts a browser of the test's own with extra command-line switches
    (closed after the test)."""
    started = []

    def _start(*args):
        started.append(_launch(_chromium, *args))
        return started[-1]

    yield _start
    for b in started:
        b.close()


class OpenPage:
    """A report page opened in a fresh browser context. Requests that leave
    the machine are refused unless a test serves, holds or lets them through
    (`serve`, `hold`, `let_through`); refused URLs, console errors and page
    errors are kept."""

    def __init__(self, browser, viewport=None):
        self.context = browser.new_context(viewport=viewport or {"width": 1400, "height": 900})
        self.served = {}
        self.held = []
        self.refused = []
        self.page_errors = []
        self.console_errors = []
        self.context.route("**/*", self._route)
        self.page = self.context.new_page()
        self.page.on("pageerror", lambda e: self.page_errors.append(str(e)))
        self.page.on("console", lambda m: m.type == "error" and self.console_errors.append(m.text))

    def _route(self, route):
        url = route.request.url
        if url.startswith("file://"):
            return route.continue_()
        if self.served.get(url) == "hold":
            return self.held.append(route)  # answered (or not) by the test
        if self.served.get(url) == "network":
            return route.continue_()  # to where the browser's host rules lead it
        if url in self.served:
            body, content_type = self.served[url]
            return route.fulfill(status=200, body=body, content_type=content_type,
                                 headers={"Access-Control-Allow-Origin": "*"})
        self.refused.append(url)
        return route.abort("internetdisconnected")

    def serve(self, url, body, content_type="application/javascript"):
        self.served[url] = (body, content_type)

    def hold(self, url):
        """Requests for `url` are kept unanswered in `held` for the test to fulfil."""
        self.served[url] = "hold"

    def let_through(self, url):
        """Requests for `url` go out, to where the browser's host rules lead them."""
        self.served[url] = "network"

    def open(self, path, wait="load"):
        """Opens the page and waits for its load event, or with `wait` "commit"
        only for the browser to take the page."""
        self.page.goto(Path(path).resolve().as_uri(), wait_until=wait)
        if wait == "load":
            self.page.wait_for_load_state("load")
        return self.page

    def close(self):
        self.context.close()


@pytest.fixture
def open_page(browser):
    opened = []

    def _open(path=None, viewport=None, in_browser=None):
        p = OpenPage(in_browser or browser, viewport)
        opened.append(p)
        if path is not None:
            p.open(path)
        return p

    yield _open
    for p in opened:
        p.close()
