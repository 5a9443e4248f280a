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

    # Agent database columns: "COLUMN\nTEXT".
    for column, text in (
            ("pages", "[]"), ("projects", "[]"), ("global_chat", "{}"), ("chat_configuration", "{}"),
            ("completed_work", "{}"), ("decision", "{}"), ("usage", "{}"),
            ("provider_options", '{"provider":"oxylabs","mode":"standard"}'),
            ("fingerprint", "{}")):
        seed("agent_db_rows", column + "\n" + text)


if __name__ == "__main__":
    main()
