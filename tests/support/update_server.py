"""A throwaway certificate authority and an HTTPS server on 127.0.0.1 for the updater's tests
and benchmarks.

    update_server.py --dir DIR --routes ROUTES.json [--port-file FILE] [--log FILE]

DIR receives ca.pem (the authority a client trusts through SSL_CERT_FILE), server.pem and
server.key, made on first use. ROUTES maps a path to how it is answered:
    {"status": 200, "file": PATH | "body": TEXT, "headers": {...},
     "no_length": true, "trickle": {"chunk": BYTES, "interval": SECONDS, "count": N}}
A trickle sends N chunks of that many bytes, one every interval, in place of a file or body.
The routes file is read again for every request, so a test may change it between requests.
Each request is logged as one JSON line (path, user-agent, accept). The chosen port is
written to --port-file; the server runs until it is killed.
"""
import argparse
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60)


def make_authority(folder):
    """ca.pem and a server certificate for 127.0.0.1 signed by it; made once per folder."""
    if os.path.exists(os.path.join(folder, "server.pem")):
        return
    os.makedirs(folder, exist_ok=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Dornix test authority",
            "-keyout", "ca.key", "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
            "-out", "server.csr", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "server.ext", "-out", "server.pem", cwd=folder)


def serve(folder, routes_file, log_file=None, port_file=None):
    make_authority(folder)
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            if log_file:
                with lock, open(log_file, "a") as f:
                    f.write(json.dumps({"path": self.path, "user_agent": self.headers.get("User-Agent"),
                                        "accept": self.headers.get("Accept")}) + "\n")
            with open(routes_file) as f:
                routes = json.load(f)
            route = routes.get(self.path.split("?")[0])
            if route is None:
                route = {"status": 404, "body": "not found"}
            status = route.get("status", 200)
            path = route.get("file")
            size = os.path.getsize(path) if path else len(route.get("body", "").encode())
            self.send_response(status)
            for k, v in route.get("headers", {}).items():
                self.send_header(k, v)
            if not route.get("no_length"):
                self.send_header("Content-Length", str(size))
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                trickle = route.get("trickle")
                if trickle:
                    for _ in range(trickle["count"]):
                        self.wfile.write(b"t" * trickle["chunk"])
                        self.wfile.flush()
                        time.sleep(trickle["interval"])
                elif path:
                    with open(path, "rb") as f:
                        while True:
                            chunk = f.read(1 << 20)
                            if not chunk:
                                break
                            self.wfile.write(chunk)
                else:
                    self.wfile.write(route.get("body", "").encode())
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            self.close_connection = True

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

    httpd = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    port = httpd.server_address[1]
    if port_file:
        with open(port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(port_file + ".tmp", port_file)
    return httpd, port


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    args = parser.parse_args()
    httpd, _ = serve(args.dir, args.routes, args.log, args.port_file)
    httpd.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    sys.exit(main())
