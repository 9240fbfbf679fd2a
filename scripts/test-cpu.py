#!/usr/bin/python3
"""Measures how busy each test of a built tree keeps the machine.

    scripts/test-cpu.py TREE [PARALLEL [REGEX]]

Runs every test of TREE (as ctest lists it, with its working folder and
environment), or those whose names match REGEX, PARALLEL at a time (default 4; give the machine spare cores, or
the figures measure the crowding), and prints for each its wall seconds, the
CPU seconds of it and every process it started, and the slots (half cores)
that makes. Then the entries for VORO_TEST_PROCESSORS in tests/CMakeLists.txt:
the tests of three seconds or more that keep other than one core busy.

Servers that a test starts and leaves to run on their own (PostgreSQL's
postmaster) are counted too: each test runs under a helper that is a child
subreaper, so they come back to it to be reaped.
"""

import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# The helper: runs the test, reaps whatever is left of its processes, and
# prints its exit code, wall seconds and their CPU seconds.
HELPER = r"""
import ctypes, os, resource, subprocess, sys, time
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
start = time.monotonic()
rc = subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wall = time.monotonic() - start
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(rc, wall, usage.ru_utime + usage.ru_stime)
"""


def listed_tests(tree, regex):
    args = ["ctest", "--show-only=json-v1"] + (["-R", regex] if regex else [])
    info = json.loads(subprocess.check_output(args, cwd=tree))
    tests = []
    for test in info["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = dict(os.environ)
        for pair in props.get("ENVIRONMENT", []):
            key, value = pair.split("=", 1)
            env[key] = value
        tests.append({
            "name": test["name"],
            "command": test["command"],
            "cwd": props.get("WORKING_DIRECTORY", tree),
            "env": env,
            "cost": float(props.get("COST", 0)),
        })
    # The longest first, as ctest starts them, so the run ends together.
    tests.sort(key=lambda t: -t["cost"])
    return tests


def measure(test):
    out = subprocess.run([sys.executable, "-c", HELPER] + test["command"], cwd=test["cwd"], env=test["env"],
                         capture_output=True, text=True, check=True).stdout.split()
    rc, wall, cpu = int(out[0]), float(out[1]), float(out[2])
    slots = min(4, max(1, round(2 * cpu / wall))) if wall > 0 else 2
    print(f"{test['name']:44s} rc={rc} wall={wall:7.1f} cpu={cpu:7.1f} slots={slots}", flush=True)
    return test["name"], rc, wall, slots


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    tree = os.path.abspath(sys.argv[1])
    parallel = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    regex = sys.argv[3] if len(sys.argv) > 3 else None
    with ThreadPoolExecutor(parallel) as pool:
        results = list(pool.map(measure, listed_tests(tree, regex)))
    failed = [name for name, rc, _, _ in results if rc != 0]
    if failed:
        print("failed, so not measured whole:", " ".join(failed))
    print("VORO_TEST_PROCESSORS entries:")
    print(" ".join(f"{name}={slots}" for name, rc, wall, slots in sorted(results, key=lambda r: (r[3], -r[2]))
                   if rc == 0 and wall >= 3 and slots != 2))


if __name__ == "__main__":
    main()
