"""A stand-in for the Kp index web service on 127.0.0.1.

Each test queues the reply it wants (status, body, delay) and reads back
the requests the server received.
"""
import http.server
import json
import threading
import time
import urllib.parse


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (http.server naming)
        server = self.server
        parsed = urllib.parse.urlsplit(self.path)
        server.requests.append({
            "path": parsed.path,
            "query": urllib.parse.parse_qsl(parsed.query, keep_blank_values=True),
            "headers": dict(self.headers),
        })
        status, body, delay = server.reply
        if delay:
            time.sleep(delay)
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (time-out tests)

    def log_message(self, *args):
        pass


class KpServer:
    def __init__(self):
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.requests = []
        self._httpd.reply = (200, {"datetime": [], "Kp": [], "status": []}, 0)
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)

    @property
    def url(self):
        host, port = self._httpd.server_address[:2]
        return f"http://{host}:{port}/app/json/"

    @property
    def requests(self):
        return self._httpd.requests

    def reply(self, body, status=200, delay=0.0):
        self._httpd.reply = (status, body, delay)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=5)
