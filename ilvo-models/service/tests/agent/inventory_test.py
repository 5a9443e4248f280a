#!/usr/bin/env python3
"""localModels.list and decisionModels.list against the built program."""
import json
import os
import sqlite3

import agent_case
from agent_case import AgentCase

CATALOGS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "brask", "catalogs")


def catalog(name):
    with open(os.path.join(CATALOGS, name)) as f:
        return json.load(f)["models"]


LOCAL = catalog("local-models.json")
DECISION = catalog("decision-models.json")


def touch(path, data=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class Inventories(AgentCase):
    def remember(self, model_id, folder):
        # The agent creates the database on first use; a listing opens it.
        self.agent.result("localModels.list")
        with sqlite3.connect(self.agent.database) as db:
            db.execute("INSERT INTO model_locations VALUES (?, ?)", (model_id, folder))

    def test_fresh_folder_lists_every_model_not_installed_in_catalog_order(self):
        for method, rows in (("localModels.list", LOCAL), ("decisionModels.list", DECISION)):
            with self.subTest(method=method):
                models = self.agent.result(method)["models"]
                self.assertEqual([m["id"] for m in models], [r["id"] for r in rows])
                first = models[0]
                self.assertEqual(list(first), ["id", "name", "size", "installed", "path", "directory"])
                self.assertEqual(first["name"], rows[0]["name"])
                self.assertEqual(first["size"], rows[0]["size"])
                for m in models:
                    self.assertEqual((m["installed"], m["path"], m["directory"]), (False, None, self.models))

    def test_presence_decides_installed(self):
        local = LOCAL[1]
        touch(os.path.join(self.models, local["file"]))  # empty file of the same name still counts
        os.makedirs(os.path.join(self.models, LOCAL[2]["file"]))  # a folder does not
        tovik = next(r for r in DECISION if r["id"] == "tovik-4b")
        for f in tovik["files"][:-1]:  # all files but one
            touch(os.path.join(self.models, f["file"]))
        melvar = next(r for r in DECISION if r["id"] == "melvar-en")
        for f in melvar["files"]:
            touch(os.path.join(self.models, f["file"]))
        skerrow = next(r for r in DECISION if r.get("entry_file"))
        for f in skerrow["files"]:
            touch(os.path.join(self.models, f["file"]))
        touch(os.path.join(self.models, skerrow["files"][0]["file"] + ".partial"))

        by_id = {m["id"]: m for m in self.agent.result("localModels.list")["models"]}
        self.assertEqual(by_id[local["id"]]["path"], os.path.join(self.models, local["file"]))
        self.assertTrue(by_id[local["id"]]["installed"])
        self.assertFalse(by_id[LOCAL[2]["id"]]["installed"])
        by_id = {m["id"]: m for m in self.agent.result("decisionModels.list")["models"]}
        self.assertEqual((by_id["tovik-4b"]["installed"], by_id["tovik-4b"]["path"]), (False, None))
        self.assertEqual(by_id["melvar-en"]["path"], os.path.join(self.models, "melvar-en.onnx"))
        self.assertEqual(by_id[skerrow["id"]]["path"], os.path.join(self.models, skerrow["entry_file"]))

    def test_remembered_and_given_folders(self):
        elsewhere = os.path.join(self.root, "elsewhere")
        given = os.path.join(self.root, "given") + "/"
        os.makedirs(elsewhere)
        model = LOCAL[3]
        self.remember(model["id"], elsewhere)
        touch(os.path.join(elsewhere, model["file"]))
        touch(os.path.join(given, model["file"]))
        models = self.agent.result("localModels.list")["models"]
        for m in models:
            expected = elsewhere if m["id"] == model["id"] else self.models
            self.assertEqual(m["directory"], expected, m["id"])
        self.assertTrue(next(m for m in models if m["id"] == model["id"])["installed"])

        # A given folder wins over the remembered one; its trailing "/" is kept.
        only = self.agent.result("localModels.list", {"directory": given, "modelId": model["id"]})["models"]
        self.assertEqual(len(only), 1)
        self.assertEqual(only[0]["directory"], given)
        self.assertEqual(only[0]["path"], given + model["file"])

        # A modelId alone (a string) narrows the list; a number is ignored.
        self.assertEqual(len(self.agent.result("localModels.list", {"modelId": model["id"]})["models"]), 1)
        self.assertEqual(len(self.agent.result("localModels.list", {"modelId": 7})["models"]), len(LOCAL))

    def test_errors(self):
        a_file = os.path.join(self.root, "file")
        touch(a_file)
        cases = [
            ("localModels.list", {"directory": None, "modelId": "x"}, "Choose a model download folder."),
            ("localModels.list", {"directory": "models", "modelId": "x"},
             "Choose an absolute folder path for the model download."),
            ("decisionModels.list", {"directory": a_file, "modelId": "melvar-en"},
             "Choose an absolute folder path for the model download."),
            ("localModels.list", {"directory": self.models}, "Choose a model for the download folder."),
            ("decisionModels.list", {"directory": self.models, "modelId": 3}, "Choose a model for the download folder."),
            ("localModels.list", {"modelId": "melvar-en"}, "Unknown Brask local model: melvar-en"),
            ("decisionModels.list", {"modelId": LOCAL[0]["id"]}, "Unknown local decision model: " + LOCAL[0]["id"]),
            ("decisionModels.list", {"directory": os.path.join(self.root, "new"), "modelId": "nope"},
             "Unknown local decision model: nope"),
        ]
        for method, params, message in cases:
            with self.subTest(params=params):
                self.assertEqual(self.agent.error(method, params), message)
        self.assertFalse(os.path.exists(os.path.join(self.root, "new")))  # listing creates nothing

    def test_unusable_remembered_folder_fails_the_listing(self):
        self.remember("qwen3-0.6b-q4_k_m", "relative/folder")
        message = "The saved model location is invalid. Choose a download folder again."
        self.assertEqual(self.agent.error("localModels.list"), message)
        self.assertEqual(self.agent.error("decisionModels.list"), message)
        # A given folder does not read the remembered ones.
        self.agent.result("localModels.list", {"directory": self.models, "modelId": "qwen3-0.6b-q4_k_m"})

    def test_method_names_are_exact(self):
        for method in ("localmodels.list", "localModels.list ", "localModels", "LocalModels.list"):
            with self.subTest(method=method):
                self.assertEqual(self.agent.error(method), "Unknown Models method")


if __name__ == "__main__":
    agent_case.main()
