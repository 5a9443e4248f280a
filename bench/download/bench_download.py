#!/usr/bin/env python3
"""Model download against curl + sha256sum + sync, in one run.

    bench_download.py [BUILD_DIR] [--size-mib N]   (default build/release, else build/dev; 1024 MiB)

Serves one file of N MiB over loopback HTTPS from nginx (a test CA made
with openssl), then times, alternately and three times each:
  ours:  bench_download_once (download_model_file: stream, hash, write,
         fdatasync, rename: one pass over the bytes)
  peer:  curl -o f && sha256sum f && sync --data f
and prints the best time of each and their ratio. Goal: at most 1.0.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
args = [a for a in sys.argv[1:] if not a.startswith("--")]
size_mib = 1024
if "--size-mib" in sys.argv:
    size_mib = int(sys.argv[sys.argv.index("--size-mib") + 1])
    args = [a for a in args if a != str(size_mib)]
build = args[0] if args else next(
    (os.path.join(root, "build", p) for p in ("release", "dev")
     if os.path.exists(os.path.join(root, "build", p, "bench", "download", "bench_download_once"))), None)
if build is None:
    sys.exit("build bench_download_once first (cmake --build --preset release --target bench_download_once)")
ours = os.path.join(build, "bench", "download", "bench_download_once")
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
    os.makedirs(os.path.join(d, "www"))
    digest = hashlib.sha256()
    block = os.urandom(1 << 20)
    with open(os.path.join(d, "www", "model.bin"), "wb") as f:
        for i in range(size_mib):
            piece = bytes([i & 0xFF]) + block[1:]
            f.write(piece)
            digest.update(piece)
    size = size_mib << 20
    sha = digest.hexdigest()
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
        url = f"https://{host}/model.bin"
        connect_to = f"{host}:443:127.0.0.1:{port}"
        out = os.path.join(d, "out")

        def time_ours():
            shutil.rmtree(out, ignore_errors=True)
            r = subprocess.run([ours, url, str(size), sha, out, "model.bin", os.path.join(d, "ca.pem"), connect_to],
                               capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit("download failed: " + r.stderr)
            return float(r.stdout.split()[0])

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

        best_ours, best_peer = float("inf"), float("inf")
        for _ in range(3):
            best_ours = min(best_ours, time_ours())
            best_peer = min(best_peer, time_peer())
        shutil.rmtree(out, ignore_errors=True)
    finally:
        nginx.terminate()
        nginx.wait()
    print(f"{'download of ' + str(size_mib) + ' MiB':32} {'best s':>8}")
    print(f"{'download_model_file':32} {best_ours:8.3f}")
    print(f"{'curl + sha256sum + sync --data':32} {best_peer:8.3f}")
    print(f"ratio {best_ours / best_peer:.2f} (goal at most 1.0)")
