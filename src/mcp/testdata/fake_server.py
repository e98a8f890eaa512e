#!/usr/bin/env python3
"""A small MCP server over stdio for the tests, with misbehaviours.

Usage: fake_server.py MODE [DELAY_SECONDS]

Modes: ok (well behaved), banner (a non-JSON line first), exit1 (fails at
start with a message on standard error), silent (never answers),
close_stdout (closes its output and keeps running), ignore_eof (keeps
running after its input ends), float_id (answers with ids like 1.0),
huge_line (answers the handshake with a 100 MB line), invalid_json (answers
with broken JSON), crash_mid_call (exits during a tool call).
DELAY_SECONDS delays the answer to "initialize".
"""
import base64
import json
import os
import sys
import time

MODE = sys.argv[1] if len(sys.argv) > 1 else "ok"
DELAY = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0

TOOLS = [
    {"name": "echo", "description": "Echoes its message", "annotations": {"readOnlyHint": True},
     "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}},
    {"name": "fail", "description": "Always fails"},
    {"name": "image", "description": "Text and an image", "inputSchema": []},
    {"name": "env", "description": "Shows FAKE_VAR"},
    {"name": "ping_me", "description": "Pings the client first"},
    {"name": "ask_roots", "description": "Asks the client for roots first"},
    {"name": "crash", "description": "Exits"},
    {"name": "slow", "description": "Answers after a while"},
]


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def read():
    line = sys.stdin.readline()
    if not line:
        return None
    return json.loads(line)


def answer(req, result):
    rid = req["id"]
    if MODE == "float_id" and isinstance(rid, int):
        sys.stdout.write('{"jsonrpc":"2.0","id":%d.0,"result":%s}\n' % (rid, json.dumps(result)))
        sys.stdout.flush()
        return
    send({"jsonrpc": "2.0", "id": rid, "result": result})


def text(t, is_error=False):
    return {"content": [{"type": "text", "text": t}], "isError": is_error}


def call_tool(req):
    p = req.get("params", {})
    name, args = p.get("name"), p.get("arguments", {})
    if name == "crash" or MODE == "crash_mid_call":
        sys.stderr.write("fatal: tool crashed\n")
        sys.stderr.flush()
        os._exit(2)
    if name == "echo":
        return answer(req, text("echo: " + json.dumps(args, sort_keys=True)))
    if name == "fail":
        return answer(req, text("it failed", True))
    if name == "image":
        return answer(req, {"content": [{"type": "text", "text": "look"},
                                        {"type": "image", "mimeType": "image/png",
                                         "data": base64.b64encode(b"12345").decode()},
                                        {"type": "video", "data": "x"}]})
    if name == "env":
        return answer(req, text(os.environ.get("FAKE_VAR", "<unset>")))
    if name in ("ping_me", "ask_roots"):
        method = "ping" if name == "ping_me" else "roots/list"
        send({"jsonrpc": "2.0", "id": "srv-1", "method": method})
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
        while True:
            m = read()
            if m is None:
                sys.exit(0)
            if m.get("id") == "srv-1":
                return answer(req, text("client said " + json.dumps(m, sort_keys=True)))
    if name == "slow":
        time.sleep(float(args.get("seconds", 1)))
        return answer(req, text("slow done"))
    send({"jsonrpc": "2.0", "id": req["id"], "error": {"code": -32602, "message": "unknown tool " + str(name)}})


def main():
    if MODE == "banner":
        sys.stdout.write("fake server 1.0 starting\n")
        sys.stdout.flush()
    if MODE == "exit1":
        sys.stderr.write("boom: bad configuration\n")
        sys.exit(1)
    if MODE == "close_stdout":
        sys.stdout.close()
        os.close(1)
        time.sleep(60)
        return
    while True:
        try:
            req = read()
        except ValueError:
            continue
        if req is None:
            if MODE == "ignore_eof":
                time.sleep(60)
            return
        method = req.get("method")
        if "id" not in req:
            continue  # notifications
        if MODE == "silent":
            continue
        if MODE == "invalid_json":
            sys.stdout.write('{"jsonrpc":"2.0","id":%s,"result":{\n' % json.dumps(req["id"]))
            sys.stdout.flush()
            continue
        if method == "initialize":
            if DELAY:
                time.sleep(DELAY)
            if MODE == "huge_line":
                chunk = "x" * (1 << 20)
                for _ in range(100):
                    sys.stdout.write(chunk)
                sys.stdout.write("\n")
                sys.stdout.flush()
                continue
            answer(req, {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                         "serverInfo": {"name": "fake", "version": "1.2"}})
        elif method == "tools/list":
            cursor = (req.get("params") or {}).get("cursor")
            if cursor is None:
                answer(req, {"tools": TOOLS[:3], "nextCursor": "page2"})
            else:
                answer(req, {"tools": TOOLS[3:]})
        elif method == "tools/call":
            call_tool(req)
        elif method == "ping":
            answer(req, {})
        else:
            send({"jsonrpc": "2.0", "id": req["id"], "error": {"code": -32601, "message": "no " + method}})


main()
