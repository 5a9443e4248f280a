#!/usr/bin/env python3
"""Plays the browser application against `ilvo-models --models-agent`.

    from models_agent import ModelsAgent

    with ModelsAgent(program, root) as agent:      # root: a fresh temp folder
        registry = agent.result("providers.list")
        message = agent.error("providers.default", {"id": "nope"})
        rid = agent.send("localModels.install", {"modelId": "m"})
        agent.cancel(rid)
        final, progress = agent.wait(rid)          # progress: the lines before it
        status, stderr = agent.close()             # end of input, then exit

Under `root` the agent gets its own data folder (XDG_DATA_HOME=root/data,
so the agent database is `agent.database`) and models folder (root/models,
or `models_directory=`). Every output line is kept in `agent.lines` in the
order read; `wait` picks the lines of one request id. Lines that are not
JSON are kept as {"raw": text}.

Also runnable by hand: `models_agent.py PROGRAM ROOT` sends each JSON line
of standard input as it is and prints every output line.
"""
import json
import os
import subprocess
import sys
import threading
import time

DEFAULT_SERVICE = "ilvo-test-models"
FINAL_TYPES = ("result", "error", "cancelled")


class AgentError(AssertionError):
    """A request expected to succeed answered with an error line."""


class ModelsAgent:
    def __init__(self, program, root, *, service=DEFAULT_SERVICE, models_directory=None, env=None, args=None):
        self.root = os.fspath(root)
        self.data_home = os.path.join(self.root, "data")
        self.models_directory = os.fspath(models_directory or os.path.join(self.root, "models"))
        self.service = service
        os.makedirs(self.data_home, exist_ok=True)
        environment = dict(os.environ)
        environment["XDG_DATA_HOME"] = self.data_home
        environment.update(env or {})
        self.support_name = environment.get("ILVO_APPLICATION_SUPPORT_DIRECTORY_NAME", "Ilvo")
        command = [os.fspath(program), "--models-agent", "--keychain-service", service, "--models-directory",
                   self.models_directory] if args is None else [os.fspath(program)] + list(args)
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=environment)
        self.lines = []
        self._cond = threading.Condition()
        self._eof = False
        self._next_id = 0
        self._stderr = []
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._reader.start()
        self._err_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._err_reader.start()

    @property
    def database(self):
        return os.path.join(self.data_home, self.support_name, "Data", "ilvo-data.sqlite3")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._reader.join(5)
        self._err_reader.join(5)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass

    def _read_stdout(self):
        for raw in self.process.stdout:
            text = raw.decode("utf-8", "replace").rstrip("\n")
            try:
                line = json.loads(text)
            except ValueError:
                line = {"raw": text}
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _read_stderr(self):
        for raw in self.process.stderr:
            self._stderr.append(raw)

    # -- sending ---------------------------------------------------------

    def send_line(self, text):
        """Writes one line as given (str or bytes); a newline is added."""
        data = text if isinstance(text, bytes) else text.encode("utf-8")
        self.process.stdin.write(data + b"\n")
        self.process.stdin.flush()

    def send(self, method, params=None, id=None):
        """Sends a request and returns its id (fresh "r1", "r2", ... unless given)."""
        if id is None:
            self._next_id += 1
            id = "r%d" % self._next_id
        request = {"id": id, "method": method}
        if params is not None:
            request["params"] = params
        self.send_line(json.dumps(request, separators=(",", ":")))
        return id

    def cancel(self, request_id, id=None):
        return self.send("cancel", {"requestId": request_id}, id)

    # -- reading ---------------------------------------------------------

    def wait(self, id, timeout=60, after=0):
        """The final line of request `id` (result, error or cancelled) read at
        index `after` or later, and the progress lines of that id before it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                progress = []
                for line in self.lines[after:]:
                    if line.get("id") != id:
                        continue
                    if line.get("type") in FINAL_TYPES:
                        return line, progress
                    progress.append(line)
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    raise AssertionError("no final line for %r (eof=%s); lines: %r" % (id, self._eof, self.lines))
                self._cond.wait(left)

    def wait_for(self, predicate, timeout=60):
        """The first line read that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    raise AssertionError("no matching line; lines: %r" % (self.lines,))
                self._cond.wait(left)

    def request(self, method, params=None, id=None, timeout=60):
        """Sends a request and returns its final line."""
        start = len(self.lines)
        return self.wait(self.send(method, params, id), timeout, after=start)[0]

    def result(self, method, params=None, **kw):
        """The `result` of a request that must succeed."""
        line = self.request(method, params, **kw)
        if line.get("type") != "result":
            raise AgentError("%s answered %r" % (method, line))
        return line["result"]

    def error(self, method, params=None, **kw):
        """The `message` of a request that must fail."""
        line = self.request(method, params, **kw)
        if line.get("type") != "error":
            raise AssertionError("%s did not fail: %r" % (method, line))
        return line["message"]

    def close(self, timeout=60):
        """Ends input, waits for the exit; returns (status, stderr text)."""
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        status = self.process.wait(timeout)
        self._reader.join(timeout)
        self._err_reader.join(timeout)
        return status, b"".join(self._stderr).decode("utf-8", "replace")


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: models_agent.py PROGRAM ROOT < requests\n")
        return 2
    with ModelsAgent(argv[1], argv[2]) as agent:
        for line in sys.stdin:
            agent.send_line(line.rstrip("\n"))
        status, stderr = agent.close()
        for line in agent.lines:
            print(json.dumps(line))
        sys.stderr.write(stderr)
        return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
