#!/usr/bin/env python3
"""Builds each fuzz target's seed corpus from the project's own golden files
and test tables (plus a few hand-written protocol sessions), into
OUT_DIR/<target>/. Seeds are named by their content's hash, so rerunning
only adds what is new.

Usage: make_corpus.py SOURCE_DIR OUT_DIR
"""
import hashlib
import json
import pathlib
import sys

SRC = pathlib.Path(sys.argv[1])
OUT = pathlib.Path(sys.argv[2])


def seed(target, data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogatepass")
    folder = OUT / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def table(path):
    path = SRC / path
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").split("\n") if line.strip()]


def record_names():
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    import list_records
    return list_records.declared(SRC)[1]


def full_names(short, names):
    return [n for n in names if n == short or n.endswith("::" + short)]


def written_database(write):
    """The bytes of a file of small pages that `write` filled through a connection."""
    import os
    import sqlite3
    import tempfile
    fd, path = tempfile.mkstemp(suffix=".sqlite3")
    os.close(fd)
    try:
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA page_size = 512")
        write(db)
        db.close()
        return pathlib.Path(path).read_bytes()
    finally:
        os.remove(path)


def small_database(damage):
    def write(db):
        db.execute("CREATE TABLE profiles (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, note TEXT)")
        db.execute("CREATE TABLE messages (id TEXT PRIMARY KEY, body TEXT, score REAL, data BLOB)")
        for i in range(60):
            db.execute("INSERT INTO profiles (name, note) VALUES (?, ?)", ("p%d" % i, "n" * (i * 13 % 900)))
            db.execute("INSERT INTO messages VALUES (?, ?, ?, ?)", ("m%d" % i, "b" * i, i / 7, bytes([i]) * 3))
        db.execute("DELETE FROM profiles WHERE id % 5 = 0")
        # A version the recovery upgrades, so that a file it cannot read goes on to its pages.
        db.execute("PRAGMA user_version = 45")
    data = bytearray(written_database(write))
    if damage == "header":
        data[16:18] = b"\x03\x00"
    elif damage == "page":
        data[512:1024] = bytes(range(256)) * 2
    return bytes(data)


def small_agent_tables():
    """Tables of the agent database's own shapes in small pages, two of them
    of one shape, written with secure_delete off after edits and deletions
    (so free pages hold stale and deleted rows), for the agent_db_damage
    target to damage."""
    def write(db):
        db.execute("PRAGMA secure_delete = OFF")
        for table, first in (("chat_conversations", "session_id"), ("chat_messages", "conversation_id")):
            db.execute("CREATE TABLE %s (id TEXT PRIMARY KEY, %s TEXT NOT NULL, position INTEGER NOT NULL, "
                       "a TEXT NOT NULL, b TEXT NOT NULL, c TEXT, d TEXT, e TEXT)" % (table, first))
        db.execute("CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, request_id INTEGER NOT NULL, "
                   "created_at INTEGER NOT NULL, event TEXT NOT NULL, payload_json TEXT NOT NULL)")
        for i in range(120):
            if i < 40:
                db.execute("INSERT INTO chat_conversations VALUES (?, 'g', ?, 't', '', NULL, NULL, NULL)",
                           ("c%d" % i, i))
            db.execute("INSERT INTO chat_messages VALUES (?, ?, ?, 'user', ?, NULL, NULL, NULL)",
                       ("m%d" % i, "c%d" % (i % 40), i, "x" * (i * 7 % 300)))
            db.execute("INSERT INTO events (request_id, created_at, event, payload_json) VALUES (1, ?, 'e', '{}')",
                       (i,))
        db.execute("UPDATE chat_messages SET b = b || 'edited' WHERE rowid % 4 = 0")
        db.execute("DELETE FROM chat_messages WHERE rowid % 3 = 0")
        db.execute("DELETE FROM events WHERE id > 60")
        db.execute("PRAGMA user_version = 45")
    return written_database(write)


def small_database_with_log():
    """A file of small pages and its write-ahead log holding three commits,
    read while the writer still holds them (no checkpoint)."""
    import os
    import sqlite3
    import tempfile
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "a.sqlite3")
    try:
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA page_size = 512")
        db.execute("PRAGMA journal_mode = WAL")
        db.execute("PRAGMA wal_autocheckpoint = 0")
        db.execute("CREATE TABLE k (id INTEGER PRIMARY KEY, v TEXT)")
        db.executemany("INSERT INTO k (v) VALUES (?)", [("v" * (i % 90),) for i in range(200)])
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        db.execute("UPDATE k SET v = 'updated' WHERE id % 3 = 0")
        db.execute("DELETE FROM k WHERE id > 150")
        db.executemany("INSERT INTO k (v) VALUES (?)", [("w" * (i % 200),) for i in range(40)])
        with open(path, "rb") as f:
            main_bytes = f.read()
        with open(path + "-wal", "rb") as f:
            log = f.read()
        db.close()
        return main_bytes, log
    finally:
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)


def main():
    names = record_names()
    rpc = table("ilvo-tools/client/tests/data/rpc_corpus.jsonl")
    tables = rpc + table("ilvo-ai-host/host/tests/data/tool_args_corpus.jsonl") + \
        table("brask/decision/tests/data/decision_corpus.jsonl")

    # kit::json: every JSON text of the tables and the data folders.
    for case in tables + table("kit/tests/data/json/writer_cases.jsonl"):
        seed("json_value", case["input"])
    for path in sorted(SRC.glob("*/tests/data/**/*.json")) + sorted(SRC.glob("*/*/tests/data/**/*.json")):
        if "build" not in path.parts and path.stat().st_size < 200_000:
            seed("json_value", path.read_bytes())

    # Records: the table's target names a type of the generated list.
    for case in tables:
        for name in full_names(case["target"].split("<")[0], names):
            seed("json_records", name + "\n" + case["input"])

    for case in table("kit/tests/data/url/inputs.jsonl"):
        seed("url", case["input"])
        seed("url", case["input"] + "\nhttps://user:pw@example.com:8080/a/b/c?q=1#f")
    seed("url", "file:///tmp/a%2e%2e/b")
    seed("url", "../../etc/passwd\nfile:///home/user/x/y")

    # Observations as the browser sends them.
    observations, finds = [], []
    for case in rpc:
        try:
            value = json.loads(case["input"])
        except ValueError:
            continue
        if case["target"] == "RpcResponse<ObservationOperationData>" and isinstance(value, dict) \
                and isinstance(value.get("data"), dict):
            observations.append(value["data"])
        if case["target"] == "RpcResponse<ObservationFindData>" and isinstance(value, dict) \
                and isinstance(value.get("data"), dict):
            finds.append(value["data"])
        if case["target"] == "ObservationFindData":
            finds.append(value)
    pages = [o["page"] for o in observations if "page" in o]
    for case in rpc:
        if case["target"] == "PageObservation" and pages:
            try:
                observations.append({"page": pages[0], "observation": json.loads(case["input"])})
            except ValueError:
                pass
    for o in observations:
        text = json.dumps(o)
        for head in ("", "12000 24 0", "512 2 0 price shipping", "2000 5 1 Email", "32768 100 0 the"):
            seed("page_read", head + "\n" + text)
        seed("host_page_results", "0 semantic requested\n" + text)
        seed("host_page_results", "0 hybrid\n" + text)
    for f in finds:
        seed("host_page_results", "1\n" + json.dumps(f))

    # Provider streams: the dialect follows the file name.
    dialects = {"responses": 0, "chat": 1, "stop_chat": 2, "messages": 3, "stop_messages": 3, "gemini": 4,
                "ollama": 5}
    for path in sorted((SRC / "brask/harness/tests/data/streams").glob("*")):
        kind = next((k for prefix, k in sorted(dialects.items(), key=lambda p: -len(p[0]))
                     if path.name.startswith(prefix)), 0)
        body = path.read_text(encoding="utf-8")
        for piece in (1, 7, 4096):
            seed("provider_stream", f"{kind} {piece}\n{body}")

    # The evaluate worker's request line.
    for path in sorted((SRC / "brask/decision/tests").rglob("*.jsonl")):
        for line in path.read_text(encoding="utf-8").split("\n"):
            if '"request"' in line and '"backend"' in line:
                seed("evaluate_request", line + "\n")
    seed("evaluate_request", json.dumps({
        "request": {"model": "m", "questions": {"q1": {"type": "noul", "text": "Is it?"},
                                                 "q2": {"type": "choice", "text": "Which?", "choices": ["a", "b"]},
                                                 "q3": {"type": "score", "text": "How much?"}}},
        "backend": {"type": "openai", "endpoint": "https://api.example.com/v1"}, "api_key": "k"}) + "\n")

    # Tokenizer files and a text after a NUL byte.
    for path in sorted((SRC / "tarnel/runner/tests/data/tokenizers").glob("*.json")):
        if path.name == "expectations.json":
            continue
        for text in ("Hello, world! ", "naïve café 123 [MASK] <s>", "  \t\n multiple   spaces", "日本語のテキスト"):
            seed("tokenizer", path.read_bytes() + b"\0" + text.encode())

    # One configuration of each decision model kind, as the runner's tests
    # write them, and the NLI one whose class column is the largest integer.
    templates = {"choice": {"with_description": "{instructions} : {option}", "without_description": "{label}"},
                 "score": "{level} {description}", "noul_pair": "{instructions} {description}",
                 "noul_single": "{instructions}"}
    nli = {"engine": "onnx", "layout": "nli-pairs-v1", "max_len": 12,
           "special_tokens": {"cls": 1, "sep": 2, "pad": 0}, "classes": {"entailment": 1, "not_entailment": 0},
           "templates": templates}
    presets = {"safety": {"type": "choice", "instructions": "is it safe",
                          "criteria": {"safe": None, "controversial": None, "unsafe": None}},
               "unsafe": {"type": "noul", "instructions": "is it unsafe"},
               "unsafe_strict": {"type": "noul", "instructions": "is it unsafe at all"},
               "category": {"type": "choice", "instructions": "which", "criteria": ["red", "blue"]}}
    configs = [
        {"engine": "onnx", "layout": "decider-slots-v1", "contract": {"seq_multiple": 4}, "max_ctx_tokens": 6,
         "max_options": 4, "min_options": 2, "max_levels": 4, "isolated_levels": True,
         "isolated_row_temperature": 1500, "index_arrays_min_len": 100, "neutralize_none": False,
         "independent_rows": True, "labels": {"narrow": 4, "strings": ["A", "B", "C", "D"], "ids": [5, 6, 7, 8],
                                              "open_ids": [9]}, "special_tokens": {"pad": 0}},
        {"engine": "onnx", "layout": "tovik-pointer-v1", "contract": {"seq_multiple": 8}, "max_state_tokens": 16,
         "max_row_tokens": 64, "min_options": 2, "max_options": 5,
         "special_tokens": {"state": 100, "question": 101, "option_open": 102, "option_close": 103, "decide": 104,
                            "pad": 0}},
        {"engine": "onnx", "layout": "decision-endpoint-v1", "contract": {"seq_multiple": 4},
         "prompt_version": "structured-segmented-candidate-endpoints-global-query-v2", "max_row_tokens": 400,
         "min_options": 2, "max_options": 4, "max_score_levels": 5, "choice_null_description": "key", "pad": 0},
        {"engine": "onnx", "layout": "qwen3guard-gen-v1", "preset_only": True, "questions": presets,
         "templates": {"prompt_head": "[CLS] the sky : ", "prompt_tail": " [SEP] "},
         "candidates": {"safety": {"labels": ["safe", "controversial", "unsafe"], "ids": [10, 11, 12]},
                        "category": {"labels": ["red", "blue"], "ids": [13, 14]}},
         "max_len": 40, "special_tokens": {"pad": 0}},
        nli,
        dict(nli, classes={"entailment": 18446744073709551615, "not_entailment": 0}),
        {"engine": "onnx", "layout": "gliclass-uni-v1", "max_len": 24, "sanitize": ["<ctl>"],
         "special_tokens": {"cls": 1, "sep": 2, "pad": 0, "label": 3, "label_text": "[MASK]",
                            "text_sep_text": "[SEP]"}},
        {"engine": "onnx", "layout": "melvar-markers-v1", "max_len": 64, "head_max_len": 32,
         "special_tokens": {"cls": 1, "sep": 2, "pad": 0, "mask": 3, "mask_text": "[MASK]"}},
        {"engine": "onnx", "layout": "von-option-marker-v1", "max_len": 20, "min_markers": 2,
         "special_tokens": {"cls": 1, "sep": 2, "mask": 3, "pad": 0, "mask_text": "[MASK]", "sep_text": "[SEP]"},
         "noul": {"row_order": ["true", "false"], "default_true": "yes", "default_false": "no",
                  "zero_shot_prior": {"a": 0.5, "b": 0.25}}},
    ]
    for config in configs:
        seed("model_configs", json.dumps(config))

    # Hand-written sessions of the line protocols.
    mcp = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "c", "version": "1"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
        {"jsonrpc": "2.0", "id": "a", "method": "tools/call", "params": {"name": "echo", "arguments": {"x": 1}}},
        {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "fail", "arguments": {}}},
        {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "a"}},
        {"jsonrpc": "2.0", "id": 4, "method": "ping"},
        {"jsonrpc": "2.0", "id": 5, "method": "server/discover"},
    ]
    seed("mcp_stdin", "".join(json.dumps(m) + "\n" for m in mcp))
    seed("mcp_stdin", json.dumps(mcp[0]) + "\n" + json.dumps(mcp[3]) + "\n" + json.dumps(mcp[3]))
    seed("mcp_stdin", "not json\n[]\n{}\n" + json.dumps(mcp[4]) + "\n")
    models = [
        {"id": "1", "method": "echo", "params": {"a": [1, 2]}},
        {"id": "2", "method": "fail"},
        {"id": "3", "method": "unknown", "params": {}},
        {"id": "4", "method": "cancel", "params": {"requestId": "1"}},
        {"id": "5", "method": "providers.list", "params": {}},
    ]
    seed("models_agent", "".join(json.dumps(m) + "\n" for m in models))
    seed("models_agent", json.dumps(models[0]) + "\n" + json.dumps(models[0]) + "\nnot json\n")

    # Chat request lines, each also the text of the event lines written.
    page = {"session_id": "s1", "url": "https://example.com/a", "revision": 3}
    chat = [
        {"type": "prompt", "content": "What does this page sell?", "current_page": page,
         "response_call_limit": 8, "response_token_budget": 0},
        {"content": "Hi \"there\"\n\u00e9\ud83d\ude00", "type": "prompt", "system_prompt": "Be brief."},
        {"type": "restore", "messages": [{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"}]},
        {"type": "clear"},
        {"type": "prompt", "content": "x", "response_call_limit": 513},
    ]
    seed("chat_lines", "".join(json.dumps(m) + "\n" for m in chat))
    seed("chat_lines", "plain text\n-new call \u2028 \\ \"q\"\n" + json.dumps(chat[0]) + "\n")
    prompts = SRC / "ilvo-ai-host/host/tests/data/chat_prompts.json"
    if prompts.exists():
        seed("chat_lines", prompts.read_text(encoding="utf-8"))

    # Runtime control lines; the model of the last catalog row is installed.
    installed = json.loads((SRC / "brask/catalogs/local-models.json").read_text(encoding="utf-8"))
    installed = (installed if isinstance(installed, list) else installed["models"])[-1]["id"]
    seed("runtime_control", "".join(json.dumps({"action": a, "modelId": m}) + "\n" for a, m in (
        ("start", installed), ("start", installed), ("stop", installed), ("start", "nope"), ("deny", "nope"), ("stop", "nope"), ("start", "nope"),
        ("stop", "never-started"))))
    seed("runtime_control", '["stop","x"]\n{"action":"start","modelId":"y"}\n{"action":"jump","modelId":"y"}\n')
    seed("runtime_control", '{"action":"start"}\n')

    # Runtime HTTP requests as clients send them.
    def http(method, path, body="", headers="Host: 127.0.0.1:4242\r\n"):
        length = f"Content-Length: {len(body.encode())}\r\n" if body or method == "POST" else ""
        return f"{method} {path} HTTP/1.1\r\n{headers}{length}\r\n{body}"
    chat_body = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}], "stream": False,
                            "options": {"num_ctx": 2048, "num_predict": 16, "temperature": 0}})
    for request in (
            http("GET", "/api/tags"),
            http("GET", "/api/tags", headers="Host: localhost:4242\r\nOrigin: http://localhost:4242\r\n"),
            http("GET", "/api/tags", headers="Host: 127.0.0.1:4242\r\nHost: evil.example\r\n"),
            http("POST", "/api/chat", chat_body),
            http("POST", "/api/generate", json.dumps({"model": "m", "prompt": "p", "system": "s", "format": "json"})),
            http("POST", "/api/generate", '{"model":"m","prompt":"p","raw":true,"think":true}'),
            http("POST", "/api/chat", chat_body, headers="Host: 127.0.0.1:4242\r\nTransfer-Encoding: chunked\r\n"),
            http("DELETE", "/api/tags"),
            "GET /api/tags HTTP/1.0\r\n\r\n",
            "GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1:4242\r\n"):
        seed("runtime_http", request)

    # Agent database columns: "COLUMN\nTEXT".
    for column, text in (
            ("pages", "[]"), ("projects", "[]"), ("global_chat", "{}"), ("chat_configuration", "{}"),
            ("completed_work", "{}"), ("decision", "{}"), ("usage", "{}"),
            ("provider_options", '{"provider":"oxylabs","mode":"standard"}'),
            ("fingerprint", "{}")):
        seed("agent_db_rows", column + "\n" + text)

    # Database files for the page reader: small pages, so that a file of a
    # few tables has interior pages, overflow chains and a freelist.
    for damage in (None, "header", "page"):
        seed("agent_db_pages", small_database(damage))
    # A sound file behind its damages (count, then page, kind and fill of each).
    tables = small_agent_tables()
    for damages in (b"\x00\x00\x02\x00\x07", b"\x02\x00\x05\x01\x01\x00\x09\x00\x03\x00\x01\x03\x00",
                    b"\x00\x00\x01\x04\x00"):
        seed("agent_db_damage", damages + tables)
    # A file and its log: as SQLite wrote them, and to be signed again.
    db, wal = small_database_with_log()
    for flags in (0, 1, 3):
        seed("agent_db_wal", bytes([flags]) + len(db).to_bytes(3, "little") + b"\0" + db + wal)


if __name__ == "__main__":
    main()
