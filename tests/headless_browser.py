"""A page opened in a real headless Chromium, driven over the DevTools protocol on a pipe.

`open_page(path)` loads a local file with every outside connection made to fail (no proxy
reachable, no host name resolving), and returns what a reader would see: the page's text, a
full-page screenshot, every request the page made with the ones that failed, and the errors
its scripts logged. `interact`, when given, acts on the loaded page as a reader would (wheel,
clicks, scripts) before it closes, through a `Tab`. The pipe keeps
the session free of ports; the browser's environment drops the sanitizer preloads, which a
browser is not built for.
"""

from __future__ import annotations

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

BINARY = "chromium-headless-shell"
WIDTH = 1280
_TIMEOUT = 60.0
# The sanitizer run preloads its runtimes into every child; the browser must not get them.
_DROPPED = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def find_browser() -> str | None:
    return shutil.which(BINARY)


@dataclass
class Page:
    text: str
    title: str
    screenshot: bytes  # PNG
    requests: list[str] = field(default_factory=list)
    failed: list[str] = field(default_factory=list)
    broken_images: int = 0
    console_errors: list[str] = field(default_factory=list)
    interaction: Any = None


class _Session:
    """Commands and events of one DevTools connection over the browser's pipe."""

    def __init__(self, read_fd: int, write_fd: int) -> None:
        self._read, self._write = read_fd, write_fd
        self._buffer = b""
        self._next_id = 0
        self.events: list[dict[str, Any]] = []

    def send(self, method: str, session: str | None = None, **params: Any) -> dict[str, Any]:
        self._next_id += 1
        message: dict[str, Any] = {"id": self._next_id, "method": method, "params": params}
        if session is not None:
            message["sessionId"] = session
        os.write(self._write, json.dumps(message).encode() + b"\0")
        while True:
            reply = self._receive()
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method} failed: {reply['error']}")
                return reply.get("result", {})

    def wait_for(self, method: str) -> dict[str, Any]:
        while True:
            for event in self.events:
                if event.get("method") == method:
                    return event
            self._receive()

    def _receive(self) -> dict[str, Any]:
        deadline = time.monotonic() + _TIMEOUT
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._read], [], [], left)[0]:
                raise TimeoutError("the browser did not answer in time")
            chunk = os.read(self._read, 1 << 20)
            if not chunk:
                raise RuntimeError("the browser closed its pipe")
            self._buffer += chunk
        raw, self._buffer = self._buffer.split(b"\0", 1)
        message = json.loads(raw)
        if "method" in message:
            self.events.append(message)
        return message


class Tab:
    """The loaded page, for `open_page`'s `interact`: DevTools commands on it."""

    def __init__(self, cdp: _Session, session: str) -> None:
        self._cdp, self._session = cdp, session

    def send(self, method: str, **params: Any) -> dict[str, Any]:
        return self._cdp.send(method, self._session, **params)

    def evaluate(self, expression: str) -> Any:
        """The value of a JavaScript expression; a promise is awaited."""
        reply = self.send(
            "Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True
        )
        if "exceptionDetails" in reply:
            raise RuntimeError(f"{expression!r} failed: {reply['exceptionDetails']}")
        return reply["result"].get("value")

    def screenshot(self, clip: dict[str, float]) -> bytes:
        """A PNG of the page's region `clip` (x, y, width, height in CSS pixels)."""
        shot = self.send("Page.captureScreenshot", format="png", clip={**clip, "scale": 1})
        return base64.b64decode(shot["data"])


def open_page(path: Path, interact: Callable[[Tab], Any] | None = None) -> Page:
    """Loads `path` in a fresh headless browser and returns what it showed and requested;
    `interact(tab)`, when given, runs on the loaded page and its value is `Page.interaction`."""
    binary = find_browser()
    if binary is None:
        raise RuntimeError(f"{BINARY} is not installed")
    to_browser = os.pipe()
    from_browser = os.pipe()
    # The browser reads commands on fd 3 and writes replies on fd 4; duplicates above 9 first,
    # so that placing one never overwrites the other.
    mine = (
        fcntl.fcntl(to_browser[0], fcntl.F_DUPFD, 10),
        fcntl.fcntl(from_browser[1], fcntl.F_DUPFD, 10),
    )

    def place_pipes() -> None:
        os.dup2(mine[0], 3)
        os.dup2(mine[1], 4)

    env = {name: value for name, value in os.environ.items() if name not in _DROPPED}
    with (
        tempfile.TemporaryDirectory(prefix="tarvix-browser-") as profile,
        tempfile.TemporaryFile() as log,
    ):
        process = subprocess.Popen(
            [
                binary,
                "--no-sandbox",  # the tests may run as root, where the sandbox refuses to start
                "--remote-debugging-pipe",
                f"--user-data-dir={profile}",
                "--disable-gpu",
                "--no-first-run",
                "--hide-scrollbars",
                # Nothing leaves the machine: every proxied fetch goes to a closed local port
                # and no host name resolves, so an outside request shows up as failed.
                "--proxy-server=127.0.0.1:9",
                "--host-resolver-rules=MAP * ~NOTFOUND",
                "about:blank",
            ],
            pass_fds=(3, 4),
            preexec_fn=place_pipes,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=log,
            env=env,
        )
        for fd in (*mine, to_browser[0], from_browser[1]):
            os.close(fd)
        try:
            return _load(_Session(from_browser[0], to_browser[1]), path, interact)
        except (OSError, RuntimeError, TimeoutError) as error:
            log.seek(0)
            tail = log.read().decode(errors="replace")[-2000:]
            raise RuntimeError(f"{BINARY} failed: {error}; its output ends:\n{tail}") from error
        finally:
            os.close(from_browser[0])
            os.close(to_browser[1])
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def _load(cdp: _Session, path: Path, interact: Callable[[Tab], Any] | None) -> Page:
    targets = cdp.send("Target.getTargets")["targetInfos"]
    page = next(t["targetId"] for t in targets if t["type"] == "page")
    session = cdp.send("Target.attachToTarget", targetId=page, flatten=True)["sessionId"]
    for domain in ("Network", "Page", "Runtime", "Log"):
        cdp.send(f"{domain}.enable", session)
    cdp.send(
        "Emulation.setDeviceMetricsOverride",
        session,
        width=WIDTH,
        height=900,
        deviceScaleFactor=1,
        mobile=False,
    )
    cdp.send("Page.navigate", session, url=path.resolve().as_uri())
    cdp.wait_for("Page.loadEventFired")

    def evaluate(expression: str) -> Any:
        return cdp.send("Runtime.evaluate", session, expression=expression, returnByValue=True)[
            "result"
        ]["value"]

    interaction = None if interact is None else interact(Tab(cdp, session))
    text = evaluate("document.body.innerText")
    title = evaluate("document.title")
    broken = evaluate(
        "Array.from(document.images).filter(i => !i.complete || i.naturalWidth === 0).length"
    )
    height = evaluate("document.documentElement.scrollHeight")
    shot = cdp.send(
        "Page.captureScreenshot",
        session,
        format="png",
        captureBeyondViewport=True,
        clip={"x": 0, "y": 0, "width": WIDTH, "height": height, "scale": 1},
    )["data"]
    requests = [
        e["params"]["request"]["url"]
        for e in cdp.events
        if e["method"] == "Network.requestWillBeSent"
    ]
    failed = [
        f"{e['params'].get('errorText')} ({e['params'].get('blockedReason')})"
        for e in cdp.events
        if e["method"] == "Network.loadingFailed"
    ]
    console_errors = [
        " ".join(str(arg.get("value", arg.get("description", ""))) for arg in e["params"]["args"])
        for e in cdp.events
        if e["method"] == "Runtime.consoleAPICalled" and e["params"]["type"] in ("error", "assert")
    ]
    console_errors += [
        str(e["params"]["exceptionDetails"].get("exception", {}).get("description", ""))
        for e in cdp.events
        if e["method"] == "Runtime.exceptionThrown"
    ]
    console_errors += [
        e["params"]["entry"]["text"]
        for e in cdp.events
        if e["method"] == "Log.entryAdded" and e["params"]["entry"]["level"] == "error"
    ]
    try:
        cdp.send("Browser.close")
    except RuntimeError:
        pass  # the browser may close its pipe before it answers
    return Page(
        text=text,
        title=title,
        screenshot=base64.b64decode(shot),
        requests=requests,
        failed=failed,
        broken_images=broken,
        console_errors=console_errors,
        interaction=interaction,
    )
