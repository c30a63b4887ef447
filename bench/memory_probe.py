#!/usr/bin/env python3
"""Resident memory of the service under hostile MQTT input, on loopback only.

Starts a private mosquitto and the service, then runs two rounds and prints the figures:

  config  an ~11.5 MB retained configuration of 200,000 devices, one catalogue request, then
          the normal configuration again;
  values  200,000 distinct device ids with one value each, then one bootstrap request.

For each round: the peak resident size (VmHWM, reset before the round) and the resident size
every 5 s for a minute after it. Usage:

  bench/memory_probe.py [--binary build/dororiruvi] [--devices 200000] [--settle 60]

Not a test: it takes about two minutes and asserts nothing.
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"port {port} never opened")


# ---- a minimal MQTT 3.1.1 publisher (QoS 0) ----------------------------------------------------

def remaining(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def utf8(s):
    b = s.encode()
    return len(b).to_bytes(2, "big") + b


class Publisher:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        body = utf8("MQTT") + bytes([4, 2, 0, 60]) + utf8(f"probe-{os.getpid()}")
        self.sock.sendall(bytes([0x10]) + remaining(len(body)) + body)
        if self.sock.recv(4)[:2] != b"\x20\x02":
            sys.exit("broker refused the probe")
        self.buf = bytearray()

    def publish(self, topic, payload, retain=False):
        body = utf8(topic) + payload
        self.buf += bytes([0x30 | (1 if retain else 0)]) + remaining(len(body)) + body
        if len(self.buf) > 1 << 16:
            self.flush()

    def flush(self):
        self.sock.sendall(self.buf)
        self.buf.clear()

    def close(self):
        self.flush()
        self.sock.sendall(b"\xe0\x00")
        self.sock.close()


# ---- measurements ------------------------------------------------------------------------------

def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    # Writing 5 to clear_refs resets VmHWM to the current resident size (Linux 4.0 and later).
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def mb(kb):
    return f"{kb / 1024:.1f} MB"


def get(url):
    with urllib.request.urlopen(url, timeout=120) as r:
        return len(r.read())


def config_doc(devices):
    per = 1000
    controllers = []
    for c in range(devices // per):
        controllers.append({
            "Id": f"ctl_{c}", "Name": f"Контроллер {c}",
            "RelayDeviceList": [{"Id": f"relay_{c}_{i}", "Name": f"Реле {i}", "Port": i} for i in range(per)],
        })
    return json.dumps({"Version": "1", "ZidodAzoControllerList": controllers}, ensure_ascii=False).encode()


NORMAL = json.dumps({"Version": "1", "ZidodAzoControllerList": [{"Id": "c1", "Name": "Щит", "RelayDeviceList": [
    {"Id": f"relay_{i}", "Name": f"Свет {i}", "Port": i} for i in range(1, 21)]}]}, ensure_ascii=False).encode()


def settle(pid, seconds, label):
    samples = []
    start = time.time()
    while True:
        elapsed = time.time() - start
        samples.append((round(elapsed), status_kb(pid, "VmRSS")))
        if elapsed >= seconds:
            break
        time.sleep(5)
    print(f"{label}: peak {mb(status_kb(pid, 'VmHWM'))}; resident after: "
          + ", ".join(f"{t}s {mb(kb)}" for t, kb in samples))
    return samples


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/dororiruvi")
    ap.add_argument("--devices", type=int, default=200000)
    ap.add_argument("--settle", type=int, default=60)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="memprobe-")
    broker = free_port()
    web = free_port()
    with open(f"{tmp}/mosquitto.conf", "w") as f:
        f.write(f"listener {broker} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "message_size_limit 0\nlog_dest none\n")
    with open(f"{tmp}/config.yaml", "w") as f:
        f.write(f"listen: 127.0.0.1:{web}\ndataDir: data\nmqtt:\n  broker: tcp://127.0.0.1:{broker}\n  prefix: probe\n")
    procs = [subprocess.Popen(["/usr/sbin/mosquitto", "-c", f"{tmp}/mosquitto.conf"])]
    try:
        wait_port(broker)
        svc = subprocess.Popen([args.binary, "-config", f"{tmp}/config.yaml"], stderr=open(f"{tmp}/service.log", "w"))
        procs.append(svc)
        wait_port(web)
        base = f"http://127.0.0.1:{web}"
        pub = Publisher(broker)
        topic = "probe/v1/client/configs/controllers"
        pub.publish(topic, NORMAL, retain=True)
        pub.flush()
        time.sleep(1)
        get(base + "/api/bootstrap")
        print(f"idle with the normal configuration: {mb(status_kb(svc.pid, 'VmRSS'))}")

        doc = config_doc(args.devices)
        reset_peak(svc.pid)
        pub.publish(topic, doc, retain=True)
        pub.flush()
        time.sleep(3)
        size = get(base + "/api/catalog")
        print(f"configuration of {args.devices} devices: {len(doc) / 1e6:.1f} MB; catalogue answer {size / 1e6:.1f} MB")
        pub.publish(topic, NORMAL, retain=True)
        pub.flush()
        settle(svc.pid, args.settle, "config round")

        reset_peak(svc.pid)
        for i in range(args.devices):
            pub.publish(f"probe/v1/server/devices/ghost_{i}/State", b"1")
        pub.flush()
        time.sleep(3)
        size = get(base + "/api/bootstrap")
        print(f"{args.devices} distinct device ids; bootstrap answer {size / 1e6:.1f} MB")
        settle(svc.pid, args.settle, "values round")
        pub.close()
        with open(f"{tmp}/service.log") as f:
            warnings = [line.rstrip() for line in f if "пропущ" in line or "больше" in line]
        for line in warnings[:6]:
            print("log:", line)
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait(10)


if __name__ == "__main__":
    main()
