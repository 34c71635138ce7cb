#!/usr/bin/env python3
"""Sends E1.31 data packets to any address, for scenes the sender program cannot make (unicast,
another universe's group). Loop-back and private namespaces only.
  sacn_datagram.py DEST UNIVERSE NAME [COUNT] [RATE] [SOURCE_IP]"""
import socket
import struct
import sys
import time
import uuid


def packet(cid, name, universe, sequence, levels):
    dmp = struct.pack("!HBBHHH", 0x7000 | (10 + 1 + len(levels)), 0x02, 0xA1, 0, 1,
                      1 + len(levels)) + b"\x00" + levels
    framing = struct.pack("!HI", 0x7000 | (77 + len(dmp)), 0x00000002)
    framing += name.encode("utf-8")[:63].ljust(64, b"\x00")
    framing += struct.pack("!BHBBH", 100, 0, sequence & 0xFF, 0, universe) + dmp
    root = struct.pack("!HH12s", 0x0010, 0, b"ASC-E1.17\x00\x00\x00")
    root += struct.pack("!HI", 0x7000 | (22 + len(framing)), 0x00000004) + cid + framing
    return root


def main():
    dest, universe, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    rate = float(sys.argv[5]) if len(sys.argv) > 5 else 20.0
    source = sys.argv[6] if len(sys.argv) > 6 else "127.0.0.1"
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((source, 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 0)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    cid = uuid.uuid5(uuid.NAMESPACE_DNS, name + str(universe)).bytes
    for n in range(count):
        sock.sendto(packet(cid, name, universe, n, bytes([128] * 64)), (dest, 5568))
        time.sleep(1.0 / rate)


if __name__ == "__main__":
    main()
