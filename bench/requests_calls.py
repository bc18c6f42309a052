"""The four calls made with python3-requests, for comparison.

    python3 requests_calls.py PORT CA_FILE UPLOAD_FILE ROUNDS

Each call uses a new session (so a new connection and TLS handshake), the
same time-outs and full verification against CA_FILE. URLs name
ferncove.net, so the Host header, SNI and certificate check are the
service's; only the TCP connection is steered to 127.0.0.1:PORT. Prints one
JSON object: for each call, the time of every round in seconds.
"""

import json
import sys
import time

import requests
import urllib3.util.connection

API_KEY = "bench-key-0123456789abcdef"
AUTH = {"Authorization": "Bearer " + API_KEY}
TIMEOUTS = (10, 60)
SERVICE = "https://ferncove.net"


def steer_to(port):
    connect = urllib3.util.connection.create_connection

    def steered(address, *args, **kwargs):
        if address == ("ferncove.net", 443):
            address = ("127.0.0.1", port)
        return connect(address, *args, **kwargs)

    urllib3.util.connection.create_connection = steered


def calls(ca_file, upload_file):
    def get(path, params, headers=None):
        with requests.Session() as session:
            answer = session.get(SERVICE + path, params=params, headers=headers,
                                 verify=ca_file, timeout=TIMEOUTS, allow_redirects=False)
            answer.raise_for_status()
            return answer.json()

    def post(path, **kwargs):
        with requests.Session() as session:
            answer = session.post(SERVICE + path, headers=AUTH, verify=ca_file,
                                  timeout=TIMEOUTS, allow_redirects=False, **kwargs)
            answer.raise_for_status()
            return answer.text

    def info():
        record = get("/api/info", {"sitename": "benchsite"})["info"]
        return [record.get(k) for k in ("sitename", "created_at", "last_updated", "domain",
                                        "hits", "tags")]

    def listing():
        return [entry.get("path") for entry in get("/api/list", {"path": "100"}, AUTH)["files"]]

    names = ["dir%d/old page %d.html" % (i % 100, i) for i in range(10)]

    def delete():
        return post("/api/delete", data=[("filenames[]", name) for name in names])

    def upload():
        with open(upload_file, "rb") as content:
            return post("/api/upload", files={"bench/page.html": content})

    return {"info": info, "list": listing, "delete": delete, "upload": upload}


def main():
    port, ca_file, upload_file, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    steer_to(int(port))
    timings = {}
    for name, call in calls(ca_file, upload_file).items():
        call()  # the first call imports and sets up what the others reuse
        timings[name] = []
        for _ in range(rounds):
            start = time.perf_counter()
            call()
            timings[name].append(time.perf_counter() - start)
    print(json.dumps(timings))


if __name__ == "__main__":
    main()
