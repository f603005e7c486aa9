#!/usr/bin/env python3
"""The fake engine's script for a walk of the Installer's local route, written to the given file.

One definition for scripts/try (a person walks the Installer by hand) and the end-to-end walk (a test walks
it the same way), so that what the test walks is what a person trying the program meets: every request the
route's screens make is answered as a working engine would, from the data load of the menu through the plan,
the install run, the renamed assistant and its permissions to the first question's streamed answer.

    local_route_engine.py <fake-engine.json> [--hold-pull <name>]

--hold-pull holds the model fetch half-way until the file <name> appears in the engine's data folder, so a
test sees the run screen while the fetch is under way.
"""
import argparse
import json

ASSISTANT = "a1b2c3d4e5f60718"
MODEL = "qwen3:4b"
LAYER = "pulling 5c4f3e2d1a0b99887766"


def ok(value):
    return {"status": 200, "json": value}


def stream(*pieces):
    """A "data:" event stream; a piece {"await": name} holds the rest until the file name appears."""
    return {"status": 200, "content_type": "text/event-stream",
            "chunks": [p if "await" in p else "data: " + json.dumps(p) + "\n\n" for p in pieces]}


def routes(hold_pull=None):
    held = [{"await": hold_pull}] if hold_pull else []
    return {
        "GET /api/setup/recommendations": ok({"fit": {"verdict": "fit", "ram_gb": 32, "disk_free_gb": 400, "chip": "Apple M2 Pro"},
                                              "models": [{"id": MODEL, "role": "fast", "size_gb": 2.5}]}),
        "GET /api/v1/models/fit": ok({"models": [{"id": MODEL, "fit": "good"}, {"id": "gemma3:4b", "fit": "tight"}]}),
        # The engine's own bundle manifest: the compute engine already installed, the model it recommends and
        # one to choose besides.
        "GET /api/setup/bundle-manifest": ok({"manifest_version": 1, "published_at": "2026-09-05",
                                              "engine": {"name": "ollama", "version": "0.33.2"},
                                              "models": [{"id": MODEL, "role": "fast", "size_gb": 2.5, "optional": False},
                                                         {"id": "gemma3:4b", "role": "general", "size_gb": 3.34, "optional": True}]}),
        "GET /api/system/ollama-version": ok({"installed": "0.33.2"}),
        # Nothing is here at the start; after the fetch the model is.
        "GET /api/models/installed": {"sequence": [ok({"models": []}),
                                                   ok({"models": [{"id": MODEL, "size_bytes": 2500000000,
                                                                   "digest": "sha256:5c4f3e2d1a0b99887766"}]})]},
        "POST /api/models/pull": stream({"type": "progress", "status": "pulling manifest"},
                                        {"type": "progress", "status": LAYER, "completed": 1200000000, "total": 2500000000},
                                        *held,
                                        {"type": "progress", "status": LAYER, "completed": 2500000000, "total": 2500000000},
                                        {"type": "done"}),
        "GET /api/v1/models/qwen3%3A4b/manifest": ok({"manifest": {"digest_short": "5c4f3e2d1a0b", "license_name": "Apache 2.0"}}),
        "POST /api/benchmark/run": stream({"type": "progress", "category": "chat", "model": MODEL, "test": 1, "total": 2},
                                          {"type": "category_done", "category": "chat", "model": MODEL, "score": 0.84, "confidence": 6},
                                          {"type": "model_done", "model": MODEL, "overall": 0.84},
                                          {"type": "complete"}),
        "POST /api/benchmark/stop": ok({"ok": True}),
        "POST /api/setup/warmup": stream({"type": "load", "load_ms": 1800}, {"type": "probe", "role": "fast", "probe_ms": 240, "ok": True},
                                         {"type": "done"}),
        "GET /api/memory/status": ok({"total_model_ram_gb": 2.9}),
        # The worker screen: the assistant the engine offers, its new name, its permissions, and what this
        # computer lets the engine read.
        "GET /api/v1/workers/assistant": ok({"agent": {"id": ASSISTANT, "name": "Wimke", "kavelo": True}, "created": True}),
        f"PATCH /api/agents/{ASSISTANT}": ok({"id": ASSISTANT, "ok": True}),
        f"PATCH /api/v1/agents/{ASSISTANT}/worker": ok({"ok": True}),
        "PUT /api/local-access": ok({"ok": True}),
        # The first question, answered as a stream; the answer is long enough to fill the chat's box.
        "POST /api/chat": stream(
            {"type": "meta", "proof": {"egress": []}, "routing": {"model": MODEL, "reasoning": "Een korte algemene vraag"}},
            {"type": "chunk", "content": "Deze week vragen drie dingen in je Documenten aandacht. "},
            {"type": "chunk", "content": "De offerte voor Acme loopt vrijdag af en is nog niet getekend. "},
            {"type": "chunk", "content": "De planning van het voorjaar heeft twee weken zonder eigenaar. "},
            {"type": "chunk", "content": "En het verslag van het overleg van dinsdag wacht op je opmerkingen, "},
            {"type": "chunk", "content": "met een vraag van Jan over de begroting die nog open staat."},
            {"type": "proof", "proof": {"sources": [{"label": "Offerte-Acme.pdf"}, {"label": "Planning.xlsx"}], "trace": {"ms": 2140}}},
            {"type": "done"}),
        # After setup, the boot page asks whether the models are there before it hands over to the engine's page.
        "GET /api/onboarding/recommended-models": ok({"any_installed": True, "models": [{"id": MODEL, "installed": True}]}),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("script")
    parser.add_argument("--hold-pull")
    args = parser.parse_args()
    with open(args.script, "w") as out:
        json.dump({"routes": routes(args.hold_pull)}, out)


if __name__ == "__main__":
    main()
