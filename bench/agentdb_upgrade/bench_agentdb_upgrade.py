#!/usr/bin/env python3
"""The first start of the built models agent after an update, against the
sqlite3 shell, side by side in one run.

    bench_agentdb_upgrade.py BUILD_DIR [ROUNDS]

The file: a version-45 agent database as an older build left it (the
fixture writer's rows, 2,002 browser profiles with their workspace sessions
and tabs, 50,001 chat messages; about 25 MB). Each round, on fresh copies:

  agent  `ilvo-models --models-agent` answering one providers.list, which
         opens the file and upgrades it (backup, migrated copy, validation,
         install, report), process start included;
  peer   `sqlite3 FILE ".backup COPY"` then `sqlite3 COPY "PRAGMA
         integrity_check"`: one copy of every page and one full check.

Rounds alternate the two, so both meet the same machine; the medians and
their ratio are printed.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "ilvo-models", "agent_db", "tests", "fixtures", "make_agent_db.py")


def timed(argv, **kwargs):
    start = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("%s failed: %s" % (argv[0], done.stderr.decode(errors="replace")[-400:]))
    return elapsed, done.stdout


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    agent = os.path.join(build, "ilvo-models", "main", "ilvo-models")
    root = tempfile.mkdtemp(prefix="bench-agentdb-upgrade-")
    try:
        source = os.path.join(root, "v45.sqlite3")
        subprocess.run(["/usr/bin/python3", FIXTURE, "45", source, "--clean", "--groups", "2000", "--messages",
                        "50000"], check=True)
        print("file: %.1f MB, version 45" % (os.path.getsize(source) / 1e6))
        ours, peer = [], []
        for n in range(rounds):
            home = os.path.join(root, "home%d" % n)
            data = os.path.join(home, "share", "Ilvo", "Data")
            os.makedirs(data)
            shutil.copyfile(source, os.path.join(data, "ilvo-data.sqlite3"))
            env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, "share"))
            elapsed, out = timed([agent, "--models-agent", "--keychain-service", "ilvo-bench", "--models-directory",
                                  os.path.join(home, "models")],
                                 input=b'{"id":"1","method":"providers.list"}\n', env=env)
            if b'"type":"result"' not in out:
                sys.exit("the agent did not answer: %s" % out.decode(errors="replace")[:400])
            ours.append(elapsed)

            live = os.path.join(root, "peer%d.sqlite3" % n)
            copy = os.path.join(root, "peer%d-backup.sqlite3" % n)
            shutil.copyfile(source, live)
            a, _ = timed(["sqlite3", live, ".backup '%s'" % copy])
            b, checked = timed(["sqlite3", copy, "PRAGMA integrity_check"])
            if checked.strip() != b"ok":
                sys.exit("integrity_check: %s" % checked[:200])
            peer.append(a + b)
            shutil.rmtree(home)
            os.remove(live)
            os.remove(copy)
        o, p = statistics.median(ours), statistics.median(peer)
        print("agent upgrade %.0f ms, sqlite3 .backup + integrity_check %.0f ms (medians of %d) -> %.1fx the peer"
              % (o * 1000, p * 1000, rounds, o / p))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
