#!/usr/bin/env python3
"""HTTPS file server for the updater tests, on 127.0.0.1 only.

usage: https_server.py CERT KEY DIR SECONDS
Prints the port it listens on, serves DIR, and stops by itself after SECONDS.
"""
import functools
import http.server
import ssl
import sys
import threading


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    cert, key, root, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    handler = functools.partial(Quiet, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Timer(seconds, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
