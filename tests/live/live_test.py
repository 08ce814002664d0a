#!/usr/bin/python3
"""The virtual board as a live bus node, driven by real clients on 127.0.0.1 only.

Run as: live_test.py VBOARD FIRMWARE MCFRAME CASE. Each case starts its own board on a port
the system chooses, bounded in time; exit 0 passed, 1 failed, 77 skipped.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import can
import logging

VBOARD, FIRMWARE, MCFRAME, CASE = sys.argv[1:5]
SKIP = 77


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class LiveBoard:
    """vboard --live --socketcand 0 in the background; where it listens, what it printed."""

    def __init__(self, seconds=None, extra=(), stdin=subprocess.DEVNULL):
        self.dir = tempfile.mkdtemp(prefix="live-")
        self.err_path = os.path.join(self.dir, "stderr.txt")
        args = [VBOARD, FIRMWARE, "--live", "--socketcand", "0", *extra]
        if seconds is not None:
            args += ["--for", f"{seconds}s"]
        self.err = open(self.err_path, "w+")
        self.proc = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=self.err, text=True)
        self.port = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.port is None:
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.stderr())
            if m:
                self.port = int(m.group(1))
            elif self.proc.poll() is not None:
                break
            else:
                time.sleep(0.02)
        check(self.port is not None, "the board never said where it listens: " + self.stderr())

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def finish(self, timeout=30):
        out, _ = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def pulses(summary, axis):
    m = re.search(axis + r" axis .*?: (\d+) pulses", summary)
    check(m is not None, "no " + axis + " line in the summary:\n" + summary)
    return int(m.group(1))


def bus(port):
    return can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="can0")


def command(leg=0, mode=0, x=0, y=0):
    """The command frame as mcframe builds it (byte 2/3 X forward/backward, 4/5 Y left/right)."""
    data = [leg, mode, max(x, 0), max(-x, 0), max(y, 0), max(-y, 0), 0, 0]
    return can.Message(arbitration_id=0x10, is_extended_id=False, data=data)


def receive(b, count, seconds):
    got = []
    deadline = time.monotonic() + seconds
    while len(got) < count and time.monotonic() < deadline:
        m = b.recv(timeout=0.1)
        if m is not None:
            got.append(m)
    return got


def raw_client(port, rcvbuf=None):
    """A socketcand client by hand: hello, open, rawmode."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    check(s.recv(256) == b"< hi >", "no hello")
    s.sendall(b"< open can0 >")
    check(s.recv(256) == b"< ok >", "open not acknowledged")
    s.sendall(b"< rawmode >")
    check(s.recv(256) == b"< ok >", "rawmode not acknowledged")
    return s


def read_until(s, needle, seconds=3):
    s.settimeout(0.2)
    data = b""
    deadline = time.monotonic() + seconds
    while needle not in data and time.monotonic() < deadline:
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    return data


# --- cases


def case_jog_and_scan():
    """python-can sends a jog, then a stop and a scan; the pulses show on the board."""
    board = LiveBoard(seconds=3.5)
    try:
        b = bus(board.port)
        time.sleep(0.3)
        b.send(command(x=120))  # X forward at 1200 pulses/s
        time.sleep(1.0)
        b.send(command(mode=255))  # stop
        b.send(command(leg=20, mode=1))  # horizontal scan, 1 s legs: Y at 1000 pulses/s
        b.shutdown()
        rc, out = board.finish()
    finally:
        board.stop()
    check(rc == 0, f"exit status {rc}")
    x, y = pulses(out, "X"), pulses(out, "Y")
    print(f"X pulses {x} (about 1200 expected), Y pulses {y} (about 2000 expected)")
    check(900 <= x <= 1500, "X did not jog for about a second")
    check(1200 <= y <= 2600, "Y did not scan")


def case_two_clients():
    """Two python-can clients share the bus: each sees every frame the other sends, in order."""
    board = LiveBoard(seconds=6)
    try:
        a, b = bus(board.port), bus(board.port)
        time.sleep(0.1)
        for i in range(50):
            a.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=[i, 0xA5]))
        got = receive(b, 50, 3)
        check([bytes(m.data) for m in got] == [bytes([i, 0xA5]) for i in range(50)],
              f"B saw {len(got)} of A's 50 frames, or in another order")
        check(all(m.arbitration_id == 0x123 for m in got), "identifier changed on the way")
        b.send(command(x=-80))
        got = receive(a, 1, 3)
        check(len(got) == 1 and got[0].arbitration_id == 0x10 and
              bytes(got[0].data) == bytes([0, 0, 0, 80, 0, 0, 0, 0]), "A did not see B's jog")
        check(receive(b, 1, 0.3) == [], "B got its own frame back")
        a.shutdown()
        b.shutdown()
        rc, out = board.finish()
    finally:
        board.stop()
    check(rc == 0, f"exit status {rc}")
    check(pulses(out, "X") > 0 and "direction backward" in out, "B's jog did not reach the board")


def case_malformed_then_valid():
    """Refused lines get an error naming the fault; the same connection then sends a frame."""
    refused = [
        (b"< send 10 9 0 0 0 0 0 0 0 0 0 >", b"more than 8 bytes"),
        (b"< send 10 8 0 0 78 >", b"but 3 data byte"),
        (b"< send 20000000 1 0 >", b"beyond 1FFFFFFF"),
        (b"< send xyz 1 0 >", b"not a hex number"),
        (b"< send 10 2 0 100 >", b"not a hex byte"),
        (b"< frobnicate >", b"unknown command"),
        (b"<>", b"empty message"),
    ]
    board = LiveBoard(seconds=3)
    try:
        watcher = bus(board.port)
        s = raw_client(board.port)
        for line, why in refused:
            s.sendall(line)
            reply = read_until(s, b">")
            # After the separator every line starts with; brackets only around the line.
            check(reply.startswith(b" < error ") and why in reply and reply.endswith(b" >")
                  and reply.count(b"<") == 1 and reply.count(b">") == 1,
                  f"{line!r} got {reply!r}, expected an error naming {why!r}")
        s.sendall(b"< send 10 8 0 0 78 0 0 0 0 0 >")
        got = receive(watcher, 1, 3)
        check(len(got) == 1 and bytes(got[0].data) == bytes([0, 0, 0x78, 0, 0, 0, 0, 0]),
              "the valid frame after the errors did not reach the other client")
        s.close()
        watcher.shutdown()
        rc, out = board.finish()
    finally:
        board.stop()
    check(rc == 0, f"exit status {rc}")
    check(pulses(out, "X") > 0, "the valid frame did not reach the firmware")


class WarningLog(logging.Handler):
    """What python-can's `can` logger says at WARNING and above while it is installed."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.records = []

    def emit(self, record):
        self.records.append(record.getMessage())

    def __enter__(self):
        logging.getLogger("can").addHandler(self)
        return self

    def __exit__(self, *exc):
        logging.getLogger("can").removeHandler(self)


def frame_numbered(i):
    return can.Message(arbitration_id=0x123, is_extended_id=False,
                       data=[i >> 8, i & 0xFF, 0, 0, 0, 0, 0, 0])


def numbers(got):
    return [m.data[0] << 8 | m.data[1] for m in got]


def case_python_can_remote_frame():
    """python-can 4.1's socketcand interface writes a remote frame as a data frame's `send`
    line with no bytes; the board refuses it, python-can logs the refusal as an invalid frame,
    nothing goes onto the bus, and the client's next data frame goes through."""
    board = LiveBoard(seconds=2)
    try:
        with WarningLog() as log:
            sender = bus(board.port)
            sender.send(can.Message(arbitration_id=0x10, is_extended_id=False,
                                    is_remote_frame=True, dlc=8))
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline and not log.records:
                sender.recv(timeout=0.1)
            sender.send(command(x=0x78))
            time.sleep(0.3)
            sender.shutdown()
        rc, out = board.finish()
    finally:
        board.stop()
    check(any("< error length 8 but 0 data byte(s) >" in r for r in log.records),
          "the board's answer to python-can's remote frame: %s" % log.records)
    check(rc == 0, f"exit status {rc}")
    check("CAN bus: 1 frames sent" in out, "only the data frame went onto the bus:\n" + out)
    check(pulses(out, "X") > 0, "the data frame after the refusal did not reach the firmware")


def case_clean_reads():
    """python-can reads the board's lines without a warning and without losing one: a frame
    every few milliseconds read as it comes, then a backlog read in 1024-byte pieces that
    split lines anywhere (where only the count matters: the client warns of a line cut in
    two, and waits for its rest)."""
    count = 300
    board = LiveBoard(seconds=15)
    try:
        rx, tx = bus(board.port), bus(board.port)
        with WarningLog() as log:
            for i in range(count):
                tx.send(frame_numbered(i))
                time.sleep(0.003)
                got = receive(rx, 1, 2)
                check(numbers(got) == [i], f"frame {i}: received {numbers(got)}")
            check(log.records == [], f"python-can warned: {log.records[:3]}")
        for i in range(count):
            tx.send(frame_numbered(i))
        time.sleep(1.0)  # the backlog builds up in the receiver's socket
        got = receive(rx, count, 10)
        check(numbers(got) == list(range(count)),
              f"backlog: {len(got)} of {count} frames, in order: "
              f"{numbers(got) == list(range(len(got)))}")
        rx.shutdown()
        tx.shutdown()
    finally:
        board.stop()


def case_capture_replay():
    """A capture written by python-can's own log writer (epoch stamps, R and T flags), a jog
    then a stop half a second later, replays in every timing mode with its spacing; a command
    placed where the controller does not listen yet is warned about by line and time, and is
    lost when another node acknowledges it."""
    jog, stop = command(x=150), command()  # X forward at 1500 pulses/s, then a stop
    log_dir = tempfile.mkdtemp(prefix="capture-")
    # name, stamps of the two frames, vboard's options, X pulses, what stderr + stdout say
    rows = [
        ("epoch_auto", (1700000000.25, 1700000000.75), [], 750, "one frame after the start line rose"),
        ("epoch_first_frame", (1700000000.25, 1700000000.75), ["--can-time", "first-frame"], 750,
         "timed from its first frame"),
        ("epoch_offset", (1700000000.25, 1700000000.75), ["--can-offset", "1s"], 750,
         "its first frame at 1.000000 s"),
        ("relative_kept", (0.25, 0.75), [], 750, "CAN bus: 2 frames sent"),
        # Alone with the sender the controller's missing acknowledgement has the jog repeated
        # until it is taken; another node's acknowledgement lets it go by unseen.
        ("offset_before_listening", (1700000000.25, 1700000000.75), ["--can-offset", "0s"], 749,
         "log:1: the command frame (0x010) at 0.000000 s came before the controller listened"),
        ("absolute_before_listening", (0.0, 0.5), ["--can-time", "absolute"], 749,
         "log:1: the command frame (0x010) at 0.000000 s came before the controller listened"),
        ("offset_before_listening_other_node", (1700000000.25, 1700000000.75),
         ["--can-offset", "0s", "--can-nodes", "1"], 0, "the firmware never saw it"),
        ("absolute_before_listening_other_node", (0.0, 0.5),
         ["--can-time", "absolute", "--can-nodes", "1"], 0,
         "log:1: the command frame (0x010) at 0.000000 s came before the controller listened"),
    ]
    for name, stamps, options, want, says in rows:
        path = os.path.join(log_dir, name + ".log")
        writer = can.io.CanutilsLogWriter(path, channel="can0")
        for stamp, msg, rx in zip(stamps, (jog, stop), (True, False)):
            writer.on_message_received(can.Message(timestamp=stamp, arbitration_id=msg.arbitration_id,
                                                   is_extended_id=False, data=msg.data, is_rx=rx))
        writer.stop()
        r = subprocess.run([VBOARD, FIRMWARE, "--can", path, *options], capture_output=True,
                           text=True, timeout=60)
        check(r.returncode == 0, f"{name}: exit {r.returncode}: {r.stderr}")
        x = pulses(r.stdout, "X")
        check(abs(x - want) <= 2, f"{name}: {x} X pulses, expected {want}\n{r.stderr}")
        check(says in r.stderr + r.stdout, f"{name}: no {says!r} in\n{r.stderr}{r.stdout}")


def abuse_churn(port):
    """Many clients connecting and leaving, some before the hello."""
    for i in range(100):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        if i % 2:
            s.recv(16)
        s.close()
    return None


def abuse_garbage(port):
    s = raw_client(port)
    s.sendall(bytes(range(256)) * 4)
    return s


def abuse_overlong(port):
    s = raw_client(port)
    s.sendall(b"< send " + b"1" * 300)
    return s


def abuse_text_outside(port):
    s = raw_client(port)
    s.sendall(b"hello there\n")
    return s


def abuse_flood(port):
    s = raw_client(port)
    try:
        s.sendall(b"< send 123 0 >" * 13000)
    except OSError:
        pass  # dropped while still sending
    return s


def abuse_never_reads(port):
    """A client in raw mode that never reads while another fills the bus."""
    lazy = raw_client(port, rcvbuf=4096)  # the kernel then holds little for it
    feeder = raw_client(port)
    for _ in range(10):  # 15,000 frames: under the flood bound, far over the backlog bound
        feeder.sendall(b"< send 7FF 8 1 2 3 4 5 6 7 8 >" * 1500)
        time.sleep(0.2)
    feeder.close()
    return lazy


def abuse_half_open(port):
    """Half a handshake, then the client's side closed."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.recv(16)
    s.sendall(b"< open can0 >< rawm")
    s.shutdown(socket.SHUT_WR)
    return s


def abuse_mid_line(port):
    s = raw_client(port)
    s.sendall(b"< send 10 8 0 0 7")
    s.close()
    return None


# name, client, note the board must print on stderr (None: a client leaving is no news)
ABUSE = [
    ("churn", abuse_churn, None),
    ("garbage", abuse_garbage, "binary byte"),
    ("overlong", abuse_overlong, "longer than"),
    ("text_outside", abuse_text_outside, "outside"),
    ("flood", abuse_flood, "flood"),
    ("never_reads", abuse_never_reads, "does not read"),
    ("half_open", abuse_half_open, None),
    ("mid_line", abuse_mid_line, None),
]


def closed_by_peer(s, seconds=3):
    s.settimeout(0.2)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if s.recv(65536) == b"":
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


class Drain:
    """A python-can client that reads all the time (as a real node does), keeping what it
    sees of the identifiers 0x100..0x1FF."""

    def __init__(self, port):
        self.bus = bus(port)
        self.seen = []
        self.run = True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while self.run:
            m = self.bus.recv(timeout=0.05)
            if m is not None and 0x100 <= m.arbitration_id <= 0x1FF:
                self.seen.append(m.arbitration_id)

    def wait_for(self, ident, seconds=5):
        deadline = time.monotonic() + seconds
        while ident not in self.seen and time.monotonic() < deadline:
            time.sleep(0.02)
        return ident in self.seen

    def close(self):
        self.run = False
        self.thread.join()
        self.bus.shutdown()


def case_abuse():
    """Each bad client is dropped (or forgotten) alone; good clients and the board carry on."""
    board = LiveBoard(seconds=14)
    try:
        good, other = Drain(board.port), Drain(board.port)
        time.sleep(0.1)
        for n, (name, fn, note) in enumerate(ABUSE):
            started = time.monotonic()
            s = fn(board.port)
            if s is not None:
                if note is not None:
                    check(closed_by_peer(s), f"{name}: the board did not drop the client")
                s.close()
            good.bus.send(can.Message(arbitration_id=0x100 + n, is_extended_id=False, data=[n]))
            check(other.wait_for(0x100 + n), f"{name}: the good clients stopped seeing each other")
            if note is not None:
                check(note in board.stderr(), f"{name}: no note on stderr naming {note!r}")
            print(f"{name}: handled in {time.monotonic() - started:.2f} s")
        good.bus.send(command(x=120))
        time.sleep(0.5)
        good.close()
        other.close()
        rc, out = board.finish()
    finally:
        board.stop()
    check(rc == 0, f"exit status {rc}")
    check("firmware: running" in out and pulses(out, "X") > 0,
          "the board did not take the good client's jog after the abuse:\n" + out)


def case_pacing():
    """Emulated time keeps to the wall clock; the figure is printed as a benchmark."""
    board = LiveBoard(seconds=4)
    start = time.monotonic()
    try:
        b = bus(board.port)
        b.send(command(x=120))
        b.shutdown()
        rc, out = board.finish()
    finally:
        board.stop()
    wall = time.monotonic() - start
    report = re.search(r"live: .*", board.stderr())
    print(f"4 s emulated in {wall:.3f} s wall from the outside; board: "
          f"{report.group(0) if report else '(no report)'}")
    check(rc == 0, f"exit status {rc}")
    # The machine is shared and noisy: only a gross error fails. Running ahead of the wall
    # clock is always one; falling behind is one only when the board did not say so (a host
    # too busy to keep up is the machine's fault, a silent stretch of time the board's).
    m = re.search(r"ratio ([0-9.]+)", report.group(0) if report else "")
    check(m is not None, "the board printed no timing report")
    said_behind = "falling behind real time" in board.stderr()
    check(wall >= 3.6, f"4 s of emulated time took only {wall:.3f} s of wall time")
    check(float(m.group(1)) <= 1.05, "the board ran ahead of real time")
    check(said_behind or (wall <= 6.0 and float(m.group(1)) >= 0.9),
          f"4 s of emulated time took {wall:.3f} s of wall time and the board never said it "
          "fell behind")


def case_sigterm():
    """SIGTERM ends an open-ended run cleanly: summary printed, VCD and plot complete."""
    d = tempfile.mkdtemp(prefix="live-")
    vcd = os.path.join(d, "trace.vcd")
    board = LiveBoard(extra=["--vcd", vcd])
    try:
        b = bus(board.port)
        b.send(command(y=-100))
        time.sleep(1.2)
        b.shutdown()
        board.proc.send_signal(signal.SIGTERM)
        rc, out = board.finish(timeout=10)
    finally:
        board.stop()
    check(rc == 0, f"exit status {rc}")
    check("firmware: running" in out and pulses(out, "Y") > 500, "no summary of the run:\n" + out)
    check("ended by signal" in board.stderr(), "the run did not say it ended by the signal")
    with open(vcd) as f:
        text = f.read()
    check("$enddefinitions" in text and re.search(r"#\d+\n", text), "VCD incomplete")
    with open(os.path.join(d, "trace.svg")) as f:
        check(f.read().rstrip().endswith("</svg>"), "plot incomplete")


def case_stdin_switch():
    """A switch line on stdin applies at once: the forward limit stops a forward jog."""
    board = LiveBoard(seconds=3, stdin=subprocess.PIPE)
    try:
        subprocess.run([MCFRAME, "jog", "--x", "120", "--send",
                        f"socketcand:127.0.0.1:{board.port}"], check=True, timeout=10)
        time.sleep(1.0)
        board.proc.stdin.write("PB9 nonsense\nPB9 0\n")
        board.proc.stdin.flush()
        rc, out = board.finish()
    finally:
        board.stop()
    check(rc == 0, f"exit status {rc}")
    x = pulses(out, "X")
    print(f"X pulses before the switch: {x}")
    check(800 <= x <= 1600, "X did not stop at the switch about a second in")
    check("no pulses" in out.split("Y axis")[0], "X still runs with its forward limit engaged")
    check("stdin:" in board.stderr(), "the bad switch line got no message")


def case_mcframe_targets():
    """mcframe --send socketcand: a malformed target is refused (2), an unreachable or
    refusing server is a failed send (1) naming the server, a good one delivers the frame."""
    board = LiveBoard(seconds=3)
    try:
        watcher = bus(board.port)
        rows = [
            ("socketcand:127.0.0.1", 2, "needs a host and a port"),
            ("socketcand:127.0.0.1:0", 2, "not a number from 1 to 65535"),
            ("socketcand:127.0.0.1:x1", 2, "not a number from 1 to 65535"),
            ("socketcand:127.0.0.1:1", 1, "cannot connect"),
            (f"socketcand:127.0.0.1:{board.port}", 0, ""),
        ]
        for target, status, text in rows:
            r = subprocess.run([MCFRAME, "jog", "--y", "90", "--send", target],
                               capture_output=True, text=True, timeout=10)
            check(r.returncode == status and text in r.stderr and r.stdout == "",
                  f"{target}: exit {r.returncode}, stderr {r.stderr!r}")
        got = receive(watcher, 1, 3)
        check(len(got) == 1 and bytes(got[0].data) == bytes([0, 0, 0, 0, 90, 0, 0, 0]),
              "the frame mcframe sent did not reach the other client")
        watcher.shutdown()
        rc, out = board.finish()
    finally:
        board.stop()
    check(rc == 0 and pulses(out, "Y") > 0, "mcframe's jog did not reach the firmware")


def case_record_replay():
    """A paced session's recording (--record-can) replays in a plain run exactly: the same
    summary (instructions, pulses, bus) and the same waveform file."""
    d = tempfile.mkdtemp(prefix="live-")
    rec, live_vcd, plain_vcd = (os.path.join(d, n) for n in ("rec.log", "live.vcd", "plain.vcd"))
    board = LiveBoard(seconds=2.5, extra=["--record-can", rec, "--vcd", live_vcd])
    try:
        b = bus(board.port)
        raw = raw_client(board.port)
        time.sleep(0.3)
        b.send(command(x=120))
        time.sleep(0.37)
        b.send(command(y=-90))  # two back to back: they take turns on the wire
        b.send(command(x=-200))
        raw.sendall(b"< send 1ABCDE01 2 11 22 >")  # an extended frame the firmware drops
        time.sleep(0.41)
        b.send(command(mode=255))
        b.send(command(leg=6, mode=1))
        time.sleep(0.45)
        b.send(command(leg=3, mode=2))
        raw.close()
        b.shutdown()
        rc, live_out = board.finish()
    finally:
        board.stop()
    check(rc == 0, f"live run: exit status {rc}")
    with open(rec) as f:
        lines = f.read().splitlines()
    check(len(lines) == 7, f"{len(lines)} frames recorded, 7 sent:\n" + "\n".join(lines))
    check(all(re.fullmatch(r"\(\d+\.\d{6}\) can0 [0-9A-F]{3}(?:[0-9A-F]{5})?#[0-9A-F]*", l)
              for l in lines), "not candump lines:\n" + "\n".join(lines))
    plain = subprocess.run([VBOARD, FIRMWARE, "--can", rec, "--for", "2.5s", "--vcd", plain_vcd],
                           capture_output=True, text=True, timeout=60)
    check(plain.returncode == 0, "the replay failed: " + plain.stderr)
    print(live_out)
    check(plain.stdout == live_out, "the replay's summary differs:\n" + plain.stdout)
    with open(live_vcd) as a, open(plain_vcd) as p:
        check(a.read() == p.read(), "the replay's waveforms differ")
    for args, why in ((["--record-can", rec, "--for", "1s"], "needs --live"),
                      (["--live", "--record-can", d, "--for", "1s"], "cannot write")):
        r = subprocess.run([VBOARD, FIRMWARE, *args], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=30)
        check(r.returncode == 2 and why in r.stderr, f"{args}: exit {r.returncode}, {r.stderr!r}")


def case_can_iface():
    """The board on a SocketCAN vcan interface: a frame there reaches the firmware."""
    iface = "vbtest%d" % (os.getpid() % 10000)
    try:
        made = subprocess.run(["ip", "link", "add", "dev", iface, "type", "vcan"],
                              capture_output=True, text=True)
    except FileNotFoundError:
        print("SKIPPED: no 'ip' command (iproute2) to create a vcan interface with")
        return SKIP
    if made.returncode != 0:
        print(f"SKIPPED: cannot create a vcan interface here ({made.stderr.strip()}); "
              "this kernel has no vcan module or no right to add links")
        return SKIP
    try:
        subprocess.run(["ip", "link", "set", iface, "up"], check=True)
        board = LiveBoard(seconds=2, extra=["--can-iface", iface])
        try:
            time.sleep(0.3)
            subprocess.run([MCFRAME, "jog", "--x", "120", "--send", iface], check=True)
            rc, out = board.finish()
        finally:
            board.stop()
        check(rc == 0 and pulses(out, "X") > 0, "the frame from the interface did not arrive")
    finally:
        subprocess.run(["ip", "link", "del", iface])
    return 0


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    try:
        status = CASES[CASE]() or 0
    except Failure as e:
        print("FAILED: " + str(e))
        sys.exit(1)
    sys.exit(status)
