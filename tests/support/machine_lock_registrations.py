#!/usr/bin/env python3
"""Every test of the build tree that is handed a machine lock's wait
(ZORL_MACHINE_LOCK_WAIT_SECONDS, tests/support/machine_lock) has a ctest time limit that holds
that wait and, after it, at least a plain test's whole limit for its body; so a wait that does
not end fails with its own message before ctest ends the test.

    machine_lock_registrations.py <ctest> <build tree> <plain test's limit in seconds>
"""
import json
import subprocess
import sys

VARIABLE = "ZORL_MACHINE_LOCK_WAIT_SECONDS="


def main() -> int:
    ctest, build, body = sys.argv[1], sys.argv[2], int(sys.argv[3])
    listed = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, check=True,
                            capture_output=True, text=True)
    problems = []
    handed = 0
    for test in json.loads(listed.stdout)["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        environment = properties.get("ENVIRONMENT", [])
        if isinstance(environment, str):
            environment = [environment]
        waits = [e[len(VARIABLE):] for e in environment if e.startswith(VARIABLE)]
        if not waits:
            continue
        handed += 1
        limit = properties.get("TIMEOUT")
        if limit is None or float(limit) < int(waits[-1]) + body:
            problems.append(f"{test['name']}: a wait of {waits[-1]} s for the machine lock "
                            f"and {body} s for its body in a time limit of {limit} s")
    if handed == 0:
        problems.append("no test is handed the machine lock's wait")
    for p in problems:
        print(p)
    print(f"{handed} tests are handed the machine lock's wait")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
