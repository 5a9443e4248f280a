"""Waiting for a llama-server that a test started: its load takes as long as
the machine makes it, so readiness is asked for until it comes (the
deadline only ends a hang) and a server that exits fails at once."""
import time
import urllib.error
import urllib.request


def wait_until_healthy(server, url, timeout=120):
    """Polls url + "/health" until it answers 200; raises when `server` (a
    Popen) has ended or `timeout` seconds passed."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with urllib.request.urlopen(url + "/health", timeout=timeout) as r:
                if r.status == 200:
                    return
        except (OSError, urllib.error.URLError):
            pass  # not listening yet, or 503 while the model loads
        if server.poll() is not None:
            raise RuntimeError("llama-server ended with status %s before it was ready" % server.returncode)
        if time.monotonic() > deadline:
            raise RuntimeError("llama-server did not become ready")
        time.sleep(0.1)
