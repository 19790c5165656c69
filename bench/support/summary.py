"""Prints, for each place a download benchmark ran (disk, tmpfs), the median
throughput of ours and of `curl -o` from the same run, their ratio and the
processor time of each per GiB.

Usage: summary.py <label> <benchmark name> <disk.json> <tmpfs.json>
"""
import json
import sys


def median(runs, name, key):
    rows = [r for r in runs if r["run_name"].startswith(name) and r.get("aggregate_name") == "median"]
    return rows[0][key]


label, name = sys.argv[1], sys.argv[2]
for place, path in zip(("disk", "tmpfs"), sys.argv[3:5]):
    runs = json.load(open(path))["benchmarks"]
    curl, ours = (median(runs, n, "bytes_per_second") / 1e6 for n in ("BM_CurlCommand", name))
    cpu = {n: (median(runs, n, "user_s_per_gib"), median(runs, n, "sys_s_per_gib")) for n in ("BM_CurlCommand", name)}
    print(f"{place}: curl -o {curl:.0f} MB/s, {label} {ours:.0f} MB/s, ratio {ours / curl:.2f} (target >= 1.0); "
          f"per GiB user/system: ours {cpu[name][0]:.2f}/{cpu[name][1]:.2f} s, "
          f"curl {cpu['BM_CurlCommand'][0]:.2f}/{cpu['BM_CurlCommand'][1]:.2f} s")
