#!/usr/bin/env python3
"""`ilvo-ai-host chat` as a new user meets the delegate: asked what the Pro
plan costs, the model (the fake provider) observes the page and delegates
"open the pricing section", once through the Qeth profile (a decision
endpoint on loopback that answers from the questions it is sent, and the key
the user's Secret Service holds) and once through the Tarnel profile with the
real `evaluate` child on the generated "melvar-en" set.

    chat_delegate_test.py ILVO_AI_HOST MELVAR_DIR [unittest arguments]
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))

from chat_ui import STATUS_OK, Chat, Peers, browser_route, provider_route, text_reply, tool_call_reply  # noqa: E402
import unittest_main  # noqa: E402

EXE = None
MELVAR = None
QETH_ID = "6a2b7e0c-0d0f-4c39-9f43-2d4f0a8f2c11"
KEYCHAIN = "ilvo-chat-test"  # the service chat_ui gives the program
URL_TABLE = os.path.join(ROOT, "tests", "support", "data", "parser_difference_urls.json")


def page(obs_id, text, buttons):
    return {
        "page": {"id": "p1", "session_id": "A", "url": "https://shop.test/plans"},
        "observation": {
            "id": obs_id, "mode": "semantic", "document_sequence": 1, "captured_at": "2026-12-17T12:00:00Z",
            "title": "Plans", "truncated": False, "omitted_node_count": 0, "clipped_text_count": 0,
            "visited_node_count": 8, "semantic_bytes": 256,
            "viewport": {"css_width": 800, "css_height": 600, "scroll_x": 0, "scroll_y": 0,
                         "document_width": 800, "document_height": 600},
            "content": [{"kind": "paragraph", "text": text}],
            "elements": [{"ref": ref, "role": "button", "name": name, "states": [], "in_viewport": True,
                          "bounds": {"x": 20, "y": 100 + 30 * i, "width": 120, "height": 24}}
                         for i, (ref, name) in enumerate(buttons)],
        },
    }


PLANS = page("o1", "Choose a plan", [("e1", "Pricing")])
PRICING = page("o2", "Pro plan: $20 per month", [("e1", "Pricing"), ("e2", "Buy Pro")])


class QethEndpoint:
    """A decision endpoint that picks, per call, the next planned options and
    puts all weight on them; it records every request with its headers."""

    def __init__(self, plans):
        self.requests = []
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                endpoint.requests.append({"path": self.path, "headers": dict(self.headers), "body": body})
                plan = plans[min(len(endpoint.requests), len(plans)) - 1]
                answers = {}
                for qid, choice in plan.items():
                    labels = body["questions"][qid]["criteria"]
                    answers[qid] = {"type": "choice", "choice": choice, "confidence": 0.9,
                                    "probabilities": {label: 1.0 if label == choice else 0.0 for label in labels}}
                data = json.dumps({"answers": answers, "usage": {"input_tokens": 40, "output_tokens": 2}}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class DelegateChat(unittest.TestCase):
    def setUp(self):
        self.peers = Peers()
        self.addCleanup(self.peers.__exit__)
        self.models = tempfile.mkdtemp(prefix="chat-delegate-models-")
        self.addCleanup(shutil.rmtree, self.models)
        store = os.path.join(self.models, "melvar-en")
        shutil.copytree(MELVAR, store)
        # Files of the catalog row the generated set lacks are only checked
        # for presence.
        with open(os.path.join(ROOT, "brask", "catalogs", "decision-models.json"), encoding="utf-8") as f:
            row = [r for r in json.load(f)["models"] if r["id"] == "melvar-en"][0]
        for entry in row["files"]:
            path = os.path.join(store, entry["file"])
            if not os.path.exists(path):
                with open(path, "w", encoding="utf-8") as f:
                    f.write("placeholder")
        self.qeth = QethEndpoint([{"operation": "click", "click_target": "e1"}, {"operation": "done"}])
        self.addCleanup(self.qeth.close)
        registry = {"version": 1, "defaultConnectionId": None, "modelDirectories": {"melvar-en": store},
                    "connections": [
                        {"id": QETH_ID, "name": "Qeth", "provider": "qeth", "modelId": "qeth-latest",
                         "baseUrl": "http://127.0.0.1:%d/v1" % self.qeth.port},
                        {"id": "0c5f3a9e-8d1b-4f7a-9c2e-5b6d7e8f9a0b", "name": "Local", "provider": "tarnel",
                         "modelId": "melvar-en", "baseUrl": None}]}
        self.peers.browser.script([
            browser_route("GET", "/v1/status", STATUS_OK),
            browser_route("GET", "/v1/model-providers", registry),
            browser_route("POST", "/v1/observe", PLANS, times=3),
            browser_route("POST", "/v1/observations/o1/actions", PRICING),
            browser_route("POST", "/v1/observations/o2/actions", PRICING),
            browser_route("POST", "/v1/observe", PRICING)])

    def store_qeth_key(self):
        """The Qeth key in the user's Secret Service, removed at the end."""
        store = subprocess.run(["secret-tool", "store", "--label=k", "service", KEYCHAIN, "account", QETH_ID],
                               input=b"sk-chat-delegate", capture_output=True)
        self.assertEqual(store.returncode, 0, store.stderr)
        self.addCleanup(subprocess.run, ["secret-tool", "clear", "service", KEYCHAIN, "account", QETH_ID])

    def delegate(self, profile):
        self.peers.provider.script([provider_route(b) for b in [
            tool_call_reply("c1", "ilvo_begin_task", {"task": "interact"}),
            tool_call_reply("c2", "ilvo_observe", {}),
            tool_call_reply("c3", "ilvo_delegate_browser", {"goal": "open the pricing section", "profile": profile}),
            text_reply("The Pro plan costs $20 per month.")]])
        chat = Chat(EXE, self.peers, env={"ILVO_MODELS_DIRECTORY": self.models})
        self.addCleanup(chat.__exit__)
        chat.ready()
        events = chat.answer({"type": "prompt", "content": "What does the Pro plan cost?"})
        self.assertEqual(events[-1], {"type": "assistant", "content": "The Pro plan costs $20 per month."},
                         chat.stderr())
        # What the provider received as the delegate's result: the report, then
        # the fresh observation with the price.
        last = self.peers.provider.bodies()[-1]
        result = [m["content"] for m in last["messages"] if m.get("tool_call_id") == "c3"][0]
        report = json.loads(result.split("\n", 1)[0])["delegation"]
        self.assertIn("Pro plan: $20 per month", result.split("\n", 1)[1])
        return events, report

    @unittest.skipUnless(os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "no D-Bus session: run through scripts/test")
    def test_through_the_qeth_profile(self):
        self.store_qeth_key()
        events, report = self.delegate("Qeth")
        self.assertEqual(report["status"], "handoff")
        self.assertEqual([s["decision"]["operation"] for s in report["trace"]], ["click"])
        self.assertEqual(report["provider_tokens"], 84)
        activities = [e["activity"] for e in events if e["type"] == "activity"]
        self.assertIn({"id": "qeth-delegate-o1-1", "title": "Qeth: click", "detail": "Native action completed",
                       "status": "completed"}, activities)
        decision_usage = [e["usage"] for e in events if e["type"] == "usage" and e["usage"]["input_tokens"] == 40]
        self.assertEqual(len(decision_usage), 2)
        self.assertNotIn("local_decision", decision_usage[0])
        self.assertEqual(len(self.qeth.requests), 2)
        first = self.qeth.requests[0]
        self.assertEqual(first["path"], "/v1/pellow")
        self.assertEqual(first["headers"]["Authorization"], "Bearer sk-chat-delegate")
        self.assertEqual(list(first["body"]), ["model", "state", "questions"])
        self.assertEqual(first["body"]["state"]["user_request"], "What does the Pro plan cost?")
        self.assertEqual(first["body"]["state"]["goal"], "open the pricing section")
        paths = [r["method"] + " " + r["path"] for r in self.peers.browser.requests()]
        self.assertIn("POST /v1/observations/o1/actions", paths)

    @unittest.skipUnless(os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "no D-Bus session: run through scripts/test")
    def test_the_qeth_key_never_reaches_a_host_the_endpoint_check_did_not_see(self):
        # Base URLs two parsers read as two hosts: one reading names a port of
        # 127.0.0.1 that refuses, the other a listener on 127.0.0.2.
        self.store_qeth_key()
        decoy = socket.socket()
        decoy.bind(("127.0.0.2", 0))
        decoy.listen(16)
        decoy.setblocking(False)
        self.addCleanup(decoy.close)
        with open(URL_TABLE, encoding="utf-8") as f:
            table = json.load(f)
        chosen = ("backslash before @", "tab inside the host", "percent-encoded @", "loopback userinfo")
        for name, text in [row for row in table if row[0] in chosen]:
            with self.subTest(name=name):
                base_url = text.replace("{port}", "9").replace("{decoy}", "127.0.0.2:%d" % decoy.getsockname()[1])
                registry = {"version": 1, "defaultConnectionId": None, "modelDirectories": {}, "connections": [
                    {"id": QETH_ID, "name": "Qeth", "provider": "qeth", "modelId": "qeth-latest", "baseUrl": base_url}]}
                self.peers.browser.script([
                    browser_route("GET", "/v1/status", STATUS_OK),
                    browser_route("GET", "/v1/model-providers", registry),
                    browser_route("POST", "/v1/observe", PLANS, times=3)])
                self.peers.provider.script([provider_route(b) for b in [
                    tool_call_reply("c1", "ilvo_begin_task", {"task": "interact"}),
                    tool_call_reply("c2", "ilvo_observe", {}),
                    tool_call_reply("c3", "ilvo_delegate_browser", {"goal": "open the pricing section",
                                                                    "profile": "Qeth"}),
                    text_reply("I could not delegate.")]])
                chat = Chat(EXE, self.peers, env={"ILVO_MODELS_DIRECTORY": self.models})
                chat.ready()
                events = chat.answer({"type": "prompt", "content": "What does the Pro plan cost?"})
                chat.__exit__(None, None, None)
                self.assertEqual(events[-1], {"type": "assistant", "content": "I could not delegate."})
                last = self.peers.provider.bodies()[-1]
                result = [m["content"] for m in last["messages"] if m.get("tool_call_id") == "c3"][0]
                self.assertIn("Could not configure the model provider: ", result)
                with self.assertRaises(BlockingIOError):
                    decoy.accept()[0].close()
        self.assertEqual(self.qeth.requests, [])

    def test_through_the_tarnel_profile_with_the_real_evaluate_child(self):
        events, report = self.delegate("Local")
        self.assertTrue(report["trace"], report)
        self.assertTrue(report["trace"][0]["model"].startswith("melvar-en@"), report)
        usage = [e["usage"] for e in events if e["type"] == "usage" and e["usage"].get("local_decision")]
        self.assertTrue(usage, [e["type"] for e in events])
        activities = [e["activity"] for e in events if e["type"] == "activity"
                      and e["activity"]["id"].startswith("qeth-delegate-")]
        self.assertTrue(activities[0]["title"].startswith("melvar-en: "), activities)
        self.assertEqual(self.qeth.requests, [])


if __name__ == "__main__":
    EXE, MELVAR = sys.argv[1], sys.argv[2]
    unittest_main.main(argv=[sys.argv[0]] + sys.argv[3:])
