#!/usr/bin/env python3
"""Memory of one server over many agent runs with long streamed replies.

Starts the release server on a fresh SQLite file in a temp folder, with the
fake Claude CLI (tests/fakes/fake_claude.cpp, replay mode) as every agent
role's CLI replaying a reply of --chunks text deltas, then posts messages one
after another (a new thread every --per-thread runs), each time waiting
until the run it started has ended. Every --every runs it prints one line:

    runs seconds RssAnon_kB RssFile_kB VmRSS_kB threads fds

and at the end the growth of RssAnon per 1,000 runs after the first 1,000
(least squares over the samples past 1,000 runs).

    bench/soak/soak.py --build build/release --fake /path/to/fake-claude \\
        [--runs 10000] [--chunks 200] [--per-thread 50] [--every 250] \\
        [--server-wrapper "heaptrack -o /tmp/soak-heap"]

A run that starts nothing within 3 s (a message the engine did not pick up)
is posted again. Prints figures only.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def write_reply(path, chunks):
    """A stream-json reply: init, `chunks` text deltas of 80 characters, result."""
    with open(path, "w") as f:
        f.write(json.dumps({"type": "system", "subtype": "init", "session_id": "{{SESSION_ID}}"}) + "\n")
        for i in range(chunks):
            text = ("chunk %05d " % i).ljust(80, "x")
            f.write(json.dumps({"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
                                                                  "delta": {"type": "text_delta", "text": text}}}) + "\n")
        f.write(json.dumps({"type": "result", "subtype": "success", "result": "done",
                            "usage": {"input_tokens": 21, "output_tokens": 13}, "cost_usd": 0.002}) + "\n")


def server_below(root, program):
    """The process running `program` among the descendants of `root` (a wrapper's child)."""
    for _ in range(200):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/exe" % entry) != program:
                    continue
                pid = int(entry)
                while pid > 1:
                    if pid == root:
                        return int(entry)
                    pid = int(open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
        time.sleep(0.05)
    sys.exit("soak: no server below the wrapper")


class Server:
    def __init__(self, build, fake, chunks, workdir, wrapper):
        self.dir = workdir
        data = os.path.join(workdir, "data")
        os.makedirs(os.path.join(data, "sqlite"))
        os.makedirs(os.path.join(workdir, "project"))
        db = os.path.join(data, "sqlite", "orbana.db")
        subprocess.run([os.path.join(build, "cmd/migrate/migrate"), "up", "--db", db, "--dir",
                        os.path.join(ROOT, "sql-change/v1.0.0/sqlite")], check=True, stdout=subprocess.DEVNULL)
        config = os.path.join(workdir, "config.yaml")
        with open(config, "w") as f:
            f.write("server:\n  port: 0\n  mode: release\ndata:\n  base_path: %s\ndatabase:\n  type: sqlite\n"
                    "  path: %s\nredis:\n  addr: 127.0.0.1:1\nagent_assets:\n  base_path: %s/assets\n"
                    "agent_config:\n  data_dir: %s/configs\nreporter:\n  enabled: false\nlogging:\n  level: info\n"
                    % (data, db, data, data))
        reply = os.path.join(workdir, "reply.jsonl")
        write_reply(reply, chunks)
        env = dict(os.environ, FAKE_CLI_SCRIPT=reply, FAKE_CLI_LINE_DELAY_MS="0")
        # The standard output is not kept: the rotated server.log is the record.
        program = os.path.join(build, "cmd/server/orbana-server")
        self.proc = subprocess.Popen(wrapper + [program, "-config", config], cwd=workdir, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = None
        log = os.path.join(data, "logs", "server.log")
        deadline = time.time() + 30
        while time.time() < deadline and self.base is None:
            time.sleep(0.05)
            if os.path.exists(log):
                m = re.search(r'Starting server.*?"?port"?[=:] ?"?(\d+)', open(log, errors="replace").read())
                if m:
                    self.base = "http://127.0.0.1:%s" % m.group(1)
        if self.base is None:
            sys.exit("soak: the server did not start")
        self.pid = self.proc.pid if not wrapper else server_below(self.proc.pid, program)
        agent = self.call("POST", "/base-agents", {"name": "fake", "type": "claude_code", "cliPath": fake,
                                                   "apiToken": "sk-soak"})
        self.call("PUT", "/base-agents/%s/default" % agent["id"])
        ids = [a["id"] for a in self.call("GET", "/agents")]
        self.call("POST", "/agents/batch-update-base-agent", {"agentIds": ids, "baseAgentId": agent["id"]})
        self.project = self.call("POST", "/projects", {"name": "Soak", "localPath": os.path.join(workdir, "project")})["id"]

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + "/api/v1" + path, data=data, method=method,
                                     headers={"Content-Type": "application/json", "X-User-ID": "soak"})
        with urllib.request.urlopen(req, timeout=30) as r:
            text = r.read()
            return json.loads(text) if text else None

    def memory(self):
        status = {}
        for line in open("/proc/%d/status" % self.pid):
            key, value = line.split(":", 1)
            status[key] = (value.split() or [""])[0]
        fds = len(os.listdir("/proc/%d/fd" % self.pid))
        return [int(status["RssAnon"]), int(status["RssFile"]), int(status["VmRSS"]), int(status["Threads"]), fds]

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        self.proc.wait(timeout=120)


def items(reply, key):
    return reply if isinstance(reply, list) else ((reply or {}).get(key) or (reply or {}).get("data") or [])


def one_run(server, thread, i):
    while items(server.call("GET", "/invocations/running"), "invocations"):
        time.sleep(0.003)
    before = len(items(server.call("GET", "/threads/%s/invocations" % thread), "invocations"))
    server.call("POST", "/messages/thread/" + thread, {"content": "hello %d" % i})
    posted = time.time()
    ended = ("completed", "failed", "cancelled", "interrupted")
    while True:
        now = items(server.call("GET", "/threads/%s/invocations" % thread), "invocations")
        if len(now) > before and all(x.get("status") in ended for x in now):
            return
        if len(now) == before and time.time() - posted > 3:
            server.call("POST", "/messages/thread/" + thread, {"content": "again %d" % i})
            posted = time.time()
        time.sleep(0.003)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--fake", required=True, help="the fake Claude CLI program")
    ap.add_argument("--runs", type=int, default=10000)
    ap.add_argument("--chunks", type=int, default=200)
    ap.add_argument("--per-thread", type=int, default=50)
    ap.add_argument("--every", type=int, default=250)
    ap.add_argument("--server-wrapper", default="", help="a command the server runs under, e.g. heaptrack")
    args = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="orbana-soak-")
    server = Server(os.path.abspath(args.build), os.path.abspath(args.fake), args.chunks, workdir,
                    args.server_wrapper.split())
    try:
        print("runs seconds RssAnon_kB RssFile_kB VmRSS_kB threads fds", flush=True)
        print(0, 0.0, *server.memory(), flush=True)
        samples = []
        start = time.time()
        thread = None
        for i in range(args.runs):
            if i % args.per_thread == 0:
                thread = server.call("POST", "/threads/project/" + server.project, {"name": "t%d" % i})["id"]
            one_run(server, thread, i)
            if (i + 1) % args.every == 0:
                mem = server.memory()
                samples.append((i + 1, mem[0]))
                print(i + 1, round(time.time() - start, 1), *mem, flush=True)
        late = [(n, kb) for n, kb in samples if n >= 1000]
        if len(late) >= 2:
            mean_n = sum(n for n, _ in late) / len(late)
            mean_kb = sum(kb for _, kb in late) / len(late)
            slope = sum((n - mean_n) * (kb - mean_kb) for n, kb in late) / sum((n - mean_n) ** 2 for n, _ in late)
            print("RssAnon growth after 1,000 runs: %.0f kB per 1,000 runs" % (slope * 1000), flush=True)
    finally:
        server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
