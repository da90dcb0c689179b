#!/usr/bin/env python3
"""A small HTTPS server for the fetch and update tests, on 127.0.0.1 only.

It binds a free port, writes it to --port-file and ends by itself after
--lifetime seconds. Routes:
  /size/N        N bytes with Content-Length
  /nolength/N    N bytes, no Content-Length (the end of the connection ends it)
  /status/N      status N, empty body
  /redirect/N    302 to /redirect/N-1; /redirect/0 answers /size/10
  /redirect-http 302 to the same server over http
  /short         Content-Length 1000, 10 bytes sent
  /slow          Content-Length 20, one byte sent, the rest never (until the
                 client goes or the server ends)
  /files/NAME    the file NAME of --root
"""
import argparse
import http.server
import os
import ssl
import threading


def body_bytes(n):
    return bytes(i % 251 for i in range(n))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'

    def log_message(self, *args):
        pass

    def send(self, status, body=b'', length=True, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if length:
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split('?')[0]
        parts = path.strip('/').split('/')
        try:
            if parts[0] == 'size':
                self.send(200, body_bytes(int(parts[1])))
            elif parts[0] == 'nolength':
                self.send(200, body_bytes(int(parts[1])), length=False)
            elif parts[0] == 'status':
                self.send(int(parts[1]))
            elif parts[0] == 'redirect':
                n = int(parts[1])
                target = '/size/10' if n == 0 else '/redirect/%d' % (n - 1)
                self.send(302, headers=[('Location', target)])
            elif parts[0] == 'redirect-http':
                port = self.server.server_address[1]
                self.send(302, headers=[('Location', 'http://127.0.0.1:%d/size/10' % port)])
            elif parts[0] == 'short':
                self.send_response(200)
                self.send_header('Content-Length', '1000')
                self.end_headers()
                self.wfile.write(body_bytes(10))
            elif parts[0] == 'slow':
                self.send_response(200)
                self.send_header('Content-Length', '20')
                self.end_headers()
                # The body never ends, so a client's time limit or stop is
                # what ends the download however fast or slow the machine.
                self.wfile.write(body_bytes(1))
                self.wfile.flush()
                threading.Event().wait()
            elif parts[0] == 'files':
                name = os.path.basename('/'.join(parts[1:]))
                with open(os.path.join(self.server.root, name), 'rb') as f:
                    self.send(200, f.read())
            else:
                self.send(404)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        except FileNotFoundError:
            self.send(404)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--cert', required=True)
    p.add_argument('--key', required=True)
    p.add_argument('--root', default='.')
    p.add_argument('--port-file', required=True)
    p.add_argument('--lifetime', type=float, default=120)
    a = p.parse_args()
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    server.root = a.root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(a.cert, a.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Timer(a.lifetime, lambda: os._exit(0)).start()
    tmp = a.port_file + '.tmp'
    with open(tmp, 'w') as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, a.port_file)
    server.serve_forever()


if __name__ == '__main__':
    main()
