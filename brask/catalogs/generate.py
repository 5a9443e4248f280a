#!/usr/bin/python3
"""Writes the three built-in catalogs of this folder.

    /usr/bin/python3 brask/catalogs/generate.py          # write
    /usr/bin/python3 brask/catalogs/generate.py --check  # compare, write nothing

The output is committed; the build only embeds the files. Running the script
again writes the same bytes.

What is authored here by hand: the catalog headers, the verified providers,
the reviewed OpenAI rows, the local and decision model rows (ids, names,
architectures, revisions, engines). What is generated, deterministically from
the ids: the imported `model_info` table, and the download details of the
local and decision models (sizes, digests, dates, addresses). The digests and
revisions are plainly synthetic (SHA-1/SHA-256 of a fixed phrase and the id):
no real file matches them.
"""

import hashlib
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def digest(kind, *parts):
    text = "brask synthetic catalog " + kind + " " + "/".join(str(p) for p in parts)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def revision(*parts):
    text = "brask synthetic catalog revision " + "/".join(str(p) for p in parts)
    return hashlib.sha1(text.encode("utf-8")).hexdigest()


def number(kind, key, low, high):
    """A stable whole number in [low, high] drawn from the key."""
    return low + int(digest(kind, key)[:12], 16) % (high - low + 1)


def pick(kind, key, choices):
    return choices[number(kind, key, 0, len(choices) - 1)]


def date(kind, key, first_year, last_year, last_month=12):
    year = number(kind + "-year", key, first_year, last_year)
    month = number(kind + "-month", key, 1, last_month if year == last_year else 12)
    day = number(kind + "-day", key, 1, 28)
    return "%04d-%02d-%02d" % (year, month, day)


def text(value):
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


def write(name, value):
    with open(os.path.join(HERE, name), "w", encoding="utf-8", newline="\n") as f:
        f.write(text(value))


def check(name, value):
    """The committed text is Python's own dump of itself, and what this script writes."""
    with open(os.path.join(HERE, name), encoding="utf-8", newline="") as f:
        committed = f.read()
    ok = True
    if text(json.loads(committed)) != committed:
        print("%s: not json.dumps(indent=2, ensure_ascii=False) plus a newline" % name)
        ok = False
    if text(value) != committed:
        print("%s: differs from the generator's output" % name)
        ok = False
    return ok


# ------------------------------------------------------ provider catalog

VERIFIED = [
    ("openai", "responses", [
        ("gpt-5.6-sol", "GPT-5.6 Sol"), ("gpt-5.6-terra", "GPT-5.6 Terra"), ("gpt-5.6-luna", "GPT-5.6 Luna"),
        ("gpt-5.5", "GPT-5.5"), ("gpt-5.4", "GPT-5.4"), ("gpt-5.4-mini", "GPT-5.4 Mini"),
        ("gpt-5.3-codex", "GPT-5.3 Codex")]),
    ("anthropic", "messages", [
        ("claude-sonnet-5", "Claude Sonnet 5"), ("claude-haiku-4-5-20251001", "Claude Haiku 4.5"),
        ("claude-opus-5", "Claude Opus 5")]),
    ("gemini", "generate-content", [
        ("gemini-3.7-flash", "Gemini 3.7 Flash"), ("gemini-3.1-flash-lite", "Gemini 3.1 Flash Lite")]),
    ("openrouter", "chat-completions", [
        ("openai/gpt-5.6-terra", "OpenAI: GPT-5.6 Terra"), ("anthropic/claude-sonnet-5", "Anthropic: Claude Sonnet 5"),
        ("google/gemini-3.7-flash", "Google: Gemini 3.7 Flash")]),
]

EFFORTS_6 = ["none", "low", "medium", "high", "xhigh", "max"]
EFFORTS_5 = ["low", "medium", "high", "xhigh", "max"]
EFFORTS_3 = ["low", "medium", "high"]
SPEEDS_3 = ["standard", "priority", "flex"]
SPEEDS_2 = ["standard", "priority"]
SPEEDS_1 = ["standard"]

REVIEWED = [
    ("gpt-6.1-sol", "GPT-6.1 Sol", EFFORTS_5, SPEEDS_3),
    ("gpt-6-astra", "GPT-6 Astra", EFFORTS_5, SPEEDS_3),
    ("gpt-6-sol", "GPT-6 Sol", EFFORTS_6, SPEEDS_3),
    ("gpt-6-luna", "GPT-6 Luna", EFFORTS_6, SPEEDS_3),
    ("gpt-5.6-sol", "GPT-5.6 Sol", EFFORTS_6, SPEEDS_3),
    ("gpt-5.6-terra", "GPT-5.6 Terra", EFFORTS_6, SPEEDS_3),
    ("gpt-5.6-luna", "GPT-5.6 Luna", EFFORTS_6, SPEEDS_3),
    ("gpt-5.6", "GPT-5.6", EFFORTS_6, SPEEDS_3),
    ("gpt-5", "GPT-5", EFFORTS_3, SPEEDS_3),
    ("gpt-5-mini", "GPT-5 Mini", EFFORTS_3, SPEEDS_3),
    ("gpt-5-nano", "GPT-5 Nano", EFFORTS_3, SPEEDS_3),
    ("gpt-5.1", "GPT-5.1", EFFORTS_3, SPEEDS_3),
    ("gpt-5.2", "GPT-5.2", EFFORTS_3, SPEEDS_3),
    ("gpt-5.4", "GPT-5.4", EFFORTS_3, SPEEDS_3),
    ("gpt-5.4-mini", "GPT-5.4 Mini", EFFORTS_3, SPEEDS_3),
    ("gpt-5.4-nano", "GPT-5.4 Nano", EFFORTS_3, SPEEDS_3),
    ("gpt-5.5", "GPT-5.5", EFFORTS_3, SPEEDS_3),
    ("o1", "o1", EFFORTS_3, SPEEDS_1),
    ("o1-mini", "o1-mini", EFFORTS_3, SPEEDS_1),
    ("o3", "o3", EFFORTS_3, SPEEDS_3),
    ("o3-mini", "o3-mini", EFFORTS_3, SPEEDS_1),
    ("o4-mini", "o4-mini", EFFORTS_3, SPEEDS_3),
    ("gpt-4.1", "GPT-4.1", [], SPEEDS_2),
    ("gpt-4.1-mini", "GPT-4.1 Mini", [], SPEEDS_2),
    ("gpt-4.1-nano", "GPT-4.1 Nano", [], SPEEDS_2),
    ("gpt-4o", "GPT-4o", [], SPEEDS_2),
    ("gpt-4o-mini", "GPT-4o Mini", [], SPEEDS_2),
    ("gpt-5-pro", "GPT-5 Pro", [], SPEEDS_1),
    ("gpt-5.2-pro", "GPT-5.2 Pro", [], SPEEDS_1),
    ("gpt-5.4-pro", "GPT-5.4 Pro", [], SPEEDS_1),
    ("gpt-5.5-pro", "GPT-5.5 Pro", [], SPEEDS_1),
    ("gpt-5-chat-latest", "GPT-5 Chat Latest", [], SPEEDS_1),
]
SOURCED = 8  # the first rows, gpt-6.1-sol to gpt-5.6, link their documentation page


def reviewed_openai():
    models = {}
    for i, (model_id, name, efforts, speeds) in enumerate(REVIEWED):
        row = {
            "displayName": name,
            "reasoningEfforts": efforts,
            "speeds": speeds,
            "status": "active",
            "defaultReasoning": "medium" if efforts else None,
            "defaultSpeed": "standard",
        }
        if i < SOURCED:
            row["source"] = "https://platform.openai.com/docs/models/" + model_id
        models[model_id] = row
    return {"schemaVersion": 1, "revision": 1, "reviewedAt": "2026-10-07", "models": models}


OPENAI_MORE = [
    "o1-pro", "gpt-4o-2024-08-06", "gpt-5.3-chat-latest", "gpt-5.2-codex", "gpt-5.2-chat-latest",
    "gpt-5.1-codex-mini", "gpt-5.1-codex-max", "gpt-5.1-codex", "gpt-5.1-chat-latest", "gpt-5-codex",
    "gpt-4o-audio-preview", "gpt-4-turbo", "gpt-4", "gpt-3.5-turbo", "o3-pro", "o3-deep-research",
    "o4-mini-deep-research", "codex-mini-latest", "gpt-4o-search-preview", "gpt-4o-mini-search-preview",
]

ANTHROPIC_IDS = [
    "claude-sonnet-5", "claude-haiku-4-5-20251001", "claude-opus-5", "claude-haiku-4-5",
    "claude-sonnet-4-5-20250929", "claude-sonnet-4-5", "claude-opus-4-1-20250805", "claude-opus-4-1",
    "claude-opus-4-20250514", "claude-opus-4-0", "claude-sonnet-4-20250514", "claude-sonnet-4-0",
    "claude-3-7-sonnet-20250219", "claude-3-7-sonnet-latest", "claude-3-5-haiku-20241022",
    "claude-3-5-haiku-latest", "claude-3-haiku-20240307",
]


def gemini_ids():
    ids = ["gemini-3.7-flash", "gemini-3.1-flash-lite", "gemini-2.5-pro"]
    for version in ["3.7", "3.5", "3.1", "3.0", "2.5", "2.0", "1.5"]:
        for variant in ["pro", "flash", "flash-lite", "pro-preview", "flash-preview", "flash-image"]:
            model_id = "gemini-%s-%s" % (version, variant)
            if model_id not in ids and len(ids) < 39:
                ids.append(model_id)
    return ids


OPENROUTER_OWNERS = [
    ("meta-llama", "Meta", ["llama-4-maverick", "llama-4-scout", "llama-3.3-70b-instruct", "llama-3.1-405b-instruct",
                            "llama-3.1-8b-instruct", "llama-3.2-3b-instruct", "llama-3.2-1b-instruct",
                            "llama-guard-4-12b"]),
    ("mistralai", "Mistral", ["mistral-large-2411", "mistral-medium-3.1", "mistral-small-3.2-24b-instruct",
                              "codestral-2508", "devstral-medium", "devstral-small", "ministral-8b", "ministral-3b",
                              "pixtral-large-2411", "magistral-medium-2506", "magistral-small-2506"]),
    ("deepseek", "DeepSeek", ["deepseek-chat-v3.1", "deepseek-r1", "deepseek-r1-0528", "deepseek-v3.2-exp",
                              "deepseek-chat", "deepseek-prover-v2", "deepseek-r1-distill-llama-70b"]),
    ("qwen", "Qwen", ["qwen3-235b-a22b", "qwen3-32b", "qwen3-30b-a3b", "qwen3-14b", "qwen3-8b", "qwen3-coder",
                      "qwen3-max", "qwen-plus", "qwen-turbo", "qwen2.5-vl-72b-instruct", "qwen3-next-80b-a3b-instruct"]),
    ("x-ai", "xAI", ["grok-4", "grok-4-fast", "grok-3", "grok-3-mini", "grok-code-fast-1"]),
    ("cohere", "Cohere", ["command-a", "command-r-plus-08-2024", "command-r-08-2024", "command-r7b-12-2024"]),
    ("nvidia", "NVIDIA", ["llama-3.3-nemotron-super-49b-v1.5", "nemotron-nano-9b-v2", "llama-3.1-nemotron-70b-instruct"]),
    ("microsoft", "Microsoft", ["phi-4", "phi-4-reasoning-plus", "phi-4-multimodal-instruct", "mai-ds-r1"]),
    ("amazon", "Amazon", ["nova-pro-v1", "nova-lite-v1", "nova-micro-v1", "nova-premier-v1"]),
    ("moonshotai", "MoonshotAI", ["kimi-k2", "kimi-k2-0905", "kimi-dev-72b"]),
    ("z-ai", "Z.AI", ["glm-4.6", "glm-4.5", "glm-4.5-air", "glm-4.5v"]),
    ("perplexity", "Perplexity", ["sonar", "sonar-pro", "sonar-reasoning", "sonar-reasoning-pro", "sonar-deep-research"]),
    ("ai21", "AI21", ["jamba-large-1.7", "jamba-mini-1.7"]),
    ("inception", "Inception", ["mercury", "mercury-coder"]),
    ("baidu", "Baidu", ["ernie-4.5-300b-a47b", "ernie-4.5-21b-a3b"]),
    ("minimax", "MiniMax", ["minimax-m2", "minimax-m1"]),
    ("liquid", "Liquid", ["lfm-7b", "lfm-3b"]),
    ("nousresearch", "Nous", ["hermes-4-405b", "hermes-4-70b", "hermes-3-llama-3.1-70b"]),
    ("arcee-ai", "Arcee AI", ["virtuoso-large", "coder-large", "maestro-reasoning"]),
]


OWNER_NAMES = dict([("openai", "OpenAI"), ("anthropic", "Anthropic"), ("google", "Google")] +
                   [(owner, name) for owner, name, _ in OPENROUTER_OWNERS])


def openrouter_ids(openai, anthropic, gemini):
    ids = ["openai/gpt-5.6-terra", "anthropic/claude-sonnet-5", "google/gemini-3.7-flash"]

    def add(model_id):
        if model_id not in ids and len(ids) < 390:
            ids.append(model_id)

    for model_id in openai:
        add("openai/" + model_id)
    for model_id in anthropic:
        add("anthropic/" + model_id)
    for model_id in gemini:
        add("google/" + model_id)
    for owner, _, names in OPENROUTER_OWNERS:
        for name in names:
            add(owner + "/" + name)
    # Tagged variants of the open models fill the table, as the source lists them.
    round_no = 0
    while len(ids) < 390:
        for owner, _, names in OPENROUTER_OWNERS:
            for name in names:
                add("%s/%s:%s" % (owner, name, ["free", "beta", "nitro", "extended", "thinking", "floor"][round_no]))
        round_no += 1
    return ids


def title(model_id):
    words = []
    for part in model_id.replace(":", "-").split("-"):
        if words and words[-1] in ("GPT", "GLM"):
            words[-1] += "-" + part
        elif part in ("gpt", "glm", "ai"):
            words.append(part.upper())
        elif part[:1].isdigit() or part[:1] == "o" and part[1:2].isdigit():
            words.append(part)
        else:
            words.append(part[:1].upper() + part[1:])
    return " ".join(words)


def family_of(provider, model_id):
    base = model_id.split("/")[-1].split(":")[0]
    for prefix in ("gpt-5", "gpt-4o", "gpt-4.1", "gpt-4", "gpt-3.5", "gpt-6", "o1", "o3", "o4", "codex",
                   "claude-opus", "claude-sonnet", "claude-haiku", "gemini-pro", "gemini-flash"):
        if base.startswith(prefix):
            return prefix
    if base.startswith("gemini"):
        return "gemini-flash" if "flash" in base else "gemini-pro"
    return base.split("-")[0]


def model_row(provider, model_id):
    key = provider + ":" + model_id
    big = number("big", key, 0, 3) == 0
    reasoning = number("reasoning", key, 0, 1) != 0
    input_price = number("price", key, 5, 1500) / 100
    output_price = round(input_price * pick("ratio", key, [4, 5, 8]), 2)
    context = pick("context", key, [128000, 200000, 400000, 1000000, 1048576])
    output = pick("output", key, [8192, 16384, 32000, 64000, 128000])
    modalities_in = pick("mod", key, [["text"], ["text"], ["text", "image"], ["text", "image"], ["text", "image", "pdf"],
                                      ["text", "image", "audio", "video", "pdf"]])
    owner = model_id.split("/")[0] if "/" in model_id else provider
    row = {
        "id": model_id,
        "name": ("%s: %s" % (OWNER_NAMES[owner], title(model_id.split("/")[1])) if "/" in model_id
                 else title(model_id)),
        "description": "Suited to %s." % pick("use", key, ["agentic browsing and tool use", "long documents",
                                                           "fast, low-cost chat", "coding",
                                                           "multimodal understanding"]),
        "family": family_of(provider, model_id),
        "attachment": len(modalities_in) > 1,
        "reasoning": reasoning,
        "tool_call": number("tools", key, 0, 9) != 0,
        "structured_output": number("structured", key, 0, 3) != 0,
        "temperature": not reasoning or number("temp", key, 0, 1) == 0,
        "knowledge": date("knowledge", key, 2023, 2026, 6)[:7],
        "release_date": date("release", key, 2024, 2026, 9),
        "last_updated": date("updated", key, 2025, 2026, 9),
        "modalities": {"input": modalities_in, "output": pick("out", key, [["text"], ["text"], ["text"], ["text", "image"]])},
        "open_weights": provider == "openrouter" and owner not in ("openai", "anthropic", "google", "x-ai", "cohere"),
        "limit": {"context": context, "input": context - output, "output": output},
    }
    cost = {
        "input": input_price,
        "output": output_price,
        "cache_read": round(input_price / 10, 4),
        "cache_write": round(input_price * 1.25, 4),
    }
    if reasoning:
        cost["reasoning"] = output_price
    if "audio" in modalities_in:
        cost["input_audio"] = round(input_price * 8, 2)
        cost["output_audio"] = round(output_price * 4, 2)
    if context >= 1000000 and big:
        cost["tiers"] = [
            {"tier": {"type": "context", "size": 200000}, "input": input_price, "output": output_price,
             "cache_read": round(input_price / 10, 4), "cache_write": round(input_price * 1.25, 4)},
            {"tier": {"type": "context", "size": context}, "input": round(input_price * 2, 4),
             "output": round(output_price * 1.5, 4), "cache_read": round(input_price / 5, 4),
             "cache_write": round(input_price * 2.5, 4)},
        ]
        cost["context_over_200k"] = {"input": round(input_price * 2, 4), "output": round(output_price * 1.5, 4),
                                     "cache_read": round(input_price / 5, 4),
                                     "cache_write": round(input_price * 2.5, 4)}
    row["cost"] = cost
    if reasoning:
        kind = pick("options", key, ["effort", "effort", "toggle", "budget_tokens"])
        if kind == "effort":
            row["reasoning_options"] = [{"type": "effort", "values": ["low", "medium", "high"]}]
        elif kind == "toggle":
            row["reasoning_options"] = [{"type": "toggle", "values": [True, False]}]
        else:
            row["reasoning_options"] = [{"type": "budget_tokens", "min": 1024, "max": output}]
    if provider == "openai" and number("modes", key, 0, 2) == 0:
        row["experimental"] = {"modes": {
            "flex": {"cost": {"input": round(input_price / 2, 4), "output": round(output_price / 2, 4)},
                     "body": {"service_tier": "flex"}},
            "fast": {"cost": {"input": round(input_price * 2, 4), "output": round(output_price * 2, 4)},
                     "body": {"service_tier": "priority"}},
        }}
    elif provider == "anthropic" and number("modes", key, 0, 2) == 0:
        row["experimental"] = {"modes": {
            "pro": {"cost": {"input": round(input_price * 2, 4), "output": round(output_price * 2, 4)},
                    "headers": {"anthropic-beta": "context-1m-2025-08-07"}},
        }}
    if number("status", key, 0, 7) == 0:
        row["status"] = pick("status-word", key, ["deprecated", "beta"])
    if "/" in model_id and owner in ("openai", "anthropic", "google"):
        row["canonical_model_id"] = model_id.split("/")[1].split(":")[0]
    if reasoning and number("interleaved", key, 0, 4) == 0:
        row["interleaved"] = {"field": pick("field", key, ["reasoning_content", "reasoning_details"])}
    return row


def model_info():
    openai = [row[0] for row in REVIEWED] + ["gpt-5.3-codex"] + OPENAI_MORE
    anthropic = ANTHROPIC_IDS
    gemini = gemini_ids()
    openrouter = openrouter_ids(openai, anthropic, gemini)
    assert (len(openai), len(anthropic), len(gemini), len(openrouter)) == (53, 17, 39, 390)
    providers = {}
    for provider, ids in (("openai", openai), ("anthropic", anthropic), ("gemini", gemini), ("openrouter", openrouter)):
        assert len(set(ids)) == len(ids)
        providers[provider] = {"models": {model_id: model_row(provider, model_id) for model_id in ids}}
    return {
        "source": "https://models.catalog.example/api.json",
        "imported_at": "2026-10-08T05:20:41+00:00",
        "currency": "USD",
        "unit": "per_million_tokens",
        "providers": providers,
    }


def provider_catalog():
    return {
        "schema_version": 1,
        "catalog_version": "2026-08-25",
        "generated_at": "2026-08-25T22:17:10Z",
        "minimum_ilvo_version": "0.1.11",
        "verification_contract": "A verified model completed Ilvo's bounded text generation and synthetic tool-call "
                                 "round trip through the named provider adapter.",
        "providers": [
            {"id": provider, "adapter": adapter, "models": [
                {"id": model_id, "display_name": name, "verified_at": "2026-08-25",
                 "capabilities": {"text": True, "tools": True}} for model_id, name in models]}
            for provider, adapter, models in VERIFIED
        ],
        "model_info": model_info(),
        "reviewed_openai": reviewed_openai(),
    }


# --------------------------------------------------- local model catalog

HUB = "https://hub.models.example"

# id, name, architecture, parameters in billions, repository, file
LOCAL = [
    ("apodex-1.1-mini-q4_k_m", "Apodex 1.1 Mini 35B", "qwen35moe", 35.0,
     "apodex/Apodex-1.1-Mini-GGUF", "Apodex-1.1-Mini-Q4_K_M.gguf"),
    ("qwopus3.8-27b-flash-q4_k_m", "Qwopus3.8 27B Flash", "qwen35", 27.0,
     "qwopus/Qwopus3.8-27B-Flash-GGUF", "Qwopus3.8-27B-Flash-Q4_K_M.gguf"),
    ("qwen3.8-27b-ud-q4_k_m", "Qwen3.8 27B", "qwen35", 27.0, "Qwen/Qwen3.8-27B-GGUF", "Qwen3.8-27B-UD-Q4_K_M.gguf"),
    ("qwen3.8-9b-distill-q4_k_m", "Qwen3.8 9B Distill", "qwen35", 9.0,
     "Qwen/Qwen3.8-9B-Distill-GGUF", "Qwen3.8-9B-Distill-Q4_K_M.gguf"),
    ("qwen3.6-27b-q4_k_m", "Qwen3.6 27B", "qwen35", 27.0, "Qwen/Qwen3.6-27B-GGUF", "Qwen3.6-27B-Q4_K_M.gguf"),
    ("qwen3.5-0.8b-q4_k_m", "Qwen3.5 0.8B", "qwen35", 0.8, "Qwen/Qwen3.5-0.8B-GGUF", "Qwen3.5-0.8B-Q4_K_M.gguf"),
    ("qwen3.5-2b-q4_k_m", "Qwen3.5 2B", "qwen35", 2.0, "Qwen/Qwen3.5-2B-GGUF", "Qwen3.5-2B-Q4_K_M.gguf"),
    ("qwen3.5-4b-q4_k_m", "Qwen3.5 4B", "qwen35", 4.0, "Qwen/Qwen3.5-4B-GGUF", "Qwen3.5-4B-Q4_K_M.gguf"),
    ("qwen3.5-9b-q4_k_m", "Qwen3.5 9B", "qwen35", 9.0, "Qwen/Qwen3.5-9B-GGUF", "Qwen3.5-9B-Q4_K_M.gguf"),
    ("qwen3-0.6b-q4_k_m", "Qwen3 0.6B", "qwen3", 0.6, "Qwen/Qwen3-0.6B-GGUF", "Qwen3-0.6B-Q4_K_M.gguf"),
    ("qwen3-1.7b-q4_k_m", "Qwen3 1.7B", "qwen3", 1.7, "Qwen/Qwen3-1.7B-GGUF", "Qwen3-1.7B-Q4_K_M.gguf"),
    ("qwen3-4b-q4_k_m", "Qwen3 4B", "qwen3", 4.0, "Qwen/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf"),
    ("qwen3-8b-q4_k_m", "Qwen3 8B", "qwen3", 8.0, "Qwen/Qwen3-8B-GGUF", "Qwen3-8B-Q4_K_M.gguf"),
    ("qwen3-14b-q4_k_m", "Qwen3 14B", "qwen3", 14.0, "Qwen/Qwen3-14B-GGUF", "Qwen3-14B-Q4_K_M.gguf"),
    ("qwen2.5-1.5b-instruct-q4_k_m", "Qwen2.5 1.5B", "qwen2", 1.5,
     "Qwen/Qwen2.5-1.5B-Instruct-GGUF", "Qwen2.5-1.5B-Instruct-Q4_K_M.gguf"),
]
MEMORY_STEPS = [4, 6, 8, 12, 16, 24, 32, 48]


def local_catalog():
    rows = []
    for i, (model_id, name, architecture, billions, repository, file) in enumerate(LOCAL):
        size = int(billions * 0.62e9) + number("local-size", model_id, 0, 999999)
        need = size / 1e9 * 2 + 2
        memory = next(step for step in MEMORY_STEPS if step >= need)
        rev = revision("local", model_id)
        family = "Apodex" if model_id.startswith("apodex") else "Qwopus" if model_id.startswith("qwopus") else "Qwen"
        rows.append({
            "id": model_id,
            "name": name,
            "family": family,
            "category": "llm",
            "repository": repository,
            "revision": rev,
            "file": file,
            "size": size,
            "sha256": digest("local-file", model_id),
            "architecture": architecture,
            "disable_thinking": i != len(LOCAL) - 1,
            "memory_gb": memory,
            "license_url": "%s/%s/blob/%s/LICENSE" % (HUB, repository, rev),
            "repository_created": date("created", model_id, 2024, 2026, 8),
        })
    return {"verified_on": "2026-09-21", "models": rows}


# ------------------------------------------------ decision model catalog

MAKER = "https://downloads.decisions.example"

MELVAR_REVISION = "152ad20c88f8ea9b6d1acf3ed0e06b002d38b2b4"
TOVIK_REVISION = "139fdd94f1b6a6ad80cc15e08fcb99cac885a101"
SKERROW_REVISION = "977dd19615ca452899988d03c1c4f7e29bdda3e5"


def hub_url(repository, commit, path):
    return "%s/%s/resolve/%s/%s" % (HUB, repository, commit, path)


def decision_file(model_id, position, name, size_range, source):
    """source: None for the maker's host, else (repository, commit, path)."""
    sha = digest("decision-file", model_id, position)
    size = number("decision-size", "%s/%d" % (model_id, position), *size_range)
    file = name if name is not None else "sha256-" + sha
    url = MAKER + "/blobs/sha256-" + sha if source is None else hub_url(*source)
    return {"file": file, "url": url, "size": size, "sha256": sha}


def decision_catalog():
    melvar_upstream = ("melvar-labs/melvar-base-en", revision("decision", "melvar-upstream"))
    melvar = [
        ("melvar-en.onnx", (900000, 1400000), None),
        (None, (1700000000, 1800000000), melvar_upstream + ("model.safetensors",)),
        ("melvar-en.tokenizer.json", (2000000, 2200000), melvar_upstream + ("tokenizer/tokenizer.json",)),
        ("melvar-en.json", (1500, 2500), None),
        ("melvar-en.calibration.json", (600, 1200), None),
        ("melvar-en.LICENSE", (10000, 12000), None),
    ]
    tovik_base = ("base-models/tovik-base-4b", revision("decision", "tovik-base"))
    tovik_own = ("tovik-labs/tovik-4b", TOVIK_REVISION)
    tovik = [
        ("tovik-4b.onnx", (2500000, 3500000), None),
        (None, (4900000000, 5000000000), tovik_base + ("model.safetensors-00001-of-00002.safetensors",)),
        (None, (3000000000, 3100000000), tovik_base + ("model.safetensors-00002-of-00002.safetensors",)),
        (None, (120000000, 140000000), tovik_own + ("adapter_model.safetensors",)),
        (None, (18000000, 22000000), tovik_own + ("head.pt",)),
        ("tovik-4b.tokenizer.json", (11000000, 11500000), tovik_own + ("tokenizer.json",)),
        ("tovik-4b.json", (1500, 2500), None),
        ("tovik-4b.calibration.json", (600, 1200), None),
        ("tovik-4b.LICENSE", (10000, 12000), None),
    ]
    skerrow_source_revision = revision("decision", "skerrow-source")
    skerrow_gguf = ("skerrow-labs/skerrow-v3.1-0.6b-GGUF", SKERROW_REVISION)
    skerrow_source = ("skerrow-labs/skerrow-v3.1-0.6b", skerrow_source_revision)
    skerrow = [
        ("skerrow-v3.1-0.6b-F16.gguf", (1190000000, 1210000000), skerrow_gguf + ("skerrow-v3.1-0.6b-F16.gguf",)),
        ("skerrow-v3.1-0.6b.tokenizer.json", (11000000, 11500000), skerrow_source + ("tokenizer/tokenizer.json",)),
        ("skerrow-v3.1-0.6b.serving.json", (3000, 6000), skerrow_source + ("serving.json",)),
        ("skerrow-v3.1-0.6b.chat_template.jinja", (3000, 5000), skerrow_source + ("tokenizer/chat_template.jinja",)),
        ("skerrow-v3.1-0.6b.LICENSE", (10000, 12000), skerrow_source + ("LICENSE",)),
        ("skerrow-v3.1-0.6b.NOTICE", (300, 900), skerrow_source + ("NOTICE",)),
    ]

    def files(model_id, table):
        return [decision_file(model_id, i + 1, name, sizes, source) for i, (name, sizes, source) in enumerate(table)]

    melvar_files = files("melvar-en", melvar)
    tovik_files = files("tovik-4b", tovik)
    skerrow_files = files("skerrow-v3.1-0.6b-f16", skerrow)
    total = lambda fs: sum(f["size"] for f in fs)
    return {"models": [
        {
            "id": "melvar-en",
            "name": "Melvar English (Experimental)",
            "family": "Melvar",
            "category": "decision",
            "revision": MELVAR_REVISION,
            "size": total(melvar_files),
            "memory_gb": 8,
            "license_url": melvar_files[5]["url"],
            "files": melvar_files,
        },
        {
            "id": "tovik-4b",
            "name": "Tovik 1.0 4B (Experimental)",
            "family": "Tovik",
            "category": "decision",
            "revision": TOVIK_REVISION,
            "engine_revision": MELVAR_REVISION,
            "size": total(tovik_files),
            "memory_gb": 32,
            "license_url": tovik_files[8]["url"],
            "files": tovik_files,
        },
        {
            "id": "skerrow-v3.1-0.6b-f16",
            "name": "Skerrow 3.1 0.6B F16 (Experimental)",
            "family": "Skerrow",
            "category": "decision",
            "engine": "skerrow",
            "entry_file": "skerrow-v3.1-0.6b-F16.gguf",
            "revision": SKERROW_REVISION,
            "source_revision": skerrow_source_revision,
            "compiler_sha256": digest("decision-compiler", "skerrow-v3.1-0.6b-f16"),
            "typed_mapping_revision": revision("decision", "skerrow-typed-mapping"),
            "engine_revision": revision("decision", "skerrow-engine"),
            "size": total(skerrow_files),
            "memory_gb": 16,
            "memory_basis": "unmeasured engineering floor; 2048 token cap; 24-GB qualification pending",
            "max_prompt_tokens": 2048,
            "qualification": "Experimental; workflow qualification requires cohort-specific native parity and "
                             "quality evidence.",
            "license_url": "%s/%s/blob/%s/LICENSE" % (HUB, skerrow_source[0], skerrow_source_revision),
            "files": skerrow_files,
        },
    ]}


if __name__ == "__main__":
    import sys

    catalogs = [("providers.json", provider_catalog()), ("local-models.json", local_catalog()),
                ("decision-models.json", decision_catalog())]
    if sys.argv[1:] == ["--check"]:
        results = [check(name, value) for name, value in catalogs]
        sys.exit(0 if all(results) else 1)
    for name, value in catalogs:
        write(name, value)
