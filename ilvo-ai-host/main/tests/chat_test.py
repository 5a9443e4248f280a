#!/usr/bin/env python3
"""`ilvo-ai-host chat` driven as the browser app drives it (tests/peers/chat_ui.py):
start, line framing, request checks, event forms, the ways a chat ends and
the state kept across prompts, against the fake browser and the fake
provider; one chat against llama-server on the tiny GGUF.

    chat_test.py ILVO_AI_HOST [unittest arguments, e.g. -k LlamaServer]
"""
import copy
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))

from chat_ui import (FOLDS, WEATHER_OBSERVATION, Chat, Peers, browser_route, check_event_line,  # noqa: E402
                     measure_chat_fold, measure_run_fold, peak_memory, provider_route, text_reply,
                     text_reply_with_usage, tool_call_reply, write_delta_stream, write_fold_stream)
from llama_server import wait_until_healthy  # noqa: E402

EXE = None

BEGIN_TASK = {"task": "interact", "url": "https://example.test/weather"}


def observe_route(times=1):
    return browser_route("POST", "/v1/navigate/observe", WEATHER_OBSERVATION, "r-nav", times=times)


def prompt(content, **members):
    return {"type": "prompt", "content": content, **members}


def system_prompt(body):
    return body["messages"][0]["content"] if body["messages"][0]["role"] == "system" else ""


def dialogue(body):
    """The (role, content) of the user and assistant messages of a provider request."""
    return [(m["role"], m["content"]) for m in body["messages"] if m["role"] in ("user", "assistant")
            and isinstance(m.get("content"), str)]


class ChatCase(unittest.TestCase):
    def setUp(self):
        self.peers = Peers()
        self.addCleanup(self.peers.__exit__)

    def chat(self, *args, **kwargs):
        chat = Chat(EXE, self.peers, *args, **kwargs)
        self.addCleanup(chat.__exit__)
        return chat

    def provide(self, *bodies):
        self.peers.provider.script([provider_route(b) if isinstance(b, str) else b for b in bodies])

    def settled(self, chat, request):
        events = chat.answer(request)
        return events[-1]

    def assert_error(self, event, message=None, prefix=None):
        self.assertEqual(event["type"], "error", event)
        if message is not None:
            self.assertEqual(event["message"], message)
        if prefix is not None:
            self.assertTrue(event["message"].startswith(prefix), event["message"])


class Start(ChatCase):
    def test_ready_only_once_the_app_is_ok(self):
        degraded = dict(browser_route("GET", "/v1/status", {"overall_status": "degraded", "running_count": 0,
                                                             "total_count": 1, "build": None, "checks": []}),
                        times=2)
        self.peers.browser.script(Peers.browser_routes(degraded))
        chat = self.chat()
        self.assertEqual(chat.ready(), {"type": "ready", "provider": "openai-compatible", "model": "m",
                                        "session_id": "A"})
        statuses = [r for r in self.peers.browser.requests() if r["path"] == "/v1/status"]
        self.assertEqual(len(statuses), 3)
        self.assertEqual(chat.finish()[:2], (0, []))

    def test_decision_provider_is_refused_before_the_app_is_asked(self):
        chat = self.chat(provider="qeth", model="q", base_url="https://127.0.0.1:9/", key="sk-test")
        status, events, err = chat.finish()
        self.assertEqual((status, events), (1, []))
        self.assertEqual(err, "Could not configure the model provider: Select an LLM for chat; configured decision "
                              "models are available through ilvo_delegate_browser.\n")
        self.assertNotIn("/v1/status", [r["path"] for r in self.peers.browser.requests()])

    def test_requests_behind_the_key_line_are_kept(self):
        # The key and the first requests arrive in one write, as a pipe may
        # deliver them: the chat reads on from the same buffer.
        self.provide(text_reply("hi"))
        chat = self.chat(extra_args=["--api-key-stdin"])
        chat.write(b'sk-chat-key\n{"type":"clear"}\n{"type":"prompt","content":"hello"}\n')
        chat.ready()
        self.assertEqual(chat.event(), {"type": "cleared"})
        self.assertEqual(chat.until("assistant")[-1]["content"], "hi")
        headers = dict((k.lower(), v) for k, v in self.peers.provider.requests()[0]["headers"])
        self.assertEqual(headers.get("authorization"), "Bearer sk-chat-key")

    def test_workspace_chat_has_no_session(self):
        chat = self.chat(["--global"])
        self.assertIsNone(chat.ready()["session_id"])


class Framing(ChatCase):
    def test_lines(self):
        chat = self.chat()
        chat.ready()
        self.provide(text_reply("typed last"))
        cleared = {"type": "cleared"}
        self.assertEqual(chat.answer('{"type":"clear"}'), [cleared])
        chat.send('{"type":"clear"}', end="\r\n")
        self.assertEqual(chat.event(), cleared)
        for bad in ["", "   ", '{"type":"clear"} {"type":"clear"}']:
            chat.send(bad)
            self.assert_error(chat.event(), prefix="Invalid chat request: ")
        self.assertEqual(self.settled(chat, '{"content":"hi","type":"prompt"}'),
                         {"type": "assistant", "content": "typed last"})
        self.assertEqual(chat.finish()[:2], (0, []))

    def test_a_runaway_line_is_skipped(self):
        chat = self.chat()
        chat.ready()
        chat.send(b'{"type":"prompt","content":"' + b"x" * (64 << 20) + b'"}')
        self.assert_error(chat.event(), "Invalid chat request: the request line is longer than 67108864 bytes")
        self.assertEqual(chat.answer({"type": "clear"}), [{"type": "cleared"}])

    def test_a_cut_off_last_line(self):
        chat = self.chat()
        chat.ready()
        chat.send({"type": "clear"}, end="")
        status, events, err = chat.finish()
        self.assertEqual(events, [{"type": "error",
                                   "message": "Invalid chat request: the request line ended without a line feed"}])
        self.assertEqual((status, err), (0, ""))


class Requests(ChatCase):
    def test_verdicts(self):
        chat = self.chat()
        chat.ready()
        limit = "Invalid chat request: response_call_limit must be from 1 through 512"
        cases = [
            (prompt("x", response_call_limit=0), limit),
            (prompt("x", response_call_limit=513), limit),
            (prompt(" \t "), "The prompt must not be empty."),
            # A variant's members are read after the object: their messages carry no position.
            ({"type": "prompt"}, "Invalid chat request: missing field `content`"),
            (prompt("x", response_token_budget=-1), "Invalid chat request: invalid value: integer `-1`, expected u64"),
            (prompt("x", response_token_budget=1.5),
             "Invalid chat request: invalid type: floating point `1.5`, expected u64"),
            (prompt("x", model="m"), None),
            (prompt("x", current_page={"url": "https://a.test/"}), None),
            ({"type": "restore", "messages": [{"role": "system", "content": "s"}]}, None),
            (prompt("one", response_call_limit=1), "one"),
            (prompt("two", response_call_limit=512), "two"),
            (prompt("three", response_token_budget=0), "three"),
        ]
        self.provide(*[text_reply(c[1]) for c in cases if c[1] in ("one", "two", "three")])
        for request, expected in cases:
            event = self.settled(chat, request)
            if expected == "one":
                # A limit of one call reaches the response budget.
                self.assertEqual(event["content"], "one\n\n**Ilvo stop reason:** Ilvo stopped browser work to finish "
                                                   "this response at its 1-model-call limit.")
            elif expected in ("two", "three"):
                self.assertEqual(event, {"type": "assistant", "content": expected}, request)
            elif expected is None:
                self.assert_error(event, prefix="Invalid chat request: ")
            else:
                self.assert_error(event, expected)
        # Each accepted prompt reached the provider once.
        self.assertEqual(len(self.peers.provider.requests()), 3)


class Events(ChatCase):
    def test_a_direct_answer_with_characters_to_escape(self):
        text = "Line one\nTab\there \u0001 “quoted” é"
        self.provide(text_reply_with_usage(text, 12, 7))
        chat = self.chat()
        chat.ready()
        events = chat.answer(prompt("Say it"))
        types = [e["type"] for e in events]
        self.assertEqual(types[-2:], ["usage", "assistant"])
        self.assertEqual(set(types[:-2]), {"assistant_progress"})
        self.assertEqual(events[-3]["content"], text)
        self.assertEqual(events[-1]["content"], text)
        usage = events[-2]["usage"]
        self.assertNotIn("provider_cost_usd", usage)
        self.assertEqual((usage["input_tokens"], usage["output_tokens"], usage["reported"]), (12, 7, True))
        line = chat.lines[-1]
        self.assertIn(b"\\n", line)
        self.assertIn(b"\\t", line)
        self.assertIn(b"\\u0001", line)
        self.assertIn("“quoted” é".encode(), line)

    def test_a_begin_task_read_then_an_answer(self):
        self.peers.browser.script(Peers.browser_routes(observe_route()))
        self.provide(tool_call_reply("c1", "ilvo_begin_task", BEGIN_TASK), text_reply("It is -3 °C."))
        chat = self.chat()
        chat.ready()
        events = chat.answer(prompt("How cold is it in Oslo?"))
        types = [e["type"] for e in events]
        first = {t: types.index(t) for t in ("activity", "action", "usage", "assistant")}
        self.assertLess(first["activity"], first["action"], types)
        self.assertLess(first["action"], first["usage"], types)
        self.assertEqual(types[-1], "assistant", types)
        self.assertEqual(events[-1]["content"], "It is -3 °C.")
        activities = [e["activity"] for e in events if e["type"] == "activity"]
        actions = [e["action"] for e in events if e["type"] == "action"]
        self.assertEqual(activities[0]["status"], "running")
        self.assertNotIn("detail", activities[0])
        self.assertEqual(activities[-1]["detail"], "https://example.test/weather")
        self.assertEqual(activities[-1]["status"], "completed")
        self.assertEqual(actions[-1]["status"], "success")
        for action in actions:
            self.assertEqual(action["tool_name"], "ilvo_begin_task")
            self.assertIsInstance(action["arguments"], str)
            self.assertNotIn("images", action)
        navigations = self.peers.browser.bodies("/v1/navigate/observe")
        self.assertEqual([n.get("session_id") for n in navigations], ["A"])

    def test_action_arguments_are_shown_redacted(self):
        arguments = dict(BEGIN_TASK, text="typed words", api_token="s3cret")
        self.provide(tool_call_reply("c1", "ilvo_begin_task", arguments), text_reply("ok"))
        chat = self.chat()
        chat.ready()
        events = chat.answer(prompt("Go"))
        shown = [e["action"]["arguments"] for e in events if e["type"] == "action"]
        self.assertTrue(shown)
        for text in shown:
            self.assertNotIn("typed words", text)
            self.assertNotIn("s3cret", text)
            self.assertEqual(json.loads(text)["url"], BEGIN_TASK["url"])

    def test_a_prompt_whose_thread_cannot_start(self):
        # Every thread stack takes 1 GiB of address space; between prompts the
        # chat's address space is held to what it has mapped and 256 MiB more,
        # so no thread of the second prompt can start, as when memory runs out.
        self.provide(text_reply("one"), text_reply("three"))
        chat = self.chat(wrapper=("prlimit", "--stack=%d" % (1 << 30), "--"))
        chat.ready()
        self.assertEqual(self.settled(chat, prompt("first"))["content"], "one")
        with open("/proc/%d/status" % chat.proc.pid) as status:
            mapped = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        limit = resource.prlimit(chat.proc.pid, resource.RLIMIT_AS)
        resource.prlimit(chat.proc.pid, resource.RLIMIT_AS, (mapped + (256 << 20), limit[1]))
        try:
            events = chat.answer(prompt("second"))
        finally:
            resource.prlimit(chat.proc.pid, resource.RLIMIT_AS, limit)
        self.assertEqual(events, [{"type": "error",
                                   "message": "Could not start the AI runtime: Resource temporarily unavailable"}])
        self.assertEqual(self.settled(chat, prompt("third"))["content"], "three")
        self.assertEqual(chat.finish()[:2], (0, []))
        # The failed prompt left the history as it was and reached no provider.
        sent = [dialogue(b) for b in self.peers.provider.bodies("/v1/chat/completions")]
        self.assertEqual(sent, [[("user", "first")], [("user", "first"), ("assistant", "one"), ("user", "third")]])

    def test_a_provider_failure(self):
        self.provide(provider_route('{"error":{"message":"bad model"}}', status=400), text_reply("fine"))
        chat = self.chat()
        chat.ready()
        self.assert_error(self.settled(chat, prompt("first")), prefix="The agent run failed: ")
        self.assertEqual(self.settled(chat, prompt("second"))["content"], "fine")


class Ending(ChatCase):
    def test_end_of_input_after_ready(self):
        chat = self.chat()
        chat.ready()
        self.assertEqual(chat.finish(), (0, [], ""))
        self.assertEqual(len(chat.lines), 1)

    def test_input_that_is_not_utf8(self):
        chat = self.chat()
        chat.ready()
        chat.send(b'{"type":"clear","x":"\xff"}')
        self.assertEqual(chat.finish(), (1, [], "The chat input or output stream failed: stream did not contain "
                                                 "valid UTF-8\n"))

    def test_a_closed_output(self):
        chat = self.chat()
        chat.ready()
        chat.proc.stdout.close()
        chat.send({"type": "clear"})
        chat.close_input()
        self.assertEqual(chat.proc.wait(30), 1)
        self.assertEqual(chat.stderr(), "The chat input or output stream failed: Broken pipe\n")

    def test_output_closed_while_a_prompt_runs(self):
        # The first progress line fails: the turn stops and the chat ends
        # with the stream error instead of an error event nobody can read.
        self.provide(text_reply("unseen"))
        chat = self.chat()
        chat.ready()
        chat.proc.stdout.close()
        chat.send(prompt("hello"))
        chat.close_input()
        self.assertEqual(chat.proc.wait(30), 1)
        self.assertTrue(chat.stderr().endswith("The chat input or output stream failed: Broken pipe\n"), chat.stderr())

    def test_restores(self):
        chat = self.chat()
        chat.ready()
        self.assertEqual(chat.answer({"type": "restore", "messages": []}), [{"type": "restored"}])
        chat.send({"type": "restore", "messages": [{"role": "user", "content": "hi"}]})
        self.assertEqual(chat.finish(), (1, [], "The chat protocol failed: Restored chat history must end with an "
                                                "assistant message.\n"))


class State(ChatCase):
    def bodies(self):
        return self.peers.provider.bodies("/v1/chat/completions")

    def test_two_prompts_then_clear(self):
        self.provide(text_reply("one"), text_reply("two"), text_reply("three"))
        chat = self.chat()
        chat.ready()
        self.assertEqual(self.settled(chat, prompt("first"))["content"], "one")
        self.assertEqual(self.settled(chat, prompt("second"))["content"], "two")
        self.assertEqual(chat.answer({"type": "clear"}), [{"type": "cleared"}])
        self.assertEqual(self.settled(chat, prompt("third"))["content"], "three")
        sent = [dialogue(b) for b in self.bodies()]
        self.assertEqual(sent[1], [("user", "first"), ("assistant", "one"), ("user", "second")])
        self.assertEqual(sent[2], [("user", "third")])

    def test_the_second_prompt_reaches_the_kept_session(self):
        self.peers.browser.script(Peers.browser_routes(observe_route()))
        self.provide(tool_call_reply("c1", "ilvo_begin_task", BEGIN_TASK), text_reply("one"), text_reply("two"))
        chat = self.chat()
        chat.ready()
        self.settled(chat, prompt("first"))
        self.settled(chat, prompt("second"))
        # The first prompt's tool call and its result live only in the kept
        # session: a conversation rebuilt from the chat's history would hold
        # the two texts alone.
        second = self.bodies()[2]["messages"]
        self.assertEqual([c["id"] for m in second for c in m.get("tool_calls") or []], ["c1"])
        self.assertEqual([m["tool_call_id"] for m in second if m["role"] == "tool"], ["c1"])
        self.assertEqual(dialogue(self.bodies()[2])[-1], ("user", "second"))

    def test_tombstones_land_on_their_own_reads_under_a_reused_call_id(self):
        # OpenAI-compatible servers answer every turn with "call_0": after a
        # page change, each native tool message of the next prompt holds the
        # tombstone of its own observation.
        reads = [("https://a.test/", "obs-a", "Alpha harbour opens at seven."),
                 ("https://b.test/", "obs-b", "Bravo bakery sells rye bread.")]
        routes = []
        for (url, oid, text), path in zip(reads, ("/v1/observe", "/v1/navigate/observe")):
            observation = copy.deepcopy(WEATHER_OBSERVATION)
            observation["page"]["url"] = url
            observation["observation"].update(id=oid, content=[{"kind": "paragraph", "text": text}], elements=[])
            routes.append(browser_route("POST", path, observation, "r-" + oid, times=1))
        self.peers.browser.script(Peers.browser_routes(*routes))
        self.provide(tool_call_reply("call_0", "ilvo_begin_task", {"task": "read"}),
                     tool_call_reply("call_0", "ilvo_read", {"url": reads[1][0]}), text_reply("read both"),
                     text_reply("later"))
        chat = self.chat()
        chat.ready()
        self.assertEqual(self.settled(chat, prompt("Read a, then b"))["content"], "read both")
        self.assertEqual(self.settled(chat, prompt("And now?", current_page={"url": "https://c.test/",
                                                                            "revision": 2}))["content"], "later")
        messages = self.bodies()[3]["messages"]
        tools = [m for m in messages if m["role"] == "tool"]
        self.assertEqual([m["tool_call_id"] for m in tools], ["call_0", "call_0"])
        for message, (_, oid, text) in zip(tools, reads):
            content = message["content"]
            self.assertIn("This evidence belongs to a previous page revision.", content)
            self.assertIn("observation=" + oid, content)
            self.assertNotIn(text, content)
        self.assertNotIn("observation=obs-b", tools[0]["content"])
        self.assertNotIn("observation=obs-a", tools[1]["content"])

    def test_restored_history_reaches_the_next_prompt(self):
        self.provide(text_reply("later"))
        chat = self.chat()
        chat.ready()
        history = [{"role": "user", "content": " q "}, {"role": "assistant", "content": "a"}]
        self.assertEqual(chat.answer({"type": "restore", "messages": history}), [{"type": "restored"}])
        self.settled(chat, prompt("next"))
        self.assertEqual(dialogue(self.bodies()[0]), [("user", "q"), ("assistant", "a"), ("user", "next")])

    def test_a_long_chat_goes_on_with_its_newest_exchanges(self):
        # 501 restored exchanges: the request holds the newest 499 and the
        # prompt (1,000 messages at most); the chat keeps all of them.
        self.provide(text_reply("on"), provider_route('{"error":{"message":"no"}}', status=400), text_reply("still"))
        chat = self.chat()
        chat.ready()
        history = []
        for i in range(501):
            history += [{"role": "user", "content": "q%d" % i}, {"role": "assistant", "content": "a%d" % i}]
        self.assertEqual(chat.answer({"type": "restore", "messages": history}), [{"type": "restored"}])
        self.assertEqual(self.settled(chat, prompt("next"))["content"], "on")
        sent = dialogue(self.bodies()[0])
        self.assertEqual(len(sent), 999)
        self.assertEqual(sent[:2], [("user", "q2"), ("assistant", "a2")])
        self.assertEqual(sent[-3:], [("user", "q500"), ("assistant", "a500"), ("user", "next")])
        # A failed prompt drops the session; the next is built from the
        # history again, now 1,004 messages, and still answered.
        self.assert_error(self.settled(chat, prompt("fails")), prefix="The agent run failed: ")
        self.assertEqual(self.settled(chat, prompt("again"))["content"], "still")
        sent = dialogue(self.bodies()[2])
        self.assertEqual(len(sent), 999)
        self.assertEqual(sent[:2], [("user", "q3"), ("assistant", "a3")])
        self.assertEqual(sent[-3:], [("user", "next"), ("assistant", "on"), ("user", "again")])

    def test_a_failed_first_prompt_leaves_no_history(self):
        self.provide(provider_route('{"error":{"message":"no"}}', status=400), text_reply("ok"))
        chat = self.chat()
        chat.ready()
        self.assert_error(self.settled(chat, prompt("first")), prefix="The agent run failed: ")
        self.settled(chat, prompt("second"))
        self.assertEqual(dialogue(self.bodies()[1]), [("user", "second")])

    def test_pinning_follows_the_current_page(self):
        self.peers.browser.script(Peers.browser_routes(observe_route(times=3)))
        replies = []
        for i in range(3):
            replies += [tool_call_reply("c%d" % i, "ilvo_begin_task", BEGIN_TASK), text_reply("done %d" % i)]
        self.provide(*replies)
        chat = self.chat()
        chat.ready()
        pages = [None, {"session_id": "B", "url": "https://b.test/", "revision": 1}, None]
        for page in pages:
            members = {"current_page": page} if page else {}
            self.assertEqual(self.settled(chat, prompt("Look", **members))["type"], "assistant")
        navigations = self.peers.browser.bodies("/v1/navigate/observe")
        self.assertEqual([n.get("session_id") for n in navigations], ["A", "B", "A"])
        prompts = [system_prompt(b) for b in self.bodies()]
        for i, session in ((0, "A"), (2, "B"), (4, "A")):
            self.assertIn("pinned to session %s." % session, prompts[i])

    def test_workspace_chat_context(self):
        self.provide(text_reply("ok"))
        chat = self.chat(["--global"])
        chat.ready()
        self.settled(chat, prompt("Where am I?", current_page={"url": "https://a.test/", "revision": 2}))
        system = system_prompt(self.bodies()[0])
        self.assertNotIn("pinned to session", system)
        self.assertIn("\n\n\nCURRENT PAGE CONTEXT\n", system)
        self.assertIn("<current_page_url>https://a.test/</current_page_url>", system)

    def test_a_failed_prompt_keeps_the_page_context_of_the_last_good_one(self):
        self.provide(text_reply("on a"), provider_route('{"error":{"message":"no"}}', status=400), text_reply("ok"))
        chat = self.chat()
        chat.ready()
        self.settled(chat, prompt("one", current_page={"url": "https://a.test/", "revision": 1}))
        self.assert_error(self.settled(chat, prompt("two", current_page={"url": "https://b.test/", "revision": 2})),
                          prefix="The agent run failed: ")
        self.settled(chat, prompt("three"))
        prompts = [system_prompt(b) for b in self.bodies()]
        self.assertIn("https://b.test/", prompts[1])
        self.assertIn("https://a.test/", prompts[2])
        self.assertNotIn("https://b.test/", prompts[2])


class Streaming(ChatCase):
    """A long answer in many small pieces, read by a reader that keeps up."""

    # Prose with something to escape now and then.
    ANSWER = ("The price of the Pro plan is listed under \"Plans\": 20 € a month.\n" * 6000)[:400_000]

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def stream(self, answer, delta=20, repeat=1):
        path = os.path.join(self.tmp.name, "stream-%d.sse" % len(os.listdir(self.tmp.name)))
        write_delta_stream(path, answer, delta, repeat)
        self.peers.provider.script([{"method": "POST", "path": "/v1/chat/completions",
                                     "content_type": "text/event-stream", "body_file": path,
                                     "chunk_size": 65536, "times": 1}])

    def read_prompt(self, chat, limit):
        """Reads one prompt's events as they come, keeping only the counts, the
        last progress line and the closing event; fails as soon as the output
        passes `limit` bytes."""
        fd = chat.proc.stdout.fileno()
        pending, total, progress, last_progress = b"", 0, 0, None
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                self.fail("output ended; stderr: %s" % chat.stderr())
            total += len(chunk)
            if total > limit:
                chat.proc.kill()
                self.fail("the prompt wrote more than %d bytes of events" % limit)
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for raw in lines:
                if raw.startswith(b'{"type":"assistant_progress"'):
                    progress += 1
                    last_progress = raw + b"\n"
                elif raw.startswith(b'{"type":"assistant"') or raw.startswith(b'{"type":"error"'):
                    self.assertEqual(pending, b"")
                    return total, progress, last_progress, check_event_line(raw + b"\n")

    def test_output_and_memory_grow_with_the_answer(self):
        # A pace no stream here reaches: the first piece, then what the flush
        # sends at the end of the call.
        answer = self.ANSWER
        self.stream(answer)
        chat = self.chat(env={"ILVO_CHAT_PROGRESS_INTERVAL_MS": "3600000"})
        chat.ready()
        before = peak_memory(chat.proc.pid)
        chat.send(prompt("Tell me everything"))
        size = len(answer.encode())
        total, progress, last, final = self.read_prompt(chat, 30 * size)
        self.assertEqual(final, {"type": "assistant", "content": answer})
        self.assertEqual(check_event_line(last), {"type": "assistant_progress", "content": answer})
        # The empty text a model call starts with, the first piece and the
        # flush; each is replaced in the queue by the next one when the chat's
        # writer has not taken it yet, as on a loaded machine it may not have.
        self.assertIn(progress, (1, 2, 3))
        self.assertLess(total, 3 * size)
        grown = peak_memory(chat.proc.pid) - before
        self.assertLess(grown, 40 * size, "peak memory grew by %d bytes for a %d-byte answer" % (grown, size))
        self.assertEqual(chat.finish()[:2], (0, []))

    def test_progress_comes_at_a_steady_pace(self):
        # The built-in pace, however fast the pieces come: the empty text the
        # call starts with, the first piece, at most one event per 40 ms after
        # it, and one more when the call ends.
        answer = self.ANSWER
        self.stream(answer)
        chat = self.chat()
        chat.ready()
        started = time.monotonic()
        chat.send(prompt("Tell me everything"))
        total, progress, last, final = self.read_prompt(chat, 1 << 40)
        elapsed = time.monotonic() - started
        self.assertEqual(final["content"], answer)
        self.assertEqual(check_event_line(last)["content"], answer)
        self.assertLessEqual(progress, 3 + elapsed / 0.040, (progress, elapsed))

    def test_no_progress_line_repeats_the_one_before(self):
        # A model that reasons before it answers streams empty text pieces,
        # here paced so that every interval passes between them; a model call
        # that only calls a tool (one the host does not have) leaves the next
        # one to begin with the same empty text. Each progress line must carry
        # a text other than the last one's.
        answer = "Done."
        pieces = 300

        def chat_completions(delta, finish=None):
            choice = {"index": 0, "delta": delta, **({"finish_reason": finish} if finish else {})}
            return "data: " + json.dumps({"choices": [choice]}) + "\n\n"

        def ollama(message, done=False):
            return json.dumps({"model": "m", "message": {"role": "assistant", **message}, "done": done,
                               **({"done_reason": "stop"} if done else {})}) + "\n"

        reasoning_sse = ([chat_completions({"reasoning_content": "step %d " % i, "content": ""}) for i in range(pieces)]
                         + [chat_completions({"content": answer}, "stop"), "data: [DONE]\n\n"])
        reasoning_ndjson = ([ollama({"content": "", "thinking": "step %d " % i}) for i in range(pieces)]
                            + [ollama({"content": answer}, done=True)])
        unknown_tool = [tool_call_reply("call-1", "lookup_offer", {"q": "offer"})]
        cases = [
            ("chat completions reasoning", "openai-compatible", [("/v1/chat/completions", reasoning_sse)]),
            ("ollama thinking", "ollama", [("/api/chat", reasoning_ndjson)]),
            ("model calls that only call a tool", "openai-compatible",
             [("/v1/chat/completions", unknown_tool), ("/v1/chat/completions", reasoning_sse)]),
        ]
        for name, provider, replies in cases:
            with self.subTest(name):
                self.peers.provider.reset()
                routes = []
                for i, (path, lines) in enumerate(replies):
                    body = os.path.join(self.tmp.name, "%s-%d" % (provider, i))
                    with open(body, "w") as f:
                        f.writelines(lines)
                    routes.append({"method": "POST", "path": path, "times": 1, "body_file": body,
                                   "content_type": "text/event-stream" if path.startswith("/v1") else
                                   "application/x-ndjson",
                                   "chunk_size": max(1, os.path.getsize(body) // len(lines)), "line_delay_ms": 1})
                self.peers.provider.script(routes)
                base_url = self.peers.provider.base_url + ("/v1" if provider != "ollama" else "")
                chat = self.chat(provider=provider, base_url=base_url, env={"ILVO_CHAT_PROGRESS_INTERVAL_MS": "1"})
                chat.ready()
                events = chat.answer(prompt("Think first"))
                self.assertEqual(events[-1], {"type": "assistant", "content": answer})
                texts = [e["content"] for e in events if e["type"] == "assistant_progress"]
                repeats = sum(1 for before, after in zip(texts, texts[1:]) if before == after)
                self.assertEqual(repeats, 0, "%d of %d progress lines repeat the one before" % (repeats, len(texts)))
                self.assertEqual(texts[-1], answer)
                self.assertEqual(chat.finish()[:2], (0, []))

    def test_a_stream_without_end_stops_at_the_response_limit(self):
        # More than the 8,000,000 bytes a reply may have: the prompt fails as
        # a run's would, and what it held and wrote stays near that size.
        self.stream(self.ANSWER, repeat=10)
        chat = self.chat(env={"ILVO_CHAT_PROGRESS_INTERVAL_MS": "3600000"})
        chat.ready()
        before = peak_memory(chat.proc.pid)
        chat.send(prompt("Go on forever"))
        total, progress, last, final = self.read_prompt(chat, 64 << 20)
        self.assertEqual(final, {"type": "error",
                                 "message": "The agent run failed: Provider response exceeded the size limit."})
        # The text streamed up to the limit was still reported.
        content = check_event_line(last)["content"]
        self.assertGreater(len(content), 1 << 20)
        self.assertTrue((self.ANSWER * 10).startswith(content))
        grown = peak_memory(chat.proc.pid) - before
        self.assertLess(grown, 64 << 20, "peak memory grew by %d bytes" % grown)
        self.provide(text_reply("fine"))
        self.assertEqual(self.settled(chat, prompt("again")), {"type": "assistant", "content": "fine"})


class StreamingFolds(unittest.TestCase):
    """Every fold of a streamed reply costs in proportion to its data: output
    bytes, peak memory and CPU time of the host at S, 4S and 16S, at
    loopback speed and at a real model's pace (one chunk per millisecond,
    with progress allowed once per millisecond, as a 40 ms pace meets a
    stream 40 times slower), read by a reader that keeps up and by one that
    pauses until the host has read the whole reply."""

    # The first size of each fold: characters, or reasoning detail entries.
    SIZES = {"text": 2000, "reasoning": 2000, "arguments": 2000, "details": 500, "mixed": 2000}
    # What may be spent without being a cost that outgrows the data: a few
    # pages of memory and a scheduler's slice of CPU, and a small linear
    # budget per unit of data and per chunk read, so that how many events a
    # fast reader happens to see at the smallest size, or a CPU clock that
    # counts in 10 ms ticks, cannot decide the outcome.
    FLOORS = {"output bytes": 4096, "peak memory": 8 << 20, "CPU seconds": 0.5}
    PER_UNIT = {"output bytes": 8, "peak memory": 256, "CPU seconds": 0}
    PER_CHUNK = {"output bytes": 0, "peak memory": 0, "CPU seconds": 200e-6}
    # `run` reads at loopback speed and writes nothing while it streams.
    PER_CHUNK_RUN = dict(PER_CHUNK, **{"CPU seconds": 60e-6})

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def assert_linear(self, what, fold, sizes, figures, per_chunk=PER_CHUNK):
        """Each metric at 16S within 1.5 times linear of S, beyond its floor
        and budget."""
        chunks = write_fold_stream(os.path.join(self.tmp.name, "count.sse"), fold, sizes[-1])
        for i, metric in enumerate(("output bytes", "peak memory", "CPU seconds")):
            small, large = figures[0][i], figures[-1][i]
            allowed = (1.5 * sizes[-1] / sizes[0] * max(small, 0) + self.FLOORS[metric] +
                       self.PER_UNIT[metric] * sizes[-1] + per_chunk[metric] * chunks)
            self.assertLessEqual(large, allowed, "%s: %s %s at sizes %s" % (what, metric, [f[i] for f in figures],
                                                                             sizes))

    def check_chat(self, fold):
        base = self.SIZES[fold]
        sizes = [base, 4 * base, 16 * base]
        for pace_ms in (0, 1):
            for paused in (False, True):
                what = "%s, %s, %s reader" % (fold, "paced" if pace_ms else "loopback", "paused" if paused else "fast")
                with self.subTest(what):
                    # Far past linear, the rest need not be read.
                    figures = [measure_chat_fold(EXE, fold, size, pace_ms, paused, interval_ms=1, tmp=self.tmp.name,
                                                 limit=64 * 16 * size + (1 << 20))
                               for size in sizes]
                    self.assert_linear(what, fold, sizes, figures)
                    if fold == "text":
                        # The answer's own bytes and a few copies of it.
                        for size, (output, _, _) in zip(sizes, figures):
                            self.assertLessEqual(output, 10 * size, "%s: %d bytes for %d" % (what, output, size))

    def test_text(self):
        self.check_chat("text")

    def test_reasoning(self):
        self.check_chat("reasoning")

    def test_arguments(self):
        self.check_chat("arguments")

    def test_details(self):
        self.check_chat("details")

    def test_mixed(self):
        self.check_chat("mixed")

    def test_a_paused_reader_holds_no_more_than_a_fast_one(self):
        # Pieces of one character: each a new text or preview, which replaces
        # the one a paused reader has not taken yet. What the host holds for
        # such a reader must stay what the events with news need, as it does
        # for one that keeps up, not grow with every piece replaced.
        for fold, size in (("text", 32000), ("arguments", 64000), ("mixed", 32000)):
            with self.subTest(fold):
                fast, paused = (measure_chat_fold(EXE, fold, size, paused=p, interval_ms=1, tmp=self.tmp.name,
                                                  piece=1)[1] for p in (False, True))
                # A few pages of allocator noise between two processes.
                self.assertLessEqual(paused, fast + (5 << 19), "peak memory grew by %d bytes for a paused reader "
                                     "and %d for a fast one, %d one-byte pieces" % (paused, fast, size))

    def test_run(self):
        # `run` writes only the answer: its cost of each fold is memory and time.
        for fold in FOLDS:
            base = self.SIZES[fold]
            sizes = [base, 4 * base, 16 * base]
            with self.subTest(fold):
                floor = measure_run_fold(EXE, fold, 1, tmp=self.tmp.name)[1]
                figures = [(0, memory - floor, cpu) for _, memory, cpu in
                           (measure_run_fold(EXE, fold, size, tmp=self.tmp.name) for size in sizes)]
                self.assert_linear("run, " + fold, fold, sizes, figures, self.PER_CHUNK_RUN)


class LlamaServer(unittest.TestCase):
    """One chat against llama-server on the tiny GGUF as an openai-compatible provider."""

    def setUp(self):
        llama_dir = os.environ.get("ILVO_LLAMA_DIR", os.path.expanduser("~/.cache/ilvo/llama-openmp-off"))
        gguf_dir = os.environ.get("ILVO_TINY_GGUF_DIR", "/tmp/ilvo-tiny-gguf")
        model = os.path.join(gguf_dir, "qwen25-tools.gguf")
        if not os.path.exists(model):
            os.makedirs(gguf_dir, exist_ok=True)
            subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests", "peers", "make_tiny_gguf.py"),
                            "--llama-src", os.path.join(llama_dir, "src"), "--out", model], check=True)
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        # Random weights never choose to stop: greedy sampling with a push
        # towards <|im_end|> ends the answer after a few tokens.
        self.server = subprocess.Popen(
            [os.path.join(llama_dir, "build", "bin", "llama-server"), "-m", model, "--host", "127.0.0.1", "--port",
             str(port), "-t", "2", "-c", "8192", "-np", "1", "--jinja", "--no-warmup",
             "--temp", "0", "--logit-bias", "151645+2"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.server.wait)
        self.addCleanup(self.server.kill)
        self.url = "http://127.0.0.1:%d" % port
        wait_until_healthy(self.server, self.url)
        self.peers = Peers()
        self.addCleanup(self.peers.__exit__)

    def test_a_prompt_is_answered(self):
        chat = Chat(EXE, self.peers, model="tiny", base_url=self.url + "/v1")
        self.addCleanup(chat.__exit__)
        chat.ready()
        events = chat.answer(prompt("Say hello."))
        usage = [e["usage"] for e in events if e["type"] == "usage"]
        self.assertEqual(events[-1]["type"], "assistant", events[-1])
        self.assertEqual([u["model_call"] for u in usage], [1])
        self.assertEqual(chat.finish()[:2], (0, []))


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main()
