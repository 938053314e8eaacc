#!/usr/bin/env python3
"""An RFC 3161 time-stamp server on loopback, for the signing test.

    python3 scripts/loopback-tsa.py FOLDER

FOLDER holds tsa.pem and tsa.key (a certificate with the critical
timeStamping extended key usage) and ca.pem (its issuer). Listens on
127.0.0.1 at a free port, prints the port on stdout once it accepts
connections, and answers every POSTed time-stamp query with `openssl ts
-reply`. Runs until killed.
"""
import http.server
import os
import subprocess
import sys
import tempfile

CONFIG = """[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = ./tsaserial
crypto_device = builtin
signer_cert = ./tsa.pem
certs = ./ca.pem
signer_key = ./tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.5
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def main():
    folder = os.path.abspath(sys.argv[1])
    with open(os.path.join(folder, "ts.cnf"), "w") as f:
        f.write(CONFIG)
    with open(os.path.join(folder, "tsaserial"), "w") as f:
        f.write("01\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with tempfile.TemporaryDirectory() as work:
                qpath, rpath = os.path.join(work, "query"), os.path.join(work, "reply")
                with open(qpath, "wb") as f:
                    f.write(query)
                done = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", "ts.cnf", "-queryfile", qpath, "-out", rpath],
                    cwd=folder, capture_output=True)
                reply = b""
                if done.returncode == 0:
                    with open(rpath, "rb") as f:
                        reply = f.read()
                else:
                    sys.stderr.write(done.stderr.decode(errors="replace"))
            self.send_response(200 if reply else 500)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
