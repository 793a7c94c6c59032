#!/usr/bin/env python3
"""Where a ping waits in the road bench's gateway topology.

  ping_path.py capture DEVICE SECONDS OUT icmp
  ping_path.py capture DEVICE SECONDS OUT udp-out|udp-in [LEAST MOST]
  ping_path.py report DIR [DRIVER_OUTPUT]

capture: run inside the device's network namespace. Records, with the
kernel's receive time stamps, ICMP echo requests and replies on a TUN
device, or the outer UDP datagrams of LEAST to MOST bytes (150 to 300 by
default; ping_path.sh's pings, made larger, sealed: an upload's segments
are larger still, its acknowledgements and a game's datagrams smaller) leaving (udp-out) or
entering (udp-in) a veth, with their IP length.

report: matches each echo request of the client's TUN with the gateway's
TUN, and the first small datagram after it leaving the client's veth and
entering the gateway's; each echo reply of the gateway's TUN with the
client's TUN, and the first small datagram after it leaving the gateway's
veth and entering the client's; and prints per ping process (the bench
runs one per phase) the time spent in each stage, both ways, and the
client's own share (its TUN to its wire out, its wire to its TUN back). With the driver's output, a ping process
that ran beside an upload counts only the echoes sent after the upload's
start and answered by its end (the driver prints each upload's window on
the wall clock, the clock of the kernel's time stamps here).
"""
import bisect
import collections
import ctypes
import os
import socket
import struct
import sys
import time

SO_ATTACH_FILTER = 26
SO_TIMESTAMPNS = 35
ETH_P_ALL = 3
SKF_AD_PKTTYPE = 0xFFFFF004
PACKET_HOST, PACKET_OUTGOING = 0, 4


def bpf(prog):
    code = b"".join(struct.pack("HBBI", *insn) for insn in prog)
    buf = ctypes.create_string_buffer(code)
    return buf, struct.pack("HL", len(prog), ctypes.addressof(buf))


def capture(dev, seconds, out, kind, least=150, most=300):
    if kind == "icmp":
        prog = [(0x30, 0, 0, 9), (0x15, 0, 1, 1), (0x06, 0, 0, 0xFFFF), (0x06, 0, 0, 0)]
    else:
        pt = PACKET_OUTGOING if kind == "udp-out" else PACKET_HOST
        prog = [(0x20, 0, 0, SKF_AD_PKTTYPE), (0x15, 0, 6, pt), (0x30, 0, 0, 9), (0x15, 0, 4, 17),
                (0x28, 0, 0, 2), (0x25, 2, 0, most), (0x35, 0, 1, least), (0x06, 0, 0, 0xFFFF),
                (0x06, 0, 0, 0)]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    keep, fprog = bpf(prog)
    s.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, fprog)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    s.bind((dev, ETH_P_ALL))
    s.settimeout(0.5)
    rows, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            data, anc, _, addr = s.recvmsg(64, 256)
        except socket.timeout:
            continue
        except OSError:  # the device went away with the tunnel
            break
        ts = next((struct.unpack("qq", d[:16]) for lvl, typ, d in anc if typ == SO_TIMESTAMPNS), None)
        if ts is None:
            continue
        t = ts[0] + ts[1] * 1e-9
        if kind == "icmp":
            ihl = (data[0] & 15) * 4
            typ, _, _, ident, seq = struct.unpack("!BBHHH", data[ihl:ihl + 8])
            rows.append("%.9f %d %d %d" % (t, typ, ident, seq))
        else:
            rows.append("%.9f %d" % (t, struct.unpack("!H", data[2:4])[0]))
    with open(out, "w") as f:
        f.write("\n".join(rows) + "\n")


def load_icmp(path):
    d = {}
    for line in open(path):
        f = line.split()
        if len(f) == 4:
            d.setdefault((int(f[1]), int(f[2]), int(f[3])), float(f[0]))
    return d


def load_times(path):
    """Datagram time stamps by IP length: {length: sorted times}."""
    by = collections.defaultdict(list)
    for line in open(path):
        f = line.split()
        if len(f) == 2:
            by[int(f[1])].append(float(f[0]))
    return {k: sorted(v) for k, v in by.items()}


def first_between(times, a, b):
    i = bisect.bisect_right(times, a)
    return times[i] if i < len(times) and times[i] < b else None


def merged(times, least):
    """The time stamps of the datagrams of at least `least` bytes, sorted."""
    return sorted(t for length, v in times.items() if length >= least for t in v)


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * len(v)))]


def upload_windows(path):
    """The driver's upload windows in its order (one stream, then four), per run."""
    w = []
    if path:
        for line in open(path):
            if "upload window" in line:
                f = line.split(":")[-1].split()
                w.append((float(f[0]), float(f[1])))
    return w


def report(d, driver_output=None):
    windows = upload_windows(driver_output)
    client, gateway = load_icmp(os.path.join(d, "client-tun")), load_icmp(os.path.join(d, "gateway-tun"))
    wire_out, gw_in = load_times(os.path.join(d, "client-wire")), load_times(os.path.join(d, "gateway-wire"))
    gw_out, wire_in = load_times(os.path.join(d, "gateway-wire-out")), load_times(os.path.join(d, "client-wire-in"))
    for name, times in (("client's veth out", wire_out), ("gateway's veth in", gw_in),
                        ("gateway's veth out", gw_out), ("client's veth in", wire_in)):
        top = sorted(times.items(), key=lambda kv: -len(kv[1]))[:4]
        print("%s, datagrams by IP length: %s" % (name, ", ".join("%d: %d" % (k, len(v)) for k, v in top)))
    print()
    # The sealed lengths vary (padding, compression); ping_path.sh makes its
    # pings larger than any of the uploads' small packets (acknowledgements,
    # a game's datagrams) and captures only that band.
    wire_out, gw_in, gw_out, wire_in = (merged(t, 0) for t in (wire_out, gw_in, gw_out, wire_in))
    order = []
    for key in sorted(client, key=client.get):
        if key[0] == 8 and key[1] not in order:
            order.append(key[1])
    stages = ["client: TUN to wire", "between the veths", "gateway: wire to TUN", "the gateway's kernel",
              "gateway: TUN to wire (back)", "between the veths (back)", "client: wire to TUN (back)",
              "client's own share, both ways", "round trip"]
    for n, ident in enumerate(order, 1):
        got = collections.defaultdict(list)
        # The driver's ping processes: one per upload (its windows' order), then idle.
        window = windows[n - 1] if n <= len(windows) else None
        outside = 0
        for (typ, i, seq), t0 in client.items():
            if typ != 8 or i != ident:
                continue
            t1, t2, t3 = gateway.get((8, i, seq)), gateway.get((0, i, seq)), client.get((0, i, seq))
            if None in (t1, t2, t3):
                continue
            if window and (t0 < window[0] or t3 > window[1]):
                outside += 1
                continue
            a = first_between(wire_out, t0, t1)
            b = first_between(gw_in, a, t1) if a else None
            c = first_between(gw_out, t2, t3)
            e = first_between(wire_in, c, t3) if c else None
            if None in (a, b, c, e):
                continue
            for name, v in zip(stages, (a - t0, b - a, t1 - b, t2 - t1, c - t2, e - c, t3 - e,
                                        (a - t0) + (t3 - e), t3 - t0)):
                got[name].append(v * 1e3)
        count = len(got["round trip"])
        if window:
            print("ping process %d (id %d): %d echoes matched inside the upload (%d outside, left out)"
                  % (n, ident, count, outside))
        else:
            print("ping process %d (id %d): %d echoes matched" % (n, ident, count))
        if not count:
            continue
        print("| stage | p50 (ms) | p90 | p99 | mean |\n|---|---|---|---|---|")
        for name in stages:
            v = got[name]
            print("| %s | %.3f | %.3f | %.3f | %.3f |" % (name, pct(v, .5), pct(v, .9), pct(v, .99), sum(v) / count))
        print()


if __name__ == "__main__":
    if len(sys.argv) in (6, 8) and sys.argv[1] == "capture":
        capture(sys.argv[2], float(sys.argv[3]), sys.argv[4], sys.argv[5], *map(int, sys.argv[6:]))
    elif len(sys.argv) in (3, 4) and sys.argv[1] == "report":
        report(*sys.argv[2:])
    else:
        sys.exit(__doc__)
