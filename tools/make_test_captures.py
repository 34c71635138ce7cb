#!/usr/bin/env python3
"""Writes the small captures of tests/data that the decoder check reads (tests/app/
tshark_probe_test.sh); tests/data/README.md says what each holds. The same bytes every time.
  make_test_captures.py [OUT_DIR]   (default: tests/data beside this script)"""
import os
import struct
import sys
import uuid

T0 = 1781600000  # 2026-06-16T08:53:20Z
STEP = 25000  # microseconds between frames
PREVIEW = 0x80
TERMINATED = 0x40


def cid_of(name):
    return uuid.uuid5(uuid.NAMESPACE_URL, "tessara-test:" + name).bytes


def data_packet(cid, name, universe, sequence, priority=100, options=0, start_code=0,
                slots=b"\x80" * 32):
    dmp = struct.pack("!HBBHHH", 0x7000 | (10 + 1 + len(slots)), 0x02, 0xA1, 0, 1,
                      1 + len(slots)) + bytes([start_code]) + slots
    framing = struct.pack("!HI", 0x7000 | (77 + len(dmp)), 0x00000002)
    framing += name.encode("utf-8")[:63].ljust(64, b"\x00")
    framing += struct.pack("!BHBBH", priority, 0, sequence & 0xFF, options, universe) + dmp
    root = struct.pack("!HH12s", 0x0010, 0, b"ASC-E1.17\x00\x00\x00")
    root += struct.pack("!HI", 0x7000 | (22 + len(framing)), 0x00000004) + cid + framing
    return root


def checksum(data, start=0):
    if len(data) % 2:
        data += b"\x00"
    total = start + sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def ipv4_udp(source, destination, payload, dport=5568, sport=49152):
    src = bytes(int(x) for x in source.split("."))
    dst = bytes(int(x) for x in destination.split("."))
    udp_length = 8 + len(payload)
    pseudo = src + dst + struct.pack("!BBH", 0, 17, udp_length)
    udp = struct.pack("!HHHH", sport, dport, udp_length, 0) + payload
    udp_sum = (~checksum(pseudo + udp)) & 0xFFFF
    udp = udp[:6] + struct.pack("!H", udp_sum or 0xFFFF) + udp[8:]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_length, 0, 0x4000, 64, 17, 0, src,
                         dst)
    header = header[:10] + struct.pack("!H", (~checksum(header)) & 0xFFFF) + header[12:]
    return header + udp


def ethernet(packet, destination):
    dst = bytes(int(x) for x in destination.split("."))
    mac = b"\x01\x00\x5e" + bytes([dst[1] & 0x7F, dst[2], dst[3]])
    return mac + b"\x02\x00\xc0\x00\x02\x0a" + b"\x08\x00" + packet


def group(universe):
    return "239.255.%d.%d" % (universe >> 8, universe & 0xFF)


def pcapng(frames):
    """frames: (microseconds since T0, Ethernet frame) in file order."""
    def block(kind, body):
        length = 12 + len(body)
        return struct.pack("<II", kind, length) + body + struct.pack("<I", length)

    out = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += block(1, struct.pack("<HHI", 1, 0, 65535))
    for micros, frame in frames:
        units = T0 * 1000000 + micros
        body = struct.pack("<IIIII", 0, units >> 32, units & 0xFFFFFFFF, len(frame), len(frame))
        body += frame + b"\x00" * (-len(frame) % 4)
        out += block(6, body)
    return out


def pcap_null(frames):
    """frames: (microseconds since T0, frame with its 4-byte family) in file order."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 0)
    for micros, frame in frames:
        seconds, fraction = divmod(T0 * 1000000 + micros, 1000000)
        out += struct.pack("<IIII", seconds, fraction, len(frame), len(frame)) + frame
    return out


def scenes():
    """Three sources on three universes: a sequence gap, 0xDD, preview and a stream's end."""
    desk, backup, preview = cid_of("desk"), cid_of("backup"), cid_of("preview")
    packets = []  # (order, source ip, universe, payload)
    for n in range(12):
        packets.append((n, "192.0.2.10", 1, data_packet(desk, "Desk A", 1, n)))
        # Universe 2 misses sequence numbers 5, 6 and 7.
        sequence = n if n < 5 else n + 3
        packets.append((n, "192.0.2.10", 2, data_packet(desk, "Desk A", 2, sequence)))
    for n in range(12):
        # The backup desk sends per-address priorities every third packet, in the same sequence.
        if n % 3 == 2:
            payload = data_packet(backup, "Backup", 1, 200 + n, priority=120, start_code=0xDD,
                                  slots=bytes([150] * 16 + [0] * 16))
        else:
            payload = data_packet(backup, "Backup", 1, 200 + n, priority=120)
        packets.append((n, "192.0.2.11", 1, payload))
    for n in range(11):
        options = PREVIEW | (TERMINATED if n >= 8 else 0)
        packets.append((n, "192.0.2.12", 3, data_packet(preview, "Visualiser", 3, n, priority=90,
                                                         options=options)))
    packets.sort(key=lambda p: p[0])
    frames = []
    for i, (_, source, universe, payload) in enumerate(packets):
        frames.append((i * STEP, ethernet(ipv4_udp(source, group(universe), payload),
                                          group(universe))))
    # Another protocol's datagram among them: neither decoder takes it for sACN.
    frames.insert(5, (5 * STEP, ethernet(ipv4_udp("192.0.2.20", "192.0.2.255", b"\x00" * 40,
                                                  dport=6454), "192.0.2.255")))
    return pcapng(frames)


def loopback():
    """A macOS lo0 capture (DLT_NULL, family in little-endian order): two sources on universe 5,
    one wrapping its sequence past 255, a frame stamped before the one ahead of it, and an IPv6
    frame the probe skips."""
    one, two = cid_of("lo0-one"), cid_of("lo0-two")
    frames = []
    for n in range(10):
        a = data_packet(one, "Loop One", 5, 250 + n)
        b = data_packet(two, "Loop Two", 5, n, priority=110)
        frames.append((2 * n * STEP,
                       struct.pack("<I", 2) + ipv4_udp("127.0.0.2", group(5), a)))
        frames.append(((2 * n + 1) * STEP,
                       struct.pack("<I", 2) + ipv4_udp("127.0.0.3", group(5), b)))
    # The clock of the capturing host stepped back for one frame.
    micros, frame = frames[11]
    frames[11] = (micros - 10 * STEP, frame)
    ipv6 = struct.pack("!IHBB16s16s", 0x60000000, 8 + 4, 17, 64, b"\x00" * 15 + b"\x01",
                       b"\x00" * 15 + b"\x01") + struct.pack("!HHHH", 49152, 9, 12, 0) + b"ping"
    frames.insert(4, (4 * STEP, struct.pack("<I", 30) + ipv6))
    return pcap_null(frames)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data")
    with open(os.path.join(out, "sacn-scenes.pcapng"), "wb") as f:
        f.write(scenes())
    with open(os.path.join(out, "sacn-lo0-null.pcap"), "wb") as f:
        f.write(loopback())


if __name__ == "__main__":
    main()
