#!/usr/bin/env python3
"""The scene of the scope's picture: "Main console" on universe 1 from 127.0.0.2 at 44 Hz for
SECONDS: address 1 fades up and down every 4 s, address 2 holds 180 with a single packet at 40
at 6 s and at 15 s, addresses 3 and 4 ramp as one 16-bit level, address 5 steps between 230 and
60 every second; six packets are missing at 11 s. Loop-back and private namespaces only.
  scope_scene.py SECONDS"""
import os
import socket
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sacn_datagram import packet  # noqa: E402

seconds = float(sys.argv[1])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.2", 0))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.2"))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 0)
sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
cid = uuid.uuid5(uuid.NAMESPACE_DNS, "Main console").bytes
start = time.time()
n = 0
seq = 0
while True:
    t = n / 44.0
    if t > seconds:
        break
    fade = int(255 * abs(((t / 4.0) % 2.0) - 1.0))
    steady = 40 if n in (int(6 * 44), int(15 * 44)) else 180
    wide = int(min(t / seconds, 1.0) * 65535)
    square = 230 if int(t) % 2 == 0 else 60
    levels = bytes([fade, steady, wide >> 8, wide & 0xFF, square] + [0] * 11)
    if n == int(11 * 44):
        seq += 6  # a few packets lost on the way
    sock.sendto(packet(cid, "Main console", 1, seq, levels), ("239.255.0.1", 5568))
    n += 1
    seq += 1
    delay = start + n / 44.0 - time.time()
    if delay > 0:
        time.sleep(delay)
