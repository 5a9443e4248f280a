#!/usr/bin/env python3
"""providers.list/save/remove/default against the built program, the real
agent database (checked with the sqlite3 shell) and the real secret store
(checked with secret-tool)."""
import json
import os
import subprocess
import threading
import time
import uuid

import agent_case
from agent_case import AgentCase


def new_id():
    return str(uuid.uuid4())


def conn(provider, name, base_url=None, model="", id=None):
    return {"id": id or new_id(), "name": name, "provider": provider, "baseUrl": base_url, "modelId": model}


class Secrets:
    def __init__(self, service):
        self.service = service

    def lookup(self, account, service=None):
        out = subprocess.run(["secret-tool", "lookup", "service", service or self.service, "account", account],
                             capture_output=True)
        return out.stdout.decode() if out.returncode == 0 else None

    def store(self, account, value, service=None):
        subprocess.run(["secret-tool", "store", "--label=test", "service", service or self.service, "account",
                        account], input=value if isinstance(value, bytes) else value.encode(), check=True)

    def clear(self, account, service=None):
        subprocess.run(["secret-tool", "clear", "service", service or self.service, "account", account])


class ProviderCase(AgentCase):
    def setUp(self):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.skipTest("no D-Bus session: run through scripts/test")
        # A service of its own per test: the keyring outlives the test.
        self.service = "ilvo-test-" + uuid.uuid4().hex[:12]
        super().setUp()
        self.secrets = Secrets(self.service)

    def save(self, connection, **params):
        return self.agent.result("providers.save", dict(params, connection=connection))

    def save_error(self, connection, **params):
        return self.agent.error("providers.save", dict(params, connection=connection))


class NewUser(ProviderCase):
    def test_save_list_default_remove_with_the_key_in_the_keyring(self):
        openai = conn("openai", "OpenAI", model="gpt-5")
        registry = self.save(openai, apiKey="  sk-test  ")
        self.assertEqual(registry, {"version": 1, "connections": [openai], "defaultConnectionId": openai["id"],
                                    "modelDirectories": {}})
        self.assertEqual(self.secrets.lookup(openai["id"]), "sk-test")  # trimmed

        local = conn("brask", "On this Mac", model="qwen3-0.6b-q4_k_m")
        self.save(local, makeDefault=True)
        listed = self.agent.result("providers.list")
        self.assertEqual([c["id"] for c in listed["connections"]], [openai["id"], local["id"]])
        self.assertEqual(listed["defaultConnectionId"], local["id"])
        self.assertEqual(self.agent.result("providers.default", {"id": openai["id"]})["defaultConnectionId"],
                         openai["id"])

        rows = self.sqlite_shell("SELECT id, position, payload FROM providers ORDER BY position;"
                                 "SELECT default_connection_id FROM registry;"
                                 "PRAGMA integrity_check; PRAGMA foreign_key_check;")
        self.assertEqual(rows.splitlines(), [
            "%s|0|%s" % (openai["id"], json.dumps(openai, separators=(",", ":"))),
            "%s|1|%s" % (local["id"], json.dumps(local, separators=(",", ":"))),
            openai["id"], "ok"])

        after = self.agent.result("providers.remove", {"id": openai["id"].upper()})  # any UUID form
        self.assertEqual(after["connections"], [local])
        self.assertEqual(after["defaultConnectionId"], local["id"])
        self.assertIsNone(self.secrets.lookup(openai["id"]))
        status, stderr = self.agent.close()
        self.assertEqual(status, 0, stderr)

    def test_list_shows_remembered_model_folders_sorted(self):
        self.agent.result("providers.list")
        self.sqlite_shell("INSERT INTO model_locations VALUES ('zeta', '/z'), ('alpha', '/a');")
        self.assertEqual(json.dumps(self.agent.result("providers.list")["modelDirectories"]),
                         '{"alpha": "/a", "zeta": "/z"}')


class SaveRules(ProviderCase):
    def test_refusals(self):
        first = conn("openai", "Work", model="gpt-5")
        ollama = conn("ollama", "Ollama", "http://127.0.0.1:11434", model="llama")
        local = conn("brask", "Local", model="qwen3-0.6b-q4_k_m")
        self.save(first, apiKey="k1")
        self.save(ollama)
        self.save(local)
        cases = [
            (conn("openai", "work"), {"apiKey": "k"}, "A connection with that name already exists."),
            (conn("openai", "Other", "https://api.openai.com/v1/"), {"apiKey": "k"},
             "This provider and endpoint already exists as Work. Edit that provider instead."),
            (conn("ollama", "Second", "http://127.0.0.1:11434/", model="other"), {},
             "This provider and endpoint already exists as Ollama. Edit that provider instead."),
            (conn("brask", "Again", model="qwen3-0.6b-q4_k_m"), {},
             "This local model already exists as Local. Edit that provider instead."),
            (conn("brask", "Keyed", model="qwen3-1.7b-q4_k_m"), {"apiKey": "k"},
             "Brask local models do not use an API key."),
            (conn("anthropic", "Claude"), {"apiKey": "   "}, "This provider requires an API key."),
            (conn("anthropic", "Claude"), {"apiKey": 42}, "This provider requires an API key."),
            (conn("tarnel", "Decide"), {"makeDefault": True}, "Only an LLM provider can be the default chat provider."),
            (conn("openai", " "), {"apiKey": "k"}, "Enter a provider connection name."),
            (dict(first, baseUrl="http://127.0.0.1:9/v1"), {},
             "Enter a key again when changing the provider or endpoint."),
        ]
        for connection, params, message in cases:
            with self.subTest(message=message, name=connection["name"]):
                self.assertEqual(self.save_error(connection, **params), message)
        self.assertEqual(len(self.agent.result("providers.list")["connections"]), 3)  # nothing saved

    def test_reader_errors_reach_the_client(self):
        cases = [
            ({}, "missing field `connection`"),
            ({"connection": {"name": "x", "provider": "openai"}}, "missing field `id`"),
            ({"connection": {"id": new_id(), "name": "x", "provider": "OpenAI"}},
             "unknown variant `OpenAI`, expected one of `openai`, `openai-decisions`, `openai-compatible`, "
             "`openrouter`, `anthropic`, `gemini`, `ollama`, `brask`, `qeth`, `tarnel`"),
            ({"connection": [new_id(), "x"]}, "invalid length 2, expected struct Connection with 5 elements"),
            ({"connection": "x"}, 'invalid type: string "x", expected struct Connection'),
        ]
        for params, message in cases:
            with self.subTest(message=message):
                self.assertEqual(self.agent.error("providers.save", params), message)

    def test_edits_and_defaults(self):
        a = conn("openai-compatible", "A", "http://127.0.0.1:1/v1")
        self.save(a)
        b = conn("ollama", "B", "http://127.0.0.1:2")
        registry = self.save(b, makeDefault="true")  # only the boolean true counts
        self.assertEqual(registry["defaultConnectionId"], a["id"])
        registry = self.save(b, makeDefault=1)
        self.assertEqual(registry["defaultConnectionId"], a["id"])

        # Own name in another case, own endpoint moved: no key stored, so fine; position kept.
        moved = dict(a, name="a", baseUrl="http://127.0.0.1:3/v1")
        registry = self.save(moved)
        self.assertEqual(registry["connections"], [moved, b])

        # The default turned into a decision kind moves to the first other LLM connection.
        decided = dict(moved, provider="qeth", baseUrl=None)
        registry = self.save(decided, apiKey="q")
        self.assertEqual(registry["defaultConnectionId"], b["id"])
        # A decision connection alone leaves no default.
        registry = self.agent.result("providers.remove", {"id": b["id"]})
        self.assertIsNone(registry["defaultConnectionId"])
        self.assertEqual(self.secrets.lookup(decided["id"]), "q")

    def test_changing_endpoint_with_a_stored_key_needs_the_key_again(self):
        a = conn("openai", "A", model="gpt-5")
        self.save(a, apiKey="old")
        moved = dict(a, baseUrl="http://127.0.0.1:5/v1")
        self.assertEqual(self.save_error(moved), "Enter a key again when changing the provider or endpoint.")
        self.save(moved, apiKey="new")
        self.assertEqual(self.secrets.lookup(a["id"]), "new")

    def test_remove_and_default_refusals_touch_no_storage(self):
        for method in ("providers.remove", "providers.default"):
            for params, message in (({}, "missing field `id`"), ({"id": 5}, "invalid type: integer `5`, expected a UUID string")):
                with self.subTest(method=method, params=params):
                    self.assertEqual(self.agent.error(method, params), message)
        self.assertFalse(os.path.exists(os.path.dirname(self.agent.database)))
        gone = new_id()
        self.assertEqual(self.agent.error("providers.remove", {"id": gone}), "Provider not found.")
        self.assertEqual(self.agent.error("providers.default", {"id": gone}), "Provider not found.")
        tarnel = conn("tarnel", "Decide")
        self.save(tarnel)
        self.assertEqual(self.agent.error("providers.default", {"id": tarnel["id"]}),
                         "Only an LLM provider can be the default chat provider.")

    def test_remove_local_leaves_the_keyring_and_missing_keys_are_fine(self):
        local = conn("brask", "Local", model="qwen3-0.6b-q4_k_m")
        self.save(local)
        self.secrets.store(local["id"], "planted")
        self.agent.result("providers.remove", {"id": local["id"]})
        self.assertEqual(self.secrets.lookup(local["id"]), "planted")
        openai = conn("openai", "O")
        self.save(openai, apiKey="k")
        self.secrets.clear(openai["id"])
        self.assertEqual(self.agent.result("providers.remove", {"id": openai["id"]})["connections"], [])


class StoredState(ProviderCase):
    def test_bad_stored_rows_fail_every_read(self):
        a = conn("openai-compatible", "A", "http://127.0.0.1:1/v1")
        self.save(a)
        other = new_id()
        self.sqlite_shell("UPDATE providers SET id = '%s';" % other)
        self.assertEqual(self.agent.error("providers.list"), "Invalid provider identity in state database.")
        self.sqlite_shell("UPDATE providers SET id = '%s', payload = '{\"id\":\"%s\"}';" % (a["id"], a["id"]))
        self.assertEqual(self.agent.error("providers.list"), "missing field `name` at line 1 column 45")

    def test_a_held_write_lock_fails_after_the_busy_timeout(self):
        self.agent.result("providers.list")
        holder = subprocess.Popen(["sqlite3", self.agent.database], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        holder.stdin.write("BEGIN IMMEDIATE;\nSELECT 'held';\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), "held")
        try:
            started = time.monotonic()
            self.assertEqual(self.agent.error("providers.list"), "database is locked")
            self.assertGreaterEqual(time.monotonic() - started, 4.5)
        finally:
            holder.stdin.write("ROLLBACK;\n")
            holder.stdin.close()
            holder.wait()
            holder.stdout.close()
        self.agent.result("providers.list")


if __name__ == "__main__":
    agent_case.main()
