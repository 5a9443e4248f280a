#!/usr/bin/env python3
"""localModels.install against curl + sha256sum + sync, in one run.

    bench_download.py [BUILD_DIR]   (default build/release, else build/dev)

Serves bench_file.py's 1 GiB model file over loopback HTTPS from nginx (a
test CA made with openssl), then times, in turn and three times each:
  agent: a localModels.install line to ilvo-models-bench (the agent built
         with a catalog naming that file), from the request to its result
         line, in a fresh models folder each time
  once:  bench_download_once, download_model_file alone (stream, hash,
         write, fdatasync, rename: one pass over the bytes)
  peer:  curl -o f && sha256sum f && sync --data f
and prints the best time of each and the ratios. Goal: at most 1.0.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_file  # noqa: E402

args = sys.argv[1:]
build = args[0] if args else next(
    (os.path.join(root, "build", p) for p in ("release", "dev")
     if os.path.exists(os.path.join(root, "build", p, "bench", "download", "bench_download_once"))), None)
if build is None:
    sys.exit("build the benchmark first (cmake --build --preset release --target bench_download_once ilvo-models-bench)")
ours = os.path.join(build, "bench", "download", "bench_download_once")
agent = os.path.join(build, "bench", "download", "ilvo-models-bench")
with open(os.path.join(build, "bench", "download", "catalogs", "local-models.json")) as f:
    row = json.load(f)["models"][0]
host = "hub.models.example"

with tempfile.TemporaryDirectory(prefix="bench-download-") as d:
    run = lambda *a: subprocess.run(a, cwd=d, check=True, capture_output=True)
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=bench-ca", "-days", "1")
    run("openssl", "req", *curve, "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=" + host)
    with open(os.path.join(d, "ext"), "w") as f:
        f.write("subjectAltName=DNS:" + host)
    run("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "srv.pem", "-days", "1", "-extfile", "ext")
    os.chmod(d, 0o755)  # nginx's workers drop to an unprivileged user
    path = "/%s/resolve/%s/%s" % (row["repository"], row["revision"], row["file"])
    os.makedirs(os.path.dirname(os.path.join(d, "www") + path))
    bench_file.write(os.path.join(d, "www") + path, row["size"] >> 20)
    size, sha = row["size"], row["sha256"]
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(f"""daemon off; worker_processes 1; pid {d}/nginx.pid; error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off; sendfile on; tcp_nopush on;
  client_body_temp_path {d}/tmp; proxy_temp_path {d}/tmp; fastcgi_temp_path {d}/tmp;
  uwsgi_temp_path {d}/tmp; scgi_temp_path {d}/tmp;
  server {{
    listen 127.0.0.1:0 ssl; server_name {host};
    ssl_certificate {d}/srv.pem; ssl_certificate_key {d}/srv.key;
    root {d}/www;
  }}
}}
""")
    # nginx cannot report a port it chose: take a free one first.
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    conf = open(os.path.join(d, "nginx.conf")).read().replace("127.0.0.1:0", f"127.0.0.1:{port}")
    open(os.path.join(d, "nginx.conf"), "w").write(conf)
    os.makedirs(os.path.join(d, "tmp"))
    nginx = subprocess.Popen(["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf")])
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.05)
        url = f"https://{host}{path}"
        connect_to = f"{host}:443:127.0.0.1:{port}"
        out = os.path.join(d, "out")

        def time_ours():
            shutil.rmtree(out, ignore_errors=True)
            r = subprocess.run([ours, url, str(size), sha, out, "model.bin", os.path.join(d, "ca.pem"), connect_to],
                               capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit("download failed: " + r.stderr)
            return float(r.stdout.split()[0])

        def time_agent():
            shutil.rmtree(out, ignore_errors=True)
            env = dict(os.environ, XDG_DATA_HOME=os.path.join(d, "data"),
                       ILVO_MODELS_DOWNLOAD_CA_FILE=os.path.join(d, "ca.pem"),
                       ILVO_MODELS_DOWNLOAD_CONNECT_TO=connect_to)
            p = subprocess.Popen([agent, "--models-agent", "--keychain-service", "ilvo-bench", "--models-directory",
                                  out], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=env)
            start = time.monotonic()
            p.stdin.write(b'{"id":"b","method":"localModels.install","params":{"modelId":"%s"}}\n'
                          % row["id"].encode())
            p.stdin.flush()
            for line in p.stdout:
                answer = json.loads(line)
                if answer.get("type") != "progress":
                    break
            took = time.monotonic() - start
            p.stdin.close()
            p.wait()
            if answer.get("type") != "result":
                sys.exit("install failed: %r" % answer)
            return took

        def time_peer():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            f = os.path.join(out, "model.bin")
            script = (f"curl -sS --fail --cacert {d}/ca.pem --connect-to {connect_to} -o {f} {url} && "
                      f"sha256sum {f} && sync --data {f}")
            start = time.monotonic()
            r = subprocess.run(["sh", "-c", script], capture_output=True, text=True, check=True)
            took = time.monotonic() - start
            assert r.stdout.split()[0] == sha, "the peer's digest differs"
            return took

        best_agent, best_ours, best_peer = float("inf"), float("inf"), float("inf")
        for _ in range(3):
            best_agent = min(best_agent, time_agent())
            best_ours = min(best_ours, time_ours())
            best_peer = min(best_peer, time_peer())
        shutil.rmtree(out, ignore_errors=True)
    finally:
        nginx.terminate()
        nginx.wait()
    print(f"{'install of ' + str(size >> 20) + ' MiB':32} {'best s':>8} {'ratio':>6}")
    print(f"{'localModels.install':32} {best_agent:8.3f} {best_agent / best_peer:6.2f}")
    print(f"{'download_model_file alone':32} {best_ours:8.3f} {best_ours / best_peer:6.2f}")
    print(f"{'curl + sha256sum + sync --data':32} {best_peer:8.3f} {1:6.2f}")
    print("goal: localModels.install at most 1.0x the peer")
