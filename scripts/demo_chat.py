#!/usr/bin/env python3
"""A short `ilvo-ai-host chat` that needs no browser and no model.

Starts the fake browser (a weather page) and the fake provider (two scripted
answers, the second after one browser tool call), starts the chat as the
browser app does, types three request lines the way the app sends them and
prints every line that comes back.

    scripts/demo_chat.py ILVO_AI_HOST_PROGRAM
"""
import contextlib
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
sys.path.insert(0, ROOT)

from chat_ui import (WEATHER_OBSERVATION, Chat, Peers, browser_route, provider_route, text_reply,  # noqa: E402
                     tool_call_reply)
from scripts.demo import stops_deferred, unwind_on_sigterm  # noqa: E402

def show(direction, line):
    text = line.decode("utf-8").rstrip("\n") if isinstance(line, bytes) else line
    if len(text) > 200:
        text = text[:200] + " …"
    print(direction, text)


def main():
    exe = sys.argv[1]
    # A stop by SIGTERM ends the chat and the peers as an error does.
    unwind_on_sigterm()
    with contextlib.ExitStack() as started:
        # A stop while a peer or the chat starts lands once it is in the
        # stack, which ends it.
        with stops_deferred():
            peers = started.enter_context(Peers())
        observe = browser_route("POST", "/v1/navigate/observe", WEATHER_OBSERVATION, "r-nav")
        peers.browser.script(Peers.browser_routes(observe))
        peers.provider.script([
            provider_route(text_reply("Hello! Ask me about any page you have open.")),
            provider_route(tool_call_reply("call-1", "ilvo_begin_task",
                                           {"task": "interact", "url": "https://example.test/weather"})),
            provider_route(text_reply("Oslo has light snow today, -3 °C with a light wind.")),
        ])
        print("$ ilvo-ai-host chat --session-id A --provider openai-compatible --model demo-model")
        with stops_deferred():
            chat = started.enter_context(Chat(exe, peers, ["--session-id", "A"], model="demo-model"))
        chat.ready()
        show("<", chat.lines[-1])
        requests = [
            {"type": "prompt", "content": "Hi there"},
            {"type": "prompt", "content": "What is the weather in Oslo?",
             "current_page": {"session_id": "A", "url": "https://example.test/weather", "revision": 3}},
            {"type": "clear"},
        ]
        for request in requests:
            line = json.dumps(request, ensure_ascii=False, separators=(",", ":"))
            show(">", line)
            seen = len(chat.lines)
            chat.answer(request)
            for raw in chat.lines[seen:]:
                show("<", raw)
        status, _, err = chat.finish()
        print("exit status", status, err.strip() if status else "")
        return status


if __name__ == "__main__":
    sys.exit(main())
