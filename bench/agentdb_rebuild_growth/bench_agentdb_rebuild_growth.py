#!/usr/bin/env python3
"""How the built models agent's first start grows with the workspace when
the file must be rebuilt row by row, in one run.

    bench_agentdb_rebuild_growth.py BUILD_DIR [ROUNDS]

Three workspaces, each at four sizes that double (the fixture writer's
rows, with --projects N: N projects of one group each):

  refused     a version-47 file whose workspace record holds one project
              the project rules refuse ("proj a"): 250 to 2,000 projects;
  sessions    a version-53 file with one damaged workspace_sessions leaf
              page: 250 to 2,000 projects;
  messages    a version-53 file whose N projects each hold a chat of 200
              messages in the workspace record and a group with a
              conversation of 200 messages, with one damaged chat_messages
              leaf page: 10 to 80 projects.

Each start is `ilvo-models --models-agent` answering one providers.list on
a fresh copy (process start included); the median of the rounds is printed
with its ratio to the size before (2 for linear growth, 4 for the square),
and, for scale, the start of the largest undamaged file.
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
REQUEST = b'{"id":"1","method":"providers.list"}\n'


def run(argv, **kwargs):
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    if done.returncode != 0:
        sys.exit("%s failed: %s" % (argv[0], done.stderr.decode(errors="replace")[-400:]))
    return done.stdout


def shell(path, sql):
    return run(["sqlite3", "-batch", path], input=sql.encode()).decode()


def start(agent, home):
    """Seconds of one first start on the database in `home`."""
    env = dict(os.environ, XDG_DATA_HOME=home)
    began = time.perf_counter()
    out = run([agent, "--models-agent", "--keychain-service", "ilvo-bench", "--models-directory",
               os.path.join(home, "models")], input=REQUEST, env=env)
    elapsed = time.perf_counter() - began
    if b'"type":"error"' in out:
        sys.exit("the agent answered with an error: %s" % out.decode(errors="replace")[-400:])
    return elapsed


def database_in(home):
    return os.path.join(home, "Ilvo", "Data", "ilvo-data.sqlite3")


def new_home(root, name):
    home = os.path.join(root, name)
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(os.path.dirname(database_in(home)))
    return home


def damage_a_leaf(path, table):
    leaves = "FROM dbstat WHERE name = '%s' AND pagetype = 'leaf'" % table
    page = int(shell(path, "SELECT pageno %s ORDER BY pageno LIMIT 1 OFFSET (SELECT count(*) / 2 %s);"
                     % (leaves, leaves)))
    size = int(shell(path, "PRAGMA page_size;"))
    with open(path, "r+b") as f:
        f.seek((page - 1) * size)
        f.write(b"\xa5" * size)


def make(agent, root, case, projects, damaged=True):
    """The pristine file of one case at one size."""
    home = new_home(root, "make")
    path = database_in(home)
    if case == "refused":
        run(["/usr/bin/python3", FIXTURE, "47", path, "--clean", "--projects", str(projects)])
        if damaged:
            shell(path, "UPDATE workspace SET projects_json = replace(projects_json, '\"proj-a\"', '\"proj a\"');")
    else:
        extra = ["--chats", "200"] if case == "messages" else []
        run(["/usr/bin/python3", FIXTURE, "52", path, "--clean", "--projects", str(projects)] + extra)
        start(agent, home)
        shell(path, "PRAGMA wal_checkpoint(TRUNCATE);")
        if damaged:
            damage_a_leaf(path, "workspace_sessions" if case == "sessions" else "chat_messages")
    pristine = os.path.join(root, "%s-%d-%s.sqlite3" % (case, projects, "damaged" if damaged else "sound"))
    shutil.copyfile(path, pristine)
    return pristine


def median_start(agent, root, pristine, rounds):
    times = []
    for _ in range(rounds):
        home = new_home(root, "run")
        shutil.copyfile(pristine, database_in(home))
        times.append(start(agent, home))
    return statistics.median(times)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    agent = os.path.join(build, "ilvo-models", "main", "ilvo-models")
    root = tempfile.mkdtemp(prefix="bench-agentdb-rebuild-growth-")
    try:
        for case, sizes in (("refused", (250, 500, 1000, 2000)), ("sessions", (250, 500, 1000, 2000)),
                            ("messages", (10, 20, 40, 80))):
            before = None
            for projects in sizes:
                seconds = median_start(agent, root, make(agent, root, case, projects), rounds)
                ratio = "" if before is None else "  x%.2f" % (seconds / before)
                print("%-9s %5d projects  %7.2f s%s" % (case, projects, seconds, ratio), flush=True)
                before = seconds
            sound = median_start(agent, root, make(agent, root, case, sizes[-1], damaged=False), rounds)
            print("%-9s %5d projects  %7.2f s  undamaged" % (case, sizes[-1], sound), flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
