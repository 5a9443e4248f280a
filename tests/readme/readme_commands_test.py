#!/usr/bin/env python3
"""The README's commands as a newcomer meets them: run from a fresh clone of
HEAD, in a temporary folder of their own.

Every indented block of the README is listed in BLOCKS below with the test
that runs it, or with where it runs instead, so a command added to or changed
in the README without a check here fails `test_every_block_is_checked`.

    readme_commands_test.py SOURCE_DIR ILVO_MCP ILVO_AI_HOST [unittest args...]

ILVO_MCP and ILVO_AI_HOST are the built programs, for the demos' paths that
need no build.
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from unittest_main import main  # noqa: E402

SOURCE = ""
ILVO_MCP = ""
ILVO_AI_HOST = ""

RUNTIME_BUILD = "cmake --preset dev && cmake --build --preset dev --target ilvo-models"
RUNTIME_APP = ("(data=$(mktemp -d); trap 'rm -rf \"$data\"' EXIT; XDG_DATA_HOME=$data tests/peers/runtime_app.py -- "
               "build/dev/ilvo-models/main/ilvo-models --models-runtime --models-directory \"$PWD/models\")")
AGENT_SYNOPSIS = "ilvo-models --models-agent --keychain-service NAME --models-directory DIR"
RUNTIME_SYNOPSIS = "ilvo-models --models-runtime --models-directory DIR"
MCP_CONFIG = ('{"mcpServers": {"ilvo": {"command": "/path/to/build/release/ilvo-tools/cli/ilvo-mcp", '
              '"env": {"ILVO_AGENT_PORT": "17319"}}}}')

# Each block in README order: its commands, and the test that runs them or
# where they run instead.
BLOCKS = [
    (["scripts/test"], "CiRunsTheRest.test_ci_runs_the_test_and_every_fuzz_target"),
    (["scripts/fuzz json_records 600"], "CiRunsTheRest.test_ci_runs_the_test_and_every_fuzz_target"),
    (["scripts/run"], "ScriptsRun.test_the_whole_demo (and ScriptsRunFailures)"),
    (["bench/run"], "not run here: every benchmark against its peer takes many minutes"),
    ([MCP_CONFIG], "ScriptsRun.test_the_whole_demo builds the program it names"),
    ([AGENT_SYNOPSIS, RUNTIME_SYNOPSIS], "RuntimeByHand.test_build_then_serve"),
    ([RUNTIME_BUILD, RUNTIME_APP], "RuntimeByHand.test_build_then_serve"),
]


def readme_blocks(text):
    """The README's indented blocks, each a list of lines, a line continued
    with a backslash joined to the next and white space folded."""
    blocks, block, after_blank = [], [], True
    for line in text.splitlines():
        if line.startswith("    ") and (block or after_blank):
            block.append(line.strip())
        elif block:
            blocks.append(block)
            block = []
        after_blank = not line.strip()
    if block:
        blocks.append(block)
    joined = []
    for b in blocks:
        lines = re.sub(r"\\\n", " ", "\n".join(b)).split("\n")
        joined.append([" ".join(line.split()) for line in lines])
    # A block that is one JSON text over several lines is one entry.
    return [[" ".join(b)] if b[0].startswith("{") else b for b in joined]


class Clone(unittest.TestCase):
    """A fresh clone of HEAD and a temporary directory of its own, which the
    commands must leave as they found it."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="readme-test-")
        self.addCleanup(self.scratch.cleanup)
        self.clone = os.path.join(self.scratch.name, "clone")
        self.tmp = os.path.join(self.scratch.name, "tmp")
        os.mkdir(self.tmp)
        head = subprocess.run(["git", "-C", SOURCE, "rev-parse", "HEAD"], check=True, capture_output=True,
                              text=True).stdout.strip()
        subprocess.run(["git", "clone", "--quiet", SOURCE, self.clone], check=True)
        subprocess.run(["git", "-C", self.clone, "checkout", "--quiet", "--detach", head], check=True)
        self.env = dict(os.environ, TMPDIR=self.tmp)
        self.env.pop("ILVO_APP_PATH", None)

    def shell(self, command, **kwargs):
        return subprocess.run(["bash", "-c", command], cwd=self.clone, env=kwargs.pop("env", self.env),
                              capture_output=True, text=True, **kwargs)

    def assertNothingLeft(self, what):
        self.assertEqual(sorted(os.listdir(self.tmp)), [], f"{what} left these in the temporary directory")

    def stalling_program(self):
        """A program that writes its pid to a FIFO once it has started, then
        never answers and never ends its output (which would end a demo
        before a signal could). Gives the program and the FIFO's path; the
        FIFO is made afresh for each run."""
        fifo = os.path.join(self.scratch.name, "started")
        stall = os.path.join(self.scratch.name, "stall")
        with open(stall, "w") as f:
            f.write(f"#!/bin/sh\necho $$ > {fifo}\nexec sleep 3600\n")
        os.chmod(stall, 0o755)
        return stall, fifo


class ReadmeBlocks(unittest.TestCase):
    def test_every_block_is_checked(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            found = readme_blocks(f.read())
        self.assertEqual(found, [commands for commands, _ in BLOCKS],
                         "a README command has changed: check it here as a newcomer would run it")


class CiRunsTheRest(Clone):
    def test_ci_runs_the_test_and_every_fuzz_target(self):
        with open(os.path.join(self.clone, ".ci", "run"), encoding="utf-8") as f:
            ci = f.read()
        self.assertIn("step test scripts/test\n", ci)
        self.assertIn("scripts/fuzz all 30\n", ci)
        listed = self.shell("scripts/fuzz list")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("json_records", listed.stdout.split())


class ScriptsRunFailures(Clone):
    """A failed step says which command failed, then its output, and stops;
    the run's log goes with it."""

    def test_a_failed_step_is_named_and_nothing_is_left(self):
        blocker = os.path.join(self.scratch.name, "a-file")
        open(blocker, "w").close()
        setting_up = "=== run: setting up"
        configuring = "=== run: configuring the release preset"
        cases = [
            # The cache folder cannot be made: a file stands in its path.
            ("set-up", dict(ILVO_CACHE_DIR=os.path.join(blocker, "cache")), None,
             "run: failed: scripts/setup\n", "mkdir", [setting_up]),
            # The build folder cannot be made, for the same reason.
            ("configure", {}, "build/release", "run: failed: cmake --preset release\n", "build/release",
             [setting_up, configuring]),
        ]
        for name, env, file_in_the_way, first_line, cause, stages in cases:
            with self.subTest(name):
                if file_in_the_way:
                    os.makedirs(os.path.dirname(os.path.join(self.clone, file_in_the_way)), exist_ok=True)
                    open(os.path.join(self.clone, file_in_the_way), "w").close()
                done = self.shell("scripts/run", env=dict(self.env, **env))
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertTrue(done.stderr.startswith(first_line), done.stderr)
                self.assertIn(cause, done.stderr)
                self.assertEqual([line.split(" (")[0] for line in done.stdout.splitlines()], stages)
                self.assertNothingLeft(f"scripts/run failing at {name}")


class DemoLeavesNothing(Clone):
    """The MCP demo's folder goes on every path: a whole session, a program
    that ends at once or is missing, and a stop by signal mid-session."""

    def demo(self, program, **kwargs):
        return subprocess.Popen([sys.executable, "scripts/demo.py", program], cwd=self.clone, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)

    def test_every_end_removes_the_folder(self):
        cases = [
            ("a whole session", ILVO_MCP, True, "Clearing up, -6 °C at night"),
            ("a program that ends at once", "/bin/true", False, "ilvo-mcp ended without answering initialize"),
            ("a missing program", os.path.join(self.scratch.name, "no-such-program"), False, "cannot run"),
        ]
        for name, program, succeeds, says in cases:
            with self.subTest(name):
                demo = self.demo(program)
                out, err = demo.communicate(timeout=120)
                self.assertEqual(demo.returncode == 0, succeeds, out + err)
                self.assertIn(says, out + err)
                self.assertNotIn("Traceback", err)
                self.assertNothingLeft(f"the demo with {name}")

    def test_a_stop_by_signal_removes_the_folder_and_the_program(self):
        stall, fifo = self.stalling_program()
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                os.mkfifo(fifo)
                demo = self.demo(stall)
                with open(fifo) as f:  # opens once the program has started
                    pid = int(f.read())
                os.unlink(fifo)
                demo.send_signal(sig)
                demo.communicate(timeout=60)
                self.assertNotEqual(demo.returncode, 0)
                with self.assertRaises(ProcessLookupError, msg="the stalled program outlived the demo"):
                    os.kill(pid, 0)
                self.assertNothingLeft(f"the demo stopped by {signal.Signals(sig).name}")


# A model server that never answers a chat request and, once asked, ignores
# the signals that would end it, as llama-server can once the terminal's
# Ctrl-C has reached it: only SIGKILL ends it. It tells the socket at
# STUCK_SERVER_SOCKET its pid when the request comes.
STUCK_SERVER = """\
import http.server, json, os, signal, socket, sys, threading
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
port = int(sys.argv[sys.argv.index("--port") + 1])
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        body = json.dumps({"status": "ok"} if self.path == "/health" else
                          {"object": "list", "data": [{"id": "tiny-model", "object": "model"}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(os.environ["STUCK_SERVER_SOCKET"])
            s.sendall(str(os.getpid()).encode())
        threading.Event().wait()
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
"""


def kill_group(pgid):
    """Whatever is left of a process group."""
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class HostDemoStops(Clone):
    """A Ctrl-C while the model server answers `probe-model` ends the host
    demo with every child it started, and its folder goes."""

    def test_a_ctrl_c_while_the_model_answers(self):
        llama = os.path.join(self.scratch.name, "llama")
        server = os.path.join(llama, "build", "bin", "llama-server")
        os.makedirs(os.path.dirname(server))
        with open(server, "w") as f:
            f.write("#!%s\n%s" % (sys.executable, STUCK_SERVER))
        os.chmod(server, 0o755)
        gguf = os.path.join(self.scratch.name, "model.gguf")
        open(gguf, "w").close()
        address = os.path.join(self.scratch.name, "asked")
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(address)
        listener.listen(1)
        env = dict(self.env, ILVO_LLAMA_DIR=llama, STUCK_SERVER_SOCKET=address, ILVO_DEMO_END_WAIT_MS="200")
        # Its own process group, which the Ctrl-C reaches as a terminal's does.
        demo = subprocess.Popen([sys.executable, "scripts/demo_host.py", ILVO_AI_HOST, "--gguf", gguf],
                                cwd=self.clone, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        self.addCleanup(kill_group, demo.pid)
        listener.settimeout(300)  # only a demo that never gets there waits this long
        connection, _ = listener.accept()
        with connection:
            pid = int(connection.recv(64))
        os.killpg(demo.pid, signal.SIGINT)
        try:
            out, _ = demo.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            kill_group(demo.pid)
            out, _ = demo.communicate()
            self.fail("the demo hung after Ctrl-C:\n" + out.decode(errors="replace")[-2000:])
        self.assertNotEqual(demo.returncode, 0)
        self.assertIn(b"$ ilvo-ai-host probe-model", out)
        with self.assertRaises(ProcessLookupError, msg="the model server outlived the demo"):
            os.kill(pid, 0)
        self.assertNothingLeft("the host demo stopped by Ctrl-C")


def session_processes(sid):
    """The pids of the processes still in session `sid`."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The fields after the command's name, which is in parentheses.
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z" and int(fields[3]) == sid:
            pids.append(int(name))
    return pids


class ChatDemoStops(Clone):
    """A stop of the chat demo by signal, with its peers up and the chat
    started, ends every process it started and leaves its folder empty."""

    def test_a_stop_by_signal_ends_the_peers_and_the_chat(self):
        stall, fifo = self.stalling_program()  # as the chat program
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                os.mkfifo(fifo)
                # Its own session, so whatever it started can be found after it.
                demo = subprocess.Popen([sys.executable, "scripts/demo_chat.py", stall], cwd=self.clone, env=self.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
                self.addCleanup(kill_group, demo.pid)
                with open(fifo) as f:  # opens once the chat has started
                    int(f.read())
                os.unlink(fifo)
                demo.send_signal(sig)
                demo.communicate(timeout=60)
                self.assertNotEqual(demo.returncode, 0)
                self.assertEqual(session_processes(demo.pid), [], "processes outlived the chat demo")
                self.assertNothingLeft(f"the chat demo stopped by {signal.Signals(sig).name}")


class RuntimeByHand(Clone):
    """The README's by-hand runtime: before the build the helper names the
    missing program; the README's build makes it; the runtime then serves;
    its throwaway data folder goes however the command ends."""

    def test_build_then_serve(self):
        missing = self.shell(RUNTIME_APP, stdin=subprocess.DEVNULL)
        self.assertEqual(missing.returncode, 127, missing.stderr)
        self.assertTrue(missing.stderr.startswith(
            "runtime_app.py: cannot run build/dev/ilvo-models/main/ilvo-models: No such file or directory"),
            missing.stderr)
        self.assertNotIn("Traceback", missing.stderr)
        self.assertNothingLeft("the by-hand runtime without its program")

        built = self.shell(RUNTIME_BUILD)
        self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr[-4000:])

        # Ended as the README says, by the end of its input (Ctrl-D) or by a
        # Ctrl-C, which reaches the whole process group: the data folder goes.
        for ending in ("Ctrl-D", "Ctrl-C"):
            with self.subTest(ending):
                runtime = subprocess.Popen(["bash", "-c", RUNTIME_APP], cwd=self.clone, env=self.env,
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           start_new_session=True)
                self.addCleanup(kill_group, runtime.pid)
                try:
                    announced = json.loads(runtime.stdout.readline())
                    self.assertEqual(announced["type"], "service", announced)
                    address = announced["address"]
                    self.assertTrue(address.startswith("http://127.0.0.1:"), address)
                    request = urllib.request.Request(address + "/api/tags",
                                                     headers={"Host": address.removeprefix("http://")})
                    with urllib.request.urlopen(request, timeout=60) as reply:
                        self.assertEqual(json.load(reply), {"models": []})
                finally:
                    if ending == "Ctrl-C":
                        os.killpg(runtime.pid, signal.SIGINT)
                    _, err = runtime.communicate(timeout=60)  # closes its input
                if ending == "Ctrl-D":
                    self.assertEqual(runtime.returncode, 0, err)
                self.assertNothingLeft("the by-hand runtime ended by " + ending)

        # The synopsis lines, with a name and a folder in place of theirs:
        # both modes start and end with their input.
        program = os.path.join(self.clone, "build/dev/ilvo-models/main/ilvo-models")
        models = os.path.join(self.scratch.name, "models")
        for synopsis in (AGENT_SYNOPSIS, RUNTIME_SYNOPSIS):
            with self.subTest(synopsis):
                args = synopsis.replace("NAME", "readme-test").replace("DIR", models).split()[1:]
                done = subprocess.run([program] + args, env=dict(self.env, XDG_DATA_HOME=self.tmp),
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)


class ScriptsRun(Clone):
    def test_the_whole_demo(self):
        done = self.shell("scripts/run", timeout=3600)
        self.assertEqual(done.returncode, 0, done.stdout[-4000:] + done.stderr[-4000:])
        for says in ("=== run: setting up", "Clearing up, -6 °C at night", "(exit status 0)",
                     "Oslo has light snow today"):
            self.assertIn(says, done.stdout)
        # The program the client configuration names.
        program = json.loads(MCP_CONFIG)["mcpServers"]["ilvo"]["command"].replace("/path/to/", "")
        self.assertTrue(os.access(os.path.join(self.clone, program), os.X_OK), program)
        self.assertNothingLeft("scripts/run")


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    SOURCE, ILVO_MCP, ILVO_AI_HOST = (os.path.abspath(a) for a in sys.argv[1:4])
    main([sys.argv[0]] + sys.argv[4:])
