#!/usr/bin/env python3
"""localModels.install and decisionModels.install through the agent's line
protocol, against the loopback HTTPS hub.

    agent_install_test.py PROGRAM CATALOG_DIR

PROGRAM is the agent built with the test catalogs of CATALOG_DIR (a tiny
GGUF model, a three-file decision model and one without files); the hub
serves CATALOG_DIR/files at the catalogs' URLs.
"""
import hashlib
import json
import os
import resource
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

PEERS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tests", "peers")
sys.path.insert(0, PEERS)

from models_agent import ModelsAgent  # noqa: E402

PROGRAM = CATALOGS = ""
HOSTS = ["hub.models.example", "downloads.decisions.example"]
BUSY = "This model is being installed in another window. Retry when that download finishes."


def load(name):
    with open(os.path.join(CATALOGS, name)) as f:
        return json.load(f)["models"]


def sha256sum(path):
    return subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True).stdout[:64]


class Hub:
    """tests/peers/model_hub.py in a process of its own."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="model-hub-")
        self.process = subprocess.Popen([sys.executable, os.path.join(PEERS, "model_hub.py"), "--dir", self.dir,
                                         "--hosts", ",".join(HOSTS)], stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        shutil.rmtree(self.dir, True)

    def serve(self, **overrides):
        """Every catalog file at its URL's path; `overrides` maps a file name
        to extra route keys (pacing, status)."""
        routes = {}
        files = os.path.join(CATALOGS, "files")
        for m in load("local-models.json"):
            routes["/%s/resolve/%s/%s" % (m["repository"], m["revision"], m["file"])] = (m["file"], {})
        for m in load("decision-models.json"):
            for f in m["files"]:
                routes["/blobs/" + f["file"]] = (f["file"], {})
        out = {}
        for path, (name, extra) in routes.items():
            out[path] = dict({"file": os.path.join(files, name)}, **overrides.get(name, {}))
        with open(os.path.join(self.dir, "routes.json"), "w") as f:
            json.dump(out, f)
        try:
            os.remove(os.path.join(self.dir, "record.jsonl"))
        except FileNotFoundError:
            pass

    def requests(self):
        try:
            with open(os.path.join(self.dir, "record.jsonl")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def env(self, **more):
        env = {"ILVO_MODELS_DOWNLOAD_CA_FILE": os.path.join(self.dir, "ca.pem"),
               "ILVO_MODELS_DOWNLOAD_CONNECT_TO": ",".join("%s:443:127.0.0.1:%d" % (h, self.port) for h in HOSTS),
               "ILVO_MODELS_DOWNLOAD_IDLE_TIMEOUT_MS": "60000",  # no route here stalls
               # No throttled reports unless a test asks: exact sequences.
               "ILVO_MODELS_DOWNLOAD_PROGRESS_MS": "3600000"}
        env.update(more)
        return env


def local_event(rid, downloaded, total, status):
    return {"type": "progress", "downloaded": downloaded, "total": total, "status": status, "id": rid}


def decision_event(rid, status, downloaded, total):
    return {"type": "progress", "status": status, "downloaded": downloaded, "total": total, "id": rid}


class AgentInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hub = Hub()
        cls.local = load("local-models.json")[0]
        cls.trio = next(m for m in load("decision-models.json") if m["id"] == "trio-test")

    @classmethod
    def tearDownClass(cls):
        cls.hub.close()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ilvo-install-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.models = os.path.join(self.root, "models")
        self.hub.serve()
        self.agent = self.start()

    def start(self, **env):
        agent = ModelsAgent(PROGRAM, self.root, models_directory=self.models, env=self.hub.env(**env))
        self.addCleanup(agent.__exit__)
        return agent

    def assertLines(self, lines, expected):
        """Values and key order of every line."""
        self.assertEqual([list(line.items()) for line in lines], [list(e.items()) for e in expected])

    def remembered(self, agent):
        if not os.path.exists(agent.database):  # made on first use of the locations
            return []
        with sqlite3.connect(agent.database) as db:
            return db.execute("SELECT model_id, directory FROM model_locations").fetchall()

    def wait_until(self, predicate, timeout=60):
        """Polls what the agent or the hub brings about; the limit only ends a hang."""
        deadline = time.monotonic() + timeout
        while not predicate():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)

    def wait_line(self, agent, rid, predicate):
        return agent.wait_for(lambda line: line.get("id") == rid and predicate(line))

    def test_local_install_downloads_then_finds_it_present_and_lists_it(self):
        m, rid = self.local, "install-1"
        final, progress = self.agent.wait(self.agent.send("localModels.install", {"modelId": m["id"]}, id=rid))
        s = m["size"]
        self.assertLines(progress, [local_event(rid, 0, s, "checking"), local_event(rid, 0, s, "downloading"),
                                    local_event(rid, s, s, "checking"), local_event(rid, s, s, "ready")])
        self.assertLines([final], [{"id": rid, "type": "result", "result": {"modelId": m["id"], "installed": True}}])
        target = os.path.join(self.models, m["file"])
        self.assertEqual(sha256sum(target), m["sha256"])
        self.assertEqual([r["user_agent"] for r in self.hub.requests()], ["Brask/0.1.1"])

        final, progress = self.agent.wait(self.agent.send("localModels.install", {"modelId": m["id"]}, id="again"))
        self.assertLines(progress, [local_event("again", 0, s, "checking"), local_event("again", s, s, "ready")])
        self.assertEqual(final["type"], "result")
        self.assertEqual(len(self.hub.requests()), 1)

        listed = self.agent.result("localModels.list")["models"]
        self.assertEqual(listed[0]["installed"], True)
        self.assertEqual(listed[0]["path"], target)
        self.assertEqual(self.remembered(self.agent), [])  # no folder was chosen

    def test_chosen_folder_is_remembered_and_listed(self):
        m = self.local
        chosen = os.path.join(self.root, "chosen", "models")
        result = self.agent.result("localModels.install", {"modelId": m["id"], "directory": chosen})
        self.assertEqual(result, {"modelId": m["id"], "installed": True})
        self.assertEqual(self.remembered(self.agent), [(m["id"], chosen)])
        listed = self.agent.result("localModels.list")["models"][0]
        self.assertEqual((listed["installed"], listed["path"], listed["directory"]),
                         (True, os.path.join(chosen, m["file"]), chosen))

    def test_parameter_errors(self):
        cases = [
            ("localModels.install", {}, "Choose a local model."),
            ("localModels.install", {"modelId": 7}, "Choose a local model."),
            ("decisionModels.install", None, "Choose a local decision model."),
            ("decisionModels.install", {"directory": self.root}, "Choose a model for the download folder."),
            ("localModels.install", {"modelId": "x", "directory": "rel"},
             "Choose an absolute folder path for the model download."),
            ("localModels.install", {"modelId": "nope"}, "Unknown Brask local model: nope"),
            ("decisionModels.install", {"modelId": "nope"}, "Unknown local decision model: nope"),
            # The system would read the folder as cut at the NUL ("<root>/real").
            ("localModels.install", {"modelId": self.local["id"], "directory": self.root + "/real\0/../../evil"},
             "Choose an absolute folder path for the model download."),
            ("decisionModels.install", {"modelId": "trio-test", "directory": self.root + "/real\0"},
             "Choose an absolute folder path for the model download."),
            ("localModels.list", {"modelId": self.local["id"], "directory": self.root + "/real\0/x"},
             "Choose an absolute folder path for the model download."),
        ]
        for method, params, message in cases:
            with self.subTest(method=method, params=params):
                self.assertEqual(self.agent.error(method, params), message)
        self.assertEqual(self.hub.requests(), [])
        self.assertFalse(os.path.exists(os.path.join(self.root, "real")))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.root), "evil")))

    def test_decision_installs(self):
        files, S = self.trio["files"], self.trio["size"]
        a, b = files[0]["size"], files[1]["size"]
        os.makedirs(self.models)
        shutil.copy(os.path.join(CATALOGS, "files", files[0]["file"]), self.models)
        rid = "d1"
        final, progress = self.agent.wait(self.agent.send("decisionModels.install", {"modelId": "trio-test"}, id=rid))
        e = lambda status, d: decision_event(rid, status, d, S)
        self.assertLines(progress, [e("checking", 0), e("checking", a),
                                    e("checking", a), e("downloading", a), e("checking", a + b), e("checking", a + b),
                                    e("checking", a + b), e("downloading", a + b), e("checking", S), e("checking", S),
                                    e("ready", S)])
        self.assertLines([final], [{"id": rid, "type": "result",
                                    "result": {"modelId": "trio-test", "installed": True}}])
        for f in files:
            self.assertEqual(sha256sum(os.path.join(self.models, f["file"])), f["sha256"])

        final, progress = self.agent.wait(self.agent.send("decisionModels.install", {"modelId": "empty-test"}, id="e"))
        self.assertLines(progress, [decision_event("e", "ready", 0, 0)])
        self.assertEqual(final["result"], {"modelId": "empty-test", "installed": True})

    def test_cancel_mid_download(self):
        files, S = self.trio["files"], self.trio["size"]
        done = files[0]["size"] + files[1]["size"]
        self.hub.serve(**{files[2]["file"]: {"chunk": 4000, "delay": 0.1}})
        chosen = os.path.join(self.root, "chosen")
        rid = self.agent.send("decisionModels.install", {"modelId": "trio-test", "directory": chosen})
        self.wait_line(self.agent, rid, lambda l: l.get("status") == "downloading" and l["downloaded"] == done)
        # Cancelled once part of the third file's body has landed.
        partial = os.path.join(chosen, "." + files[2]["file"] + ".partial")
        self.wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) > 0)
        cancel_id = self.agent.cancel(rid)
        self.agent.wait(cancel_id)
        self.assertEqual(sorted(os.listdir(chosen)),
                         sorted([files[0]["file"], files[1]["file"]] +
                                ["." + f["file"] + ".download.lock" for f in files]))
        self.assertEqual(self.remembered(self.agent), [])
        listed = self.agent.result("decisionModels.list", {})["models"]
        self.assertEqual(next(m for m in listed if m["id"] == "trio-test")["directory"], self.models)
        # Once the agent has ended, every line the task could still send is in.
        status, stderr = self.agent.close()
        self.assertEqual(status, 0, stderr)
        mine = [(i, l) for i, l in enumerate(self.agent.lines) if l.get("id") in (rid, cancel_id)]
        finals = [(i, l) for i, l in mine if l.get("type") != "progress"]
        self.assertEqual([l for _, l in finals], [{"id": rid, "type": "cancelled"},
                                                  {"id": cancel_id, "type": "result", "result": {}}])
        self.assertEqual(max(i for i, l in mine if l.get("id") == rid), finals[0][0])  # nothing after it
        self.assertTrue(all(l["downloaded"] <= S for _, l in mine if l.get("type") == "progress"))

    def test_same_file_twice_in_one_agent(self):
        m = self.local
        self.hub.serve(**{m["file"]: {"chunk": 1 << 20, "delay": 0.05}})
        first = self.agent.send("localModels.install", {"modelId": m["id"]})
        self.wait_line(self.agent, first, lambda l: l.get("status") == "downloading")
        self.assertEqual(self.agent.error("localModels.install", {"modelId": m["id"]}), BUSY)
        final, _ = self.agent.wait(first)
        self.assertEqual(final["type"], "result")
        self.assertEqual(len(self.hub.requests()), 1)

    def test_file_size_limit_fails_the_install_and_the_agent_goes_on(self):
        m, rid = self.local, "limited"
        s = m["size"]
        pid = self.agent.process.pid
        # Room for half the model file: the write past it fails.
        resource.prlimit(pid, resource.RLIMIT_FSIZE, (s // 2, resource.RLIM_INFINITY))
        final, progress = self.agent.wait(self.agent.send("localModels.install", {"modelId": m["id"]}, id=rid))
        self.assertLines([final], [{"id": rid, "type": "error", "message": "File too large"}])
        self.assertEqual(progress[:2], [local_event(rid, 0, s, "checking"), local_event(rid, 0, s, "downloading")])
        self.assertEqual(os.listdir(self.models), ["." + m["file"] + ".download.lock"])
        self.assertEqual(self.agent.result("localModels.list")["models"][0]["installed"], False)

        # Within the limit again, the same agent installs the model.
        resource.prlimit(pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        self.assertEqual(self.agent.result("localModels.install", {"modelId": m["id"]})["installed"], True)
        self.assertEqual(sha256sum(os.path.join(self.models, m["file"])), m["sha256"])
        status, stderr = self.agent.close()
        self.assertEqual(status, 0)
        self.assertNotIn("Ilvo Models:", stderr)

    def test_descriptor_limit_at_each_stage_fails_the_install_and_the_agent_goes_on(self):
        m = self.local
        pid = self.agent.process.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        partial = os.path.join(self.models, "." + m["file"] + ".partial")
        # Counted once the agent answers (a refusal that opens nothing): before
        # that, the loader may still be opening the agent's libraries, and a
        # limit of what it holds then stops the agent before its first line.
        self.assertEqual(self.agent.error("localModels.install", {}), "Choose a local model.")
        # Room for the descriptors already open and a few more, one more each
        # time: the install fails at each stage that opens one (the database,
        # the lock file, the connection, the partial file) until it has room.
        held = len(os.listdir("/proc/%d/fd" % pid))
        failures = []
        for room in range(0, 16):
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (held + room, hard))
            rid = "room-%d" % room
            final, _ = self.agent.wait(self.agent.send("localModels.install", {"modelId": m["id"]}, id=rid))
            self.assertEqual(final["id"], rid, final)
            if final["type"] == "result":
                break
            self.assertEqual(final["type"], "error", final)
            self.assertTrue(final["message"], final)
            self.assertFalse(os.path.exists(partial), final)
            failures.append(final["message"])
        self.assertGreater(len(failures), 1)

        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(self.agent.result("localModels.install", {"modelId": m["id"]})["installed"], True)
        self.assertEqual(sha256sum(os.path.join(self.models, m["file"])), m["sha256"])
        status, stderr = self.agent.close()
        self.assertEqual(status, 0)
        self.assertNotIn("Ilvo Models:", stderr)

    def test_kill_9_mid_download_then_a_new_agent_installs(self):
        m = self.local
        self.hub.serve(**{m["file"]: {"chunk": 1 << 20, "delay": 0.05}})
        rid = self.agent.send("localModels.install", {"modelId": m["id"]})
        self.wait_line(self.agent, rid, lambda l: l.get("status") == "downloading")
        # Killed once part of the body has landed, however long that takes.
        partial = os.path.join(self.models, "." + m["file"] + ".partial")
        self.wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) > 0)
        self.agent.process.kill()
        self.agent.process.wait()
        target = os.path.join(self.models, m["file"])
        self.assertFalse(os.path.exists(target))
        self.assertTrue(os.path.exists(partial))

        self.hub.serve()
        agent = self.start()
        self.assertEqual(agent.result("localModels.list")["models"][0]["installed"], False)
        self.assertEqual(agent.result("localModels.install", {"modelId": m["id"]})["installed"], True)
        self.assertEqual(sha256sum(target), m["sha256"])
        self.assertFalse(os.path.exists(os.path.join(self.models, "." + m["file"] + ".partial")))
        self.assertEqual([r["range"] for r in self.hub.requests()], [None])


if __name__ == "__main__":
    PROGRAM, CATALOGS = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)
