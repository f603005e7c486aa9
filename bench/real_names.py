#!/usr/bin/env python3
"""The parts of bench/real_names.sh that speak to the network: a name server and the page's side of the gate.

  real_names.py serve <address> <counts-file> <listener-port>
      A name server on <address>:53 (UDP and TCP), and a listener on <listener-port> (every address) that keeps
      each connection until its client closes it (where good names and hosts-file names are asked to connect).
      Names under a label starting "silent" are never answered; names starting "nx-" are answered "no such
      name" at once; "good-*" names and "t2341.acme.co.uk" have 127.0.0.2 (and no IPv6 address), apart from the
      hosts-file names' 127.0.0.1, so that the gate's bound on connects to one address at once counts them
      apart; every other name is "no such name". It writes how many questions and distinct names of each kind
      it was asked to <counts-file> once a second.
  real_names.py <step> <gate-port> <program-pid> <listener-port> [count]
      One step of the measures (made_up, shared_suffix, no_such_name, big_hosts), through the program's gate at
      <gate-port>; good names are asked at <listener-port>, where the script listens. Prints figures.
  real_names.py gate <pid>
      Prints the port at which the process <pid> speaks SOCKS (its gate), once it listens.
"""
import json
import multiprocessing
import os
import selectors
import socket
import struct
import sys
import threading
import time

# --- the name server ------------------------------------------------------------------------------------------


def kind_of(name):
    labels = name.lower().rstrip(".").split(".")
    if any(label.startswith("silent") for label in labels[1:]):
        return "silent"
    if labels[0].startswith("nx-"):
        return "nx"
    if labels[0].startswith("good-") or name.lower().rstrip(".") == "t2341.acme.co.uk":
        return "good"
    return "other"


def answer(query, counts, names, lock):
    """The reply to one query (bytes), or None for no reply."""
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    if qdcount != 1:
        return None
    at, labels = 12, []
    while at < len(query) and query[at]:
        n = query[at]
        labels.append(query[at + 1:at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    at += 1
    if at + 4 > len(query):
        return None
    qtype = struct.unpack("!H", query[at:at + 2])[0]
    question = query[12:at + 4]
    name = ".".join(labels)
    kind = kind_of(name)
    with lock:
        counts[kind] = counts.get(kind, 0) + 1
        names.setdefault(kind, set()).add(name.lower())
    if kind == "silent":
        return None
    rcode = 0 if kind == "good" else 3
    answers = b""
    if kind == "good" and qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.2")
    reply_flags = 0x8000 | (flags & 0x0100) | 0x0080 | rcode
    return struct.pack("!HHHHHH", ident, reply_flags, 1, 1 if answers else 0, 0, 0) + question + answers


def serve(address, counts_file, listener_port):
    counts, names, lock = {}, {}, threading.Lock()
    target = socket.socket()
    target.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    target.bind(("", listener_port))
    target.listen(4096)

    # A connection stays open until its client closes it: the gate asks the kernel who holds this end once it
    # has connected, and a socket already closed here has no owner to show.
    def take():
        ready = selectors.DefaultSelector()
        ready.register(target, selectors.EVENT_READ)
        while True:
            for key, _ in ready.select():
                if key.fileobj is target:
                    conn = target.accept()[0]
                    ready.register(conn, selectors.EVENT_READ)
                else:
                    try:
                        more = key.fileobj.recv(4096)
                    except OSError:
                        more = b""
                    if not more:
                        ready.unregister(key.fileobj)
                        key.fileobj.close()

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((address, 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((address, 53))
    tcp.listen(128)

    def over_tcp():
        while True:
            conn, _ = tcp.accept()
            threading.Thread(target=tcp_client, args=(conn,), daemon=True).start()

    def tcp_client(conn):
        with conn:
            while True:
                head = conn.recv(2, socket.MSG_WAITALL)
                if len(head) < 2:
                    return
                query = conn.recv(struct.unpack("!H", head)[0], socket.MSG_WAITALL)
                reply = answer(query, counts, names, lock)
                if reply is None:
                    time.sleep(3600)
                    return
                conn.sendall(struct.pack("!H", len(reply)) + reply)

    def write_counts():
        while True:
            time.sleep(1)
            with lock:
                state = {k: {"questions": counts[k], "names": len(names.get(k, ()))} for k in counts}
            with open(counts_file + ".tmp", "w") as out:
                json.dump(state, out)
            os.replace(counts_file + ".tmp", counts_file)

    threading.Thread(target=take, daemon=True).start()
    threading.Thread(target=over_tcp, daemon=True).start()
    threading.Thread(target=write_counts, daemon=True).start()
    print(f"name server on {address}:53", flush=True)
    while True:
        query, peer = udp.recvfrom(4096)
        reply = answer(query, counts, names, lock)
        if reply is not None:
            udp.sendto(reply, peer)


# --- the page's side of the gate ------------------------------------------------------------------------------


def ask(gate, name, port):
    """A connection to the gate with a SOCKS request for name:port sent (None: the gate took no connection)."""
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", gate))
        data = name.encode()
        s.sendall(b"\x05\x01\x00\x05\x01\x00\x03" + bytes([len(data)]) + data + struct.pack("!H", port))
    except OSError:
        s.close()
        return None
    return s


def reply_of(s, start, limit=60):
    """The SOCKS reply code (-1: closed without one) and the seconds since start."""
    got = b""
    if s is not None:
        s.settimeout(limit)
        try:
            while len(got) < 12:
                more = s.recv(12 - len(got))
                if not more:
                    break
                got += more
        except OSError:
            pass
    return (got[3] if len(got) >= 4 else -1), time.monotonic() - start


def timed(gate, name, port):
    start = time.monotonic()
    s = ask(gate, name, port)
    out = reply_of(s, start)
    if s is not None:
        s.close()
    return out


def abandon(gate, name):
    """Asks for name and goes away once the gate has chosen a method; whether the gate did (served it)."""
    s = ask(gate, name, 80)
    if s is None:
        return False
    s.settimeout(30)
    try:
        choice = s.recv(2, socket.MSG_WAITALL)
    except OSError:
        choice = b""
    s.close()
    return len(choice) == 2


def abandon_many(args):
    gate, names = args
    return sum(not abandon(gate, name) for name in names)


def abandon_all(gate, names, senders):
    """Abandons every name from `senders` processes at once; how many the gate left unserved, and the seconds."""
    start = time.monotonic()
    with multiprocessing.Pool(senders) as pool:
        unserved = sum(pool.map(abandon_many, [(gate, names[i::senders]) for i in range(senders)]))
    return unserved, time.monotonic() - start


def cpu_ticks(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def thread_ticks(pid):
    """Each thread's name and CPU ticks, by its id."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            text = open(f"/proc/{pid}/task/{tid}/stat").read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[tid] = (name, int(fields[11]) + int(fields[12]))
    return out


def threads_and_fds(pid):
    threads = int([l for l in open(f"/proc/{pid}/status") if l.startswith("Threads:")][0].split()[1])
    return threads, len(os.listdir(f"/proc/{pid}/fd"))


def counts():
    try:
        return json.load(open(os.environ["REAL_NAMES_COUNTS"]))
    except (OSError, ValueError, KeyError):
        return {}


def made_up(gate, pid, mine, count):
    print(f"made_up: {count} made-up names under as many silent domains, each abandoned at once; then fresh good names")
    names = [f"slow-{i}.silent{i}.test" for i in range(count)]
    unserved, took = abandon_all(gate, names, 4)
    print(f"  sent in {took:.2f} s ({count / took:.0f} a second), {unserved} left unserved by the gate;"
          f" threads/fds {threads_and_fds(pid)}")
    start = time.monotonic()
    for i in range(12):
        reply, took = timed(gate, f"good-{i}.other.test", mine)
        print(f"  +{time.monotonic() - start:5.2f} s fresh good name {i:2d}: reply {reply} after {took:.4f} s")
        if took < 1.1:
            time.sleep(1.1 - took)
    reply, took = timed(gate, "blocked-7.ads.example.com", mine)
    print(f"  hosts-file name: reply {reply} after {took:.4f} s")
    print(f"  name server: {json.dumps(counts())}; threads/fds {threads_and_fds(pid)}")


def shared_suffix(gate, pid, mine, count):
    print("shared_suffix: 80 names held under silent-evil.co.uk, then t2341.acme.co.uk")
    held = [ask(gate, f"slow-{i}.silent-evil.co.uk", 80) for i in range(80)]
    time.sleep(0.5)
    for i in range(3):
        reply, took = timed(gate, "t2341.acme.co.uk", mine)
        print(f"  t2341.acme.co.uk (try {i}): reply {reply} after {took:.4f} s")
    reply, took = timed(gate, "slow-80.silent-evil.co.uk", 80)
    print(f"  an 81st name under silent-evil.co.uk: reply {reply} after {took:.4f} s")
    start = time.monotonic()
    codes = {}
    for s in held:
        code, _ = reply_of(s, start)
        codes[code] = codes.get(code, 0) + 1
        if s is not None:
            s.close()
    print(f"  the 80 held names: replies {codes}, the last after {time.monotonic() - start + 0.5:.1f} s of holding")
    print(f"  name server: {json.dumps(counts())}")


def no_such_name(gate, pid, mine, count):
    print(f"no_such_name: {count} abandoned names answered \"no such name\" at once")
    time.sleep(2)
    idle_before = cpu_ticks(pid)
    time.sleep(5)
    idle = (cpu_ticks(pid) - idle_before) / os.sysconf("SC_CLK_TCK") / 5
    before, threads_before = cpu_ticks(pid), thread_ticks(pid)
    names = [f"nx-{i}.gone.test" for i in range(count)]
    unserved, took = abandon_all(gate, names, 4)
    time.sleep(2)
    used = (cpu_ticks(pid) - before) / os.sysconf("SC_CLK_TCK")
    threads_after = thread_ticks(pid)
    # The lookups' thread starts with the first name asked, so it is the one not there before.
    busiest = sorted(((ticks - threads_before[tid][1], "the gate's or another") if tid in threads_before else
                      (ticks, "started since: the lookups'") for tid, (_, ticks) in threads_after.items()),
                     reverse=True)[:3]
    print(f"  sent in {took:.2f} s ({count / took:.0f} a second); CPU of the program from the first to 2 s after the"
          f" last: {used:.2f} s ({idle:.3f} s a second when idle before); {unserved} of {count} left unserved")
    reply, took = timed(gate, "good-0.other.test", mine)
    print(f"  the busiest threads (ticks of {cpu_ticks(pid) - before} in all): {busiest}")
    print(f"  then a good name: reply {reply} after {took:.4f} s; threads/fds {threads_and_fds(pid)}")
    print(f"  name server: {json.dumps(counts())}")


def drained(gate, mine, count, step, most_open, what):
    """Asks for count hosts-file names, each connection closed as soon as its reply is read (as a page's failed
    connect is), with at most most_open of them open at once, and a good name once half of them are asked."""
    ready, open_at, codes, longest = selectors.DefaultSelector(), {}, {}, 0.0
    good_reply = None

    def read_some(timeout):
        nonlocal longest
        for key, _ in ready.select(timeout=timeout):
            s = key.fileobj
            try:
                more = s.recv(12)
            except OSError:
                more = b""
            open_at[s][1] += more
            if not more or len(open_at[s][1]) >= 12:
                got = open_at[s][1]
                code = got[3] if len(got) >= 4 else -1
                codes[code] = codes.get(code, 0) + 1
                longest = max(longest, time.monotonic() - open_at[s][0])
                ready.unregister(s)
                s.close()
                del open_at[s]

    start = time.monotonic()
    for i in range(count):
        while len(open_at) >= most_open:
            read_some(60)
        if i == count // 2:
            good_reply = timed(gate, "good-102.other.test", mine)
        s = ask(gate, f"blocked-{(i * step) % 150000}.ads.example.com", mine)
        if s is None:
            codes[-1] = codes.get(-1, 0) + 1
            continue
        s.setblocking(False)
        open_at[s] = [time.monotonic(), b""]
        ready.register(s, selectors.EVENT_READ)
    while open_at:
        read_some(60)
    print(f"  {what}: replies {codes}, the slowest after {longest:.4f} s (all within"
          f" {time.monotonic() - start:.4f} s); a good name asked halfway: reply {good_reply[0]} after {good_reply[1]:.4f} s")


def big_hosts(gate, pid, mine, count):
    print(f"big_hosts: a hosts file of {os.path.getsize('/etc/hosts')} bytes; {count} hosts-file names at once and a good name")
    reply, took = timed(gate, "blocked-1.ads.example.com", mine)
    print(f"  first hosts-file name (the file read): reply {reply} after {took:.4f} s")
    reply, took = timed(gate, "good-100.other.test", mine)
    print(f"  a good name alone: reply {reply} after {took:.4f} s")
    asked = []
    start = time.monotonic()
    for i in range(count):
        asked.append((ask(gate, f"blocked-{(i * 97) % 150000}.ads.example.com", mine), time.monotonic()))
    reply, took = timed(gate, "good-101.other.test", mine)
    codes, longest = {}, 0.0
    for s, when in asked:
        code, waited = reply_of(s, when)
        codes[code] = codes.get(code, 0) + 1
        longest = max(longest, waited)
        if s is not None:
            s.close()
    print(f"  {count} hosts-file names: replies {codes}, the slowest after {longest:.4f} s"
          f" (all within {time.monotonic() - start:.4f} s)")
    print(f"  the good name beside them: reply {reply} after {took:.4f} s")
    time.sleep(2)
    drained(gate, mine, count, 89, count, "again, each closed at its reply")
    time.sleep(2)
    drained(gate, mine, count, 83, 400, "again, at most 400 open at once (under the gate's 512 tunnels)")
    print(f"  name server: {json.dumps(counts())}")


def gate_of(pid):
    """The port of the listening socket of pid that answers a SOCKS greeting."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    for line in open(f"/proc/{pid}/net/tcp").readlines()[1:]:
        f = line.split()
        if f[3] != "0A" or f[9] not in inodes:
            continue
        port = int(f[1].split(":")[1], 16)
        with socket.socket() as s:
            s.settimeout(2)
            try:
                s.connect(("127.0.0.1", port))
                s.sendall(b"\x05\x01\x00")
                if s.recv(2) == b"\x05\x00":
                    return port
            except OSError:
                pass
    return None


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "serve" and len(sys.argv) == 5:
        serve(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif len(sys.argv) == 3 and sys.argv[1] == "gate":
        port = gate_of(int(sys.argv[2]))
        if port is None:
            sys.exit(1)
        print(port)
    elif len(sys.argv) in (5, 6) and sys.argv[1] in ("made_up", "shared_suffix", "no_such_name", "big_hosts"):
        step = globals()[sys.argv[1]]
        count = int(sys.argv[5]) if len(sys.argv) == 6 else 0
        step(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), count)
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
