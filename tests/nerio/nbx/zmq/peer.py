"""An independent ZeroMQ peer for the bus tests (Debian's python3-zmq).

Every mode prints one JSON line per event on stdout (frames as hex) and
flushes it; addresses and frames come as arguments.

  sub ADDR N                 SUB connects to ADDR, prints the first N messages
  pub ADDR MESSAGES_JSON     PUB binds ADDR, prints {"port"}, then sends the
                             messages (lists of hex frames) in turn, one every
                             20 ms, until killed
  router ADDR REPLY_JSON     ROUTER binds ADDR, prints {"port"}, prints each
                             request's frames and answers with the identity
                             and REPLY_JSON's hex frames ("none": never answers)
  late-echo ADDR DELAY       ROUTER binds ADDR, prints {"port"}, prints each
                             request's frames and answers {"reply": P} with P
                             the request's first parameter; the first request
                             only after DELAY s
  dealer ADDR REQUEST_HEX T  DEALER connects, sends one frame, prints the
                             reply's frames or {"timeout": true} after T s
  burst ADDR N BAD GOOD      XPUB binds ADDR, prints {"port"}, waits for a
                             subscription, sends the message BAD (a list of
                             hex frames) N times, then GOOD once, and prints
                             {"sent": T}, T the wall-clock time of GOOD's send
  flood ADDR N S MESSAGE     PUB connects to ADDR, prints {"ready"}, sends the
                             message MESSAGE (a list of hex frames) as fast as
                             it can, N times or for S seconds, whichever ends
                             first, then prints {"sent": count}
"""
import json
import sys
import time

import zmq


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def frames_hex(frames):
    return [f.hex() for f in frames]


def port_of(sock):
    return int(sock.getsockopt(zmq.LAST_ENDPOINT).decode().rsplit(":", 1)[1])


def main():
    ctx = zmq.Context()
    mode, addr = sys.argv[1], sys.argv[2]
    if mode == "sub":
        s = ctx.socket(zmq.SUB)
        s.setsockopt(zmq.SUBSCRIBE, b"")
        s.connect(addr)
        out({"ready": True})
        for _ in range(int(sys.argv[3])):
            out({"frames": frames_hex(s.recv_multipart())})
    elif mode == "pub":
        s = ctx.socket(zmq.PUB)
        s.bind(addr)
        messages = [[bytes.fromhex(h) for h in m] for m in json.loads(sys.argv[3])]
        out({"port": port_of(s)})
        while True:
            for frames in messages:
                s.send_multipart(frames)
                time.sleep(0.02)
    elif mode == "router":
        s = ctx.socket(zmq.ROUTER)
        s.bind(addr)
        reply = None if sys.argv[3] == "none" else [bytes.fromhex(h) for h in json.loads(sys.argv[3])]
        out({"port": port_of(s)})
        while True:
            frames = s.recv_multipart()
            out({"frames": frames_hex(frames)})
            if reply is not None:
                s.send_multipart([frames[0]] + reply)
    elif mode == "late-echo":
        s = ctx.socket(zmq.ROUTER)
        s.bind(addr)
        delay = float(sys.argv[3])
        out({"port": port_of(s)})
        while True:
            frames = s.recv_multipart()
            out({"frames": frames_hex(frames)})
            time.sleep(delay)
            delay = 0
            param = json.loads(frames[1])["params"][0]
            s.send_multipart([frames[0], json.dumps({"reply": param}).encode()])
    elif mode == "dealer":
        s = ctx.socket(zmq.DEALER)
        s.connect(addr)
        s.send(bytes.fromhex(sys.argv[3]))
        if s.poll(int(float(sys.argv[4]) * 1000)):
            out({"frames": frames_hex(s.recv_multipart())})
        else:
            out({"timeout": True})
    elif mode == "burst":
        s = ctx.socket(zmq.XPUB)
        s.setsockopt(zmq.SNDHWM, 0)  # the burst is never cut short
        s.bind(addr)
        bad, good = ([bytes.fromhex(h) for h in json.loads(m)] for m in sys.argv[4:6])
        out({"port": port_of(s)})
        s.recv()  # the subscription
        for _ in range(int(sys.argv[3])):
            s.send_multipart(bad)
        t = time.time()
        s.send_multipart(good)
        out({"sent": t})
        time.sleep(3600)
    elif mode == "flood":
        s = ctx.socket(zmq.PUB)
        s.connect(addr)
        limit, seconds = int(sys.argv[3]), float(sys.argv[4])
        message = [bytes.fromhex(h) for h in json.loads(sys.argv[5])]
        out({"ready": True})
        end = time.monotonic() + seconds
        n = 0
        while n < limit and (n % 256 or time.monotonic() < end):
            s.send_multipart(message)
            n += 1
        out({"sent": n})
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
