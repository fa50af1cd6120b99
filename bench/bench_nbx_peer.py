"""The same work as bench_nbx.cpp with python3-zmq (Debian's, through
/usr/bin/python3): publications from one node to another over loopback TCP,
each decoded with the json module and delivered to a callback on a thread of
the receiving node; and DEALER/ROUTER remote-call round trips. Prints one
JSON line with the figures."""
import json
import queue
import statistics
import threading
import time

import zmq

BATCH = 500
DURATION = 2.0


def publications():
    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    pub.bind("tcp://127.0.0.1:47701")
    sub = ctx.socket(zmq.SUB)
    sub.setsockopt(zmq.SUBSCRIBE, b"")
    sub.connect("tcp://127.0.0.1:47701")
    topic = b"\x03\x00Status"
    values = {"Signal%d" % i: i * 1.5 for i in range(10)}
    delivered = [0]
    target = [1]
    batch_done = threading.Event()
    callbacks = queue.Queue()

    def callback_thread():
        while True:
            raw = callbacks.get()
            if raw is None:
                return
            json.loads(raw)
            delivered[0] += 1
            if delivered[0] >= target[0]:
                batch_done.set()

    def reader_thread():
        poller = zmq.Poller()
        poller.register(sub, zmq.POLLIN)
        while not stop.is_set():
            if poller.poll(100):
                t, sender, body = sub.recv_multipart(zmq.NOBLOCK)
                t.decode("utf-8")
                callbacks.put(body)

    stop = threading.Event()
    threads = [threading.Thread(target=callback_thread), threading.Thread(target=reader_thread)]
    for t in threads:
        t.start()
    while delivered[0] == 0:
        pub.send_multipart([topic, b"A", json.dumps(values).encode()])
        time.sleep(0.005)
    time.sleep(0.05)
    delivered[0] = 0
    sent = 0
    c0 = time.process_time()
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < DURATION:
        batch_done.clear()
        target[0] = sent + BATCH
        for _ in range(BATCH):
            pub.send_multipart([topic, b"A", json.dumps(values).encode()], zmq.NOBLOCK)
        sent += BATCH
        # The batch's last delivery wakes the sender.
        while delivered[0] < sent:
            batch_done.wait(1.0)
    elapsed = time.perf_counter() - t0
    cpu = (time.process_time() - c0) * 1e6 / sent
    stop.set()
    callbacks.put(None)
    for t in threads:
        t.join()
    ctx.destroy(0)
    return sent / elapsed, sent - delivered[0], cpu


def round_trips():
    ctx = zmq.Context()
    router = ctx.socket(zmq.ROUTER)
    router.bind("tcp://127.0.0.1:47711")
    stop = threading.Event()

    def server():
        poller = zmq.Poller()
        poller.register(router, zmq.POLLIN)
        while not stop.is_set():
            if poller.poll(100):
                ident, req = router.recv_multipart()
                r = json.loads(req)
                router.send_multipart([ident, json.dumps({"reply": r["params"][0]}).encode()])

    t = threading.Thread(target=server)
    t.start()
    dealer = ctx.socket(zmq.DEALER)
    dealer.connect("tcp://127.0.0.1:47711")
    times = []
    c0 = time.process_time()
    t_end = time.perf_counter() + DURATION
    n = 0
    while time.perf_counter() < t_end or n < 100:
        t0 = time.perf_counter()
        dealer.send(json.dumps({"request": "echo", "params": [1]}).encode())
        json.loads(dealer.recv())["reply"]
        if n >= 100:
            times.append((time.perf_counter() - t0) * 1e6)
        n += 1
    cpu = (time.process_time() - c0) * 1e6 / n
    stop.set()
    t.join()
    ctx.destroy(0)
    times.sort()
    return statistics.median(times), times[len(times) * 99 // 100], cpu


if __name__ == "__main__":
    rate, lost, pub_cpu = publications()
    median, p99, rpc_cpu = round_trips()
    print(json.dumps({"publications_per_s": rate, "lost": lost, "pub_cpu_us": pub_cpu,
                      "rpc_median_us": median, "rpc_p99_us": p99, "rpc_cpu_us": rpc_cpu}))
