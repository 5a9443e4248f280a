#!/usr/bin/env python3
"""providers.import, providers.migrate and providers.migrationStatus against
the built program, the agent database and the secret store."""
import json
import os
import subprocess
import time

import agent_case
from providers_test import ProviderCase, conn, new_id


def item(connection, service=None, account=None):
    out = {"connection": connection}
    if service is not None:
        out["credentialSource"] = {"service": service, "account": account or new_id()}
    return out


class Import(ProviderCase):
    def test_stops_at_the_first_failed_save_keeping_earlier_ones(self):
        taken = conn("ollama", "Taken", "http://127.0.0.1:7")
        self.save(taken)
        first = conn("openai", "First", model="gpt-5")
        third = conn("openrouter", "Third")
        message = self.agent.error("providers.import", {"providers": [
            {"connection": first, "apiKey": "k1"},
            [conn("openai-compatible", "TAKEN", "http://127.0.0.1:8/v1"), None],
            {"connection": third},
        ]})
        self.assertEqual(message, "Imported 1 provider(s). Could not import the next provider: "
                                  "A connection with that name already exists.")
        names = [c["name"] for c in self.agent.result("providers.list")["connections"]]
        self.assertEqual(names, ["Taken", "First"])
        self.assertEqual(self.secrets.lookup(first["id"]), "k1")

    def test_keys_are_optional_and_checks_run_before_any_save(self):
        empty = self.agent.result("providers.import", {"providers": []})
        self.assertEqual(empty["connections"], [])
        keyed = conn("anthropic", "Keyed")
        keyless = conn("gemini", "Keyless")
        decision = conn("tarnel", "Decide")
        registry = self.agent.result("providers.import", {"providers": [
            {"connection": decision}, {"connection": keyed, "apiKey": "a"}, {"connection": keyless, "apiKey": None}]})
        self.assertEqual([c["id"] for c in registry["connections"]], [decision["id"], keyed["id"], keyless["id"]])
        self.assertEqual(registry["defaultConnectionId"], keyed["id"])  # first LLM saved
        self.assertEqual(self.secrets.lookup(keyed["id"]), "a")
        self.assertIsNone(self.secrets.lookup(keyless["id"]))

        later = conn("ollama", "Later", "http://127.0.0.1:9")
        cases = [
            ({"providers": [{"connection": later}, {"connection": conn("brask", "L", model="qwen3-0.6b-q4_k_m"),
                                                    "apiKey": " "}]},
             "Brask local models do not use an API key."),
            ({"providers": [{"connection": later}, {"connection": conn("openai", "")}]},
             "Enter a provider connection name."),
            ({}, "Invalid provider import configuration."),
            ({"providers": {}}, "Invalid provider import configuration."),
            ({"providers": [{"apiKey": "x"}]}, "Invalid provider import configuration."),
            ({"providers": [], "pad": "x" * 1048576}, "The configuration must be no larger than 1 MB."),
        ]
        for params, message in cases:
            with self.subTest(message=message):
                self.assertEqual(self.agent.error("providers.import", params), message)
        self.assertEqual(len(self.agent.result("providers.list")["connections"]), 3)  # "Later" never saved


class Migrate(ProviderCase):
    def migrate(self, migration_id, providers, default=None, **extra):
        params = dict(extra, migrationId=migration_id, providers=providers)
        if default is not None:
            params["defaultConnectionId"] = default
        return self.agent.result("providers.migrate", params)

    def test_maps_reuses_appends_and_records(self):
        stored = conn("openai", "Stored", model="gpt-5")
        self.save(stored, apiKey="mine")
        a = conn("openai", "Dup of stored", model="gpt-4")            # same target as stored
        b = conn("openai", "Second dup", "https://api.openai.com/v1/")  # same target again
        c = conn("ollama", "Fresh", "http://127.0.0.1:11434", model="m")
        old_service = "legacy.service-" + self.service
        for x in (a, c):
            self.secrets.store(x["id"], "key-" + x["name"], service=old_service)
        result = self.migrate("first", [item(a, old_service, a["id"]), item(b), item(c, old_service, c["id"])],
                              default=c["id"])
        self.assertEqual(result, {"connectionIds": {a["id"]: stored["id"], b["id"]: stored["id"],
                                                    c["id"]: c["id"]}})
        registry = self.agent.result("providers.list")
        self.assertEqual([x["id"] for x in registry["connections"]], [stored["id"], c["id"]])
        self.assertEqual(registry["defaultConnectionId"], stored["id"])  # an existing default stays
        self.assertEqual(self.secrets.lookup(stored["id"]), "mine")      # a present key is kept
        self.assertEqual(self.secrets.lookup(c["id"]), "key-Fresh")      # copied unchanged

        # The same identity returns the recorded result and changes nothing.
        again = self.migrate("first", [item(conn("gemini", "Other"))])
        self.assertEqual(again, result)
        self.assertEqual(self.agent.result("providers.list"), registry)
        status = self.agent.result("providers.migrationStatus", {"migrationId": "first"})
        self.assertEqual(status, {"migration": result})
        self.assertEqual(self.agent.result("providers.migrationStatus", {"migrationId": "never"}), {"migration": None})
        rows = self.sqlite_shell("SELECT id, json_valid(payload) FROM provider_migrations; PRAGMA foreign_key_check;")
        self.assertEqual(rows.splitlines(), ["first|1"])

    def test_into_an_empty_registry(self):
        decision = conn("qeth", "Q")
        one = conn("openai-compatible", "One", "http://127.0.0.1:1/v1", model="first-model")
        two = conn("ollama", "Two", "http://127.0.0.1:2", model="m2")
        self.migrate("no-default", [item(decision), item(one), item(two)])
        self.assertEqual(self.agent.result("providers.list")["defaultConnectionId"], one["id"])

    def test_default_takes_the_named_items_model_when_appended(self):
        x = conn("ollama", "X", "http://127.0.0.1:4", model="x-model")
        y = conn("ollama", "Y", "http://127.0.0.1:4/", model="y-model")  # same target: maps to X
        result = self.migrate("m", [item(x), item(y)], default=y["id"])
        self.assertEqual(result["connectionIds"], {x["id"]: x["id"], y["id"]: x["id"]})
        registry = self.agent.result("providers.list")
        self.assertEqual(registry["defaultConnectionId"], x["id"])
        self.assertEqual(registry["connections"], [dict(x, modelId="y-model")])

        # A pre-existing connection chosen as default keeps its model.
        p = conn("openai-compatible", "P", "http://127.0.0.1:5/v1", model="p-model")
        self.save(p)
        self.sqlite_shell("UPDATE registry SET default_connection_id = NULL;")
        q = dict(p, id=new_id(), name="Q", modelId="q-model")
        self.migrate("again", [item(q)], default=q["id"])
        registry = self.agent.result("providers.list")
        self.assertEqual(registry["defaultConnectionId"], p["id"])
        self.assertEqual(registry["connections"][1], p)

    def test_failures_leave_everything_as_it_was(self):
        stored = conn("ollama", "Stored", "http://127.0.0.1:5")
        self.save(stored)
        before = self.agent.result("providers.list")
        tarnel = conn("tarnel", "Decide")
        dup = conn("openai-compatible", "D", "http://127.0.0.1:6/v1")
        cases = [
            ({"migrationId": "x" * 201, "providers": []}, "A migration identity of at most 200 bytes is required."),
            ({"migrationId": "   ", "providers": []}, "A migration identity of at most 200 bytes is required."),
            ({"migrationId": "m", "providers": [item(dup), item(dup)]}, "Duplicate provider identity in migration."),
            ({"migrationId": "m", "providers": [item(conn("brask", "L", model="qwen3-0.6b-q4_k_m"), "svc")]},
             "Invalid provider credential reference."),
            ({"migrationId": "m", "providers": [item(dup, "has_underscore")]}, "Invalid provider credential reference."),
            ({"migrationId": "m", "providers": [item(dup, "has space")]}, "Invalid provider credential reference."),
            ({"migrationId": "m", "providers": [item(dup, "")]}, "Invalid provider credential reference."),
            ({"migrationId": "m", "providers": [item(dict(stored, baseUrl="http://127.0.0.1:9"))]},
             "A migrated provider identity is already used by a different endpoint."),
            ({"migrationId": "m", "providers": [item(dup), item(conn("gemini", "STORED"))]},
             "A different provider named STORED already exists. Rename it before migrating."),
            ({"migrationId": "m", "providers": [item(dup)], "defaultConnectionId": new_id()},
             "The migration default provider is missing."),
            ({"migrationId": "m", "providers": [item(dup), item(tarnel)], "defaultConnectionId": tarnel["id"]},
             "Only an LLM provider can be the migrated default."),
            ({"migrationId": "m"}, "missing field `providers`"),
            ({"migrationId": "m", "providers": [[dup]]},
             "invalid length 1, expected struct MigrationItem with 2 elements"),
            ({"migrationId": 7, "providers": []}, "invalid type: integer `7`, expected a string"),
        ]
        for params, message in cases:
            with self.subTest(message=message):
                self.assertEqual(self.agent.error("providers.migrate", params), message)
        self.assertEqual(self.agent.result("providers.list"), before)
        self.assertEqual(self.sqlite_shell("SELECT count(*) FROM provider_migrations;").strip(), "0")

    def test_identity_bounds_and_status_errors(self):
        self.assertEqual(self.migrate("é" * 100, []), {"connectionIds": {}})  # 200 bytes
        self.assertEqual(self.agent.error("providers.migrationStatus", {"migrationId": 3}),
                         "A migration identity is required.")
        self.assertEqual(self.agent.error("providers.migrationStatus", {"migrationId": " "}),
                         "A migration identity of at most 200 bytes is required.")
        self.sqlite_shell("INSERT INTO provider_migrations VALUES ('bad', '{}');")
        self.assertEqual(self.agent.error("providers.migrationStatus", {"migrationId": "bad"}),
                         "Could not read the provider migration mapping.")

    def test_the_same_migration_from_two_agents_runs_once(self):
        self.agent.result("providers.list")
        other = self.start()
        holder = subprocess.Popen(["sqlite3", self.agent.database], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        holder.stdin.write("BEGIN IMMEDIATE;\nSELECT 'held';\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), "held")
        ids = []
        for agent, port in ((self.agent, 1), (other, 2)):
            c = conn("openai-compatible", "P%d" % port, "http://127.0.0.1:%d/v1" % port)
            ids.append(c["id"])
            agent.send("providers.migrate", {"migrationId": "once", "providers": [item(c)]}, id="m")
        time.sleep(1)  # both wait on the lock (busy timeout 5 s)
        holder.stdin.write("ROLLBACK;\n")
        holder.stdin.close()
        holder.wait()
        holder.stdout.close()
        first, second = (a.wait("m")[0] for a in (self.agent, other))
        self.assertEqual(first["result"], second["result"])
        self.assertIn(list(first["result"]["connectionIds"]), [[ids[0]], [ids[1]]])
        self.assertEqual(len(self.agent.result("providers.list")["connections"]), 1)

    def test_the_one_mebibyte_boundary_is_checked_before_storage(self):
        base = {"migrationId": "big", "providers": [], "pad": ""}
        overhead = len(json.dumps(base, separators=(",", ":")).encode())
        exact = dict(base, pad="x" * (1048576 - overhead))
        over = dict(base, pad="x" * (1048577 - overhead))
        self.assertEqual(self.agent.error("providers.migrate", over), "The migration must be no larger than 1 MB.")
        self.assertFalse(os.path.exists(os.path.dirname(self.agent.database)))
        self.assertEqual(self.agent.result("providers.migrate", exact), {"connectionIds": {}})


if __name__ == "__main__":
    agent_case.main()
