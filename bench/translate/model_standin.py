#!/usr/bin/env python3
"""Stand-in for the model's Responses API: answers POST /responses after a fixed delay with the
prompt itself as the output text (a translation that changes nothing but keeps the markup). With a
third argument, appends one line per request to that file (to count the calls)."""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LISTEN_BACKLOG = 1024


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    delay = 0.0
    count_file = None
    count_lock = threading.Lock()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        try:
            prompt = json.loads(self.rfile.read(length))["input"]
        except (ValueError, KeyError, TypeError) as err:
            self.send_error(400, f"bad request body: {err}")
            return
        if Handler.count_file:
            with Handler.count_lock, open(Handler.count_file, "a") as f:
                f.write("call\n")
        if self.delay:
            time.sleep(self.delay)
        body = json.dumps({"id": "resp_bench", "status": "completed", "output": [
            {"type": "message", "content": [{"type": "output_text", "text": prompt}]}],
            "usage": {"input_tokens": len(prompt) // 4, "output_tokens": len(prompt) // 4}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = LISTEN_BACKLOG


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: model_standin.py PORT DELAY_SECONDS [COUNT_FILE]")
    Handler.delay = float(sys.argv[2])
    Handler.count_file = sys.argv[3] if len(sys.argv) == 4 else None
    Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()


if __name__ == "__main__":
    main()
