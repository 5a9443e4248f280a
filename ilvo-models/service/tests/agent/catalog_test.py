#!/usr/bin/env python3
"""models.list against the built program: fake providers for headers, paging
and failures, llama-server as a real openai-compatible endpoint."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import agent_case
from llama_server import wait_until_healthy  # noqa: E402
from providers_test import ProviderCase, conn, new_id

PEERS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests", "peers")
URL_TABLE = os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests", "support", "data",
                         "parser_difference_urls.json")


class FakeProvider:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, os.path.join(PEERS, "fake_browser.py")],
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def script(self, *routes):
        self._post("/__fake/script", {"routes": list(routes)})
        self._post("/__fake/reset", {})

    def requests(self):
        with urllib.request.urlopen(self.url + "/__fake/requests") as r:
            return json.load(r)

    def _post(self, path, body):
        req = urllib.request.Request(self.url + path, json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req).read()

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def header(request, name):
    return next((v for k, v in request["headers"] if k.lower() == name.lower()), None)


class Catalogs(ProviderCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeProvider()

    @classmethod
    def tearDownClass(cls):
        cls.fake.close()

    def listing(self, **params):
        return self.agent.result("models.list", params)["models"]

    def test_anthropic_pages_by_last_id(self):
        self.fake.script(
            {"path": "/v1/models", "query": "", "json": {
                "data": [{"id": "b", "display_name": "B one"}, {"id": "a"}], "has_more": True, "last_id": "b x"}},
            {"path": "/v1/models", "query": "after_id=b%20x", "json": {
                "data": [{"id": "b", "display_name": "B two", "created": 5}], "has_more": False, "last_id": "zz"}})
        c = conn("anthropic", "Claude", self.fake.url + "/v1/")
        models = self.listing(connection=c, apiKey="sk-a  ")
        self.assertEqual(models, [{"id": "a", "displayName": "a"}, {"id": "b", "displayName": "B two", "createdAt": 5}])
        first, second = self.fake.requests()
        self.assertEqual((header(first, "x-api-key"), header(first, "anthropic-version")), ("sk-a  ", "2023-06-01"))  # not trimmed
        self.assertIsNone(header(first, "Authorization"))
        self.assertEqual(second["query"], "after_id=b%20x")

    def test_gemini_filters_and_follows_even_an_empty_token(self):
        self.fake.script(
            {"path": "/g/models", "query": "", "json": {"models": [
                {"name": "models/gemini-x", "displayName": "Gemini X", "supportedGenerationMethods": ["generateContent"]},
                {"name": "models/embed", "supportedGenerationMethods": ["embedContent"]},
                {"name": "models/none"}], "nextPageToken": ""}},
            {"path": "/g/models", "query": "pageToken=", "json": {"models": [
                {"name": "models/models/gemini-y", "supportedGenerationMethods": ["generateContent"],
                 "supported_parameters": ["tools"]}]}})
        models = self.listing(connection=conn("gemini", "G", self.fake.url + "/g"), apiKey="g-key")
        self.assertEqual(models, [{"id": "gemini-x", "displayName": "Gemini X"},
                                  {"id": "gemini-y", "displayName": "models/models/gemini-y", "supportsTools": True}])
        self.assertEqual(header(self.fake.requests()[0], "x-goog-api-key"), "g-key")

    def test_openai_entries_and_the_reviewed_names(self):
        self.fake.script({"path": "/v1/models", "json": {"data": [
            {"id": "gpt-5", "created": 1700000000, "supported_parameters": ["temperature"]},
            {"id": "custom", "name": "Custom"}, {"object": "no id"}, {"id": "gpt-4o", "created": -1}]}})
        models = self.listing(connection=conn("openai", "O", self.fake.url + "/v1"), apiKey="sk")
        self.assertEqual(models, [{"id": "custom", "displayName": "Custom"},
                                  {"id": "gpt-4o", "displayName": "GPT-4o"},
                                  {"id": "gpt-5", "displayName": "GPT-5", "createdAt": 1700000000,
                                   "supportsTools": False}])
        self.assertEqual(header(self.fake.requests()[0], "Authorization"), "Bearer sk")

    def test_failures(self):
        c = conn("openai-compatible", "Local server", self.fake.url + "/v1")
        cases = [
            ({"path": "/v1/models", "status": 401, "json": {}},
             "The provider rejected access. Check your API key and model permissions. (HTTP 401 Unauthorized)"),
            ({"path": "/v1/models", "status": 302, "json": {}},
             "The provider could not complete this request. (HTTP 302 Found)"),
            ({"path": "/v1/models", "json": {"data": {}}}, "The provider returned an invalid model catalog."),
        ]
        for route, message in cases:
            with self.subTest(message=message):
                self.fake.script(route)
                self.assertEqual(self.agent.error("models.list", {"connection": c}), message)
        self.fake.script({"path": "/v1/models", "body": "not json"})
        self.assertEqual(self.agent.error("models.list", {"connection": c}), "expected ident at line 1 column 2")
        self.fake.script({"path": "/g/models", "json": {"models": [], "nextPageToken": "again"}})
        self.assertEqual(self.agent.error("models.list", {"connection": conn("gemini", "G", self.fake.url + "/g"),
                                                          "apiKey": "k"}),
                         "The model catalog exceeded the pagination limit.")
        self.assertEqual(len(self.fake.requests()), 50)
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()
        self.assertEqual(self.agent.error("models.list", {"connection": conn("ollama", "O", "http://127.0.0.1:%d" % port)}),
                         "Could not connect to the provider.")

    def test_no_listing_reaches_a_host_the_endpoint_check_did_not_see(self):
        # Texts two URL parsers read as two hosts, aimed at a listener on
        # 127.0.0.2 (loopback, yet not a host plain HTTP may reach); the other
        # reading names a port of 127.0.0.1 that refuses.
        decoy = socket.socket()
        decoy.bind(("127.0.0.2", 0))
        decoy.listen(16)
        decoy.setblocking(False)
        self.addCleanup(decoy.close)
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()

        def connected():
            try:
                decoy.accept()[0].close()
                return True
            except BlockingIOError:
                return False

        with open(URL_TABLE, encoding="utf-8") as f:
            table = json.load(f)
        for name, text in table:
            base_url = text.replace("{port}", str(port)).replace("{decoy}", "127.0.0.2:%d" % decoy.getsockname()[1])
            for provider in ("openai-compatible", "anthropic", "gemini"):
                with self.subTest(name=name, provider=provider):
                    offered = conn(provider, "Offered", base_url)
                    self.agent.error("models.list", {"connection": offered, "apiKey": "sk-offered"})
                    self.assertFalse(connected())
                    # A stored key, where the save takes the text at all.
                    stored = conn(provider, "Stored " + provider, base_url)
                    saved = self.agent.request("providers.save", {"connection": stored, "apiKey": "sk-stored"})
                    if saved.get("type") == "result":
                        self.agent.error("models.list", {"connectionId": stored["id"]})
                        self.agent.result("providers.remove", {"id": stored["id"]})
                    self.assertFalse(connected())

    def test_choosing_the_connection_and_its_key(self):
        self.assertEqual(self.agent.error("models.list"), "No provider selected. Add a connection in Models.")
        self.fake.script({"path": "/v1/models", "json": {"data": [{"id": "m"}]}})
        stored = conn("openai", "Work", self.fake.url + "/v1")
        self.save(stored, apiKey="stored-key")
        for params in ({}, {"connectionId": "Work"}, {"connectionId": stored["id"].upper()}, {"apiKey": ""}):
            with self.subTest(params=params):
                self.fake.script({"path": "/v1/models", "json": {"data": [{"id": "m"}]}})
                self.assertEqual(self.listing(**params), [{"id": "m", "displayName": "m"}])
                self.assertEqual(header(self.fake.requests()[0], "Authorization"), "Bearer stored-key")
        self.assertEqual(self.agent.error("models.list", {"connectionId": "work"}),
                         "No provider selected. Add a connection in Models.")

        moved = dict(stored, baseUrl=self.fake.url + "/other")
        self.assertEqual(self.agent.error("models.list", {"connection": moved}),
                         "Enter a key again when changing the provider or endpoint.")
        self.fake.script({"path": "/other/models", "json": {"data": []}})
        self.assertEqual(self.listing(connection=moved, apiKey="fresh"), [])
        self.assertEqual(header(self.fake.requests()[0], "Authorization"), "Bearer fresh")

        qeth = conn("qeth", "Q")
        self.assertEqual(self.agent.error("models.list", {"connection": qeth}), "Add an API key for Q in Providers.")
        self.assertEqual(self.listing(connection=qeth, apiKey="q"), [{"id": "qeth-latest", "displayName": "Qeth"}])
        self.assertEqual(self.listing(connection=conn("openai-decisions", "D"), apiKey="d"),
                         [{"id": "gpt-6-luna", "displayName": "GPT-6 Luna"}])
        self.assertEqual(self.agent.error("models.list", {"connection": {"id": "x"}}),
                         "invalid UUID length 1: expected 32 hexadecimal digits, optionally in groups of 8-4-4-4-12 with "
                         "braces or a `urn:uuid:` prefix")

    def test_a_key_left_for_an_unknown_id_is_never_sent(self):
        orphan = new_id()
        self.secrets.store(orphan, "left-behind")
        self.fake.script({"path": "/v1/models", "json": {"data": []}})
        self.listing(connection=conn("openai-compatible", "Anywhere", self.fake.url + "/v1", id=orphan))
        self.assertIsNone(header(self.fake.requests()[0], "Authorization"))
        self.assertEqual(self.agent.error("models.list", {"connection": conn("openai", "Anywhere", id=orphan)}),
                         "Add an API key for Anywhere in Providers.")

    def test_local_kinds_list_installed_models_only(self):
        local = conn("brask", "Local", model="qwen3-0.6b-q4_k_m")
        self.assertEqual(self.listing(connection=local, apiKey="ignored"), [])
        for name in ("Qwen3-1.7B-Q4_K_M.gguf", "Qwen3-0.6B-Q4_K_M.gguf"):
            open(os.path.join(self.models, name), "wb").close()
        self.assertEqual([m["id"] for m in self.listing(connection=local)], ["qwen3-0.6b-q4_k_m", "qwen3-1.7b-q4_k_m"])
        self.assertEqual(self.listing(connection=conn("tarnel", "T")), [])

    def test_cancel_stops_a_slow_listing(self):
        # Answered only after two minutes: a listing that ends before that
        # was ended by the cancel, however slowly the agent got to it.
        self.fake.script({"path": "/v1/models", "delay_ms": 120000, "json": {"data": []}})
        rid = self.agent.send("models.list", {"connection": conn("openai-compatible", "Slow", self.fake.url + "/v1")})
        time.sleep(0.5)  # the request is on its way (either way the cancel must win)
        started = time.monotonic()
        cid = self.agent.cancel(rid)
        final, _ = self.agent.wait(rid)
        self.assertEqual(final["type"], "cancelled")
        self.assertEqual(self.agent.wait(cid)[0], {"id": cid, "type": "result", "result": {}})
        self.assertLess(time.monotonic() - started, 60)


class LlamaServerCatalog(ProviderCase):
    def test_llama_server_is_listed_as_an_openai_compatible_endpoint(self):
        llama = os.environ.get("ILVO_LLAMA_DIR", "")
        server_bin = os.path.join(llama, "build", "bin", "llama-server")
        if not os.path.exists(server_bin):
            self.skipTest("llama-server is not in the setup cache")
        model = os.path.join(self.root, "tiny.gguf")
        subprocess.run(["/usr/bin/python3", os.path.join(PEERS, "make_tiny_gguf.py"), "--llama-src",
                        os.path.join(llama, "src"), "--out", model], check=True, capture_output=True)
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        server = subprocess.Popen([server_bin, "-m", model, "--host", "127.0.0.1", "--port", str(port), "-t", "1",
                                   "-c", "256", "-np", "1", "--alias", "tiny-model"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        url = "http://127.0.0.1:%d" % port
        wait_until_healthy(server, url)
        models = self.listing(connection=conn("openai-compatible", "llama", url + "/v1/"))
        self.assertEqual([m["id"] for m in models], ["tiny-model"])
        self.assertIn("createdAt", models[0])

    listing = Catalogs.listing


if __name__ == "__main__":
    agent_case.main()
