"""Runs the application bus benchmark (BUILD_DIR/bench/bench_nbx, a Release
build with -DORVEXA_BUILD_BENCH=ON) and the python3-zmq peer doing the same
work, and prints the figures side by side.

    python3 bench/bench_nbx.py build/release
"""
import json
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
out = subprocess.run([os.path.join(build, "bench", "bench_nbx"), "--benchmark_format=json"],
                     check=True, capture_output=True, text=True).stdout
ours = {b["name"].split("/")[0]: b for b in json.loads(out)["benchmarks"]}
py = json.loads(subprocess.run(["/usr/bin/python3", os.path.join(here, "bench_nbx_peer.py")],
                               check=True, capture_output=True, text=True).stdout)
pub = ours["BM_PublishDecodeDeliver"]
rpc = ours["BM_RpcRoundTrip"]
print(f"{'':34}{'orvexa-cli (C++)':>18}{'python3-zmq':>14}")
print(f"{'publications/s (decoded, callback)':34}{pub['items_per_second']:>18,.0f}{py['publications_per_s']:>14,.0f}")
print(f"{'  lost':34}{pub['lost']:>18.0f}{py['lost']:>14}")
print(f"{'  process CPU µs per publication':34}{pub['cpu_us_per_item']:>18.1f}{py['pub_cpu_us']:>14.1f}")
print(f"{'remote call round trip, median µs':34}{rpc['median_us']:>18.1f}{py['rpc_median_us']:>14.1f}")
print(f"{'remote call round trip, p99 µs':34}{rpc['p99_us']:>18.1f}{py['rpc_p99_us']:>14.1f}")
print(f"{'  process CPU µs per call':34}{rpc['cpu_us_per_item']:>18.1f}{py['rpc_cpu_us']:>14.1f}")
floor = ours["BM_RpcFloor"]
print(f"bare ZeroMQ round trip (no JSON, no reader or dispatcher thread): "
      f"median {floor['median_us']:.1f} µs, p99 {floor['p99_us']:.1f} µs")
