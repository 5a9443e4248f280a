"""Shared set-up of the agent method tests: the built program, a fresh temp
folder per test and the driver from tests/peers."""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests", "peers"))

from models_agent import ModelsAgent  # noqa: E402
import unittest_main  # noqa: E402

PROGRAM = os.environ.get("ILVO_MODELS_PROGRAM", "")


class AgentCase(unittest.TestCase):
    service = "ilvo-test-models"

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ilvo-models-agent-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.models = os.path.join(self.root, "models")
        os.makedirs(self.models)
        self.agent = self.start()

    def start(self, **kw):
        kw.setdefault("service", self.service)
        kw.setdefault("models_directory", self.models)
        agent = ModelsAgent(PROGRAM, self.root, **kw)
        self.addCleanup(agent.__exit__)
        return agent

    def sql(self, query, *args):
        """Rows of a query on the agent database through the sqlite3 shell's
        own library (Python's sqlite3 module is the same engine, opened apart
        from the program)."""
        with sqlite3.connect(self.agent.database) as db:
            return db.execute(query, args).fetchall()

    def sqlite_shell(self, script):
        out = subprocess.run(["sqlite3", self.agent.database], input=script, capture_output=True, text=True,
                             check=True)
        return out.stdout


def main():
    global PROGRAM
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        PROGRAM = sys.argv.pop(1)
    unittest_main.main()
