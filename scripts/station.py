#!/usr/bin/python3
"""A test station's loop around flash-tool: list the controllers attached,
start one run per controller by its port, all at once, show their progress
and read their results (docs/station.md).

  scripts/station.py [--flash-tool COMMAND] [--log-dir DIR] [-- flash-tool options...]

The options after -- go to every run (say -i image.dfu, or -f). With
--log-dir, each run's JSON lines are kept in DIR/<location>.jsonl (and the
list's in DIR/list.jsonl). Prints one
line per controller and phase as the runs go, then one result line per
controller; exit status 0 when every run succeeded, 1 otherwise, 2 when no
controller is attached.
"""
import json
import os
import shlex
import selectors
import subprocess
import sys


def json_lines(command, log):
    """The JSON objects a finished flash-tool --json run wrote."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, check=False)
    if log:
        log.write(done.stdout)
    return [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]


def log_file(log_dir, name):
    """Where a run's JSON lines are kept, or None."""
    if not log_dir:
        return None
    # A location may hold characters a file name must not (Windows' '#').
    safe = "".join(ch if ch.isalnum() or ch in ".-" else "_" for ch in name)
    return open(os.path.join(log_dir, safe + ".jsonl"), "wb")


def main():
    args = sys.argv[1:]
    flash_tool = ["flash-tool"]
    log_dir = None
    while len(args) >= 2 and args[0] in ("--flash-tool", "--log-dir"):
        if args[0] == "--flash-tool":
            flash_tool = shlex.split(args[1])
        else:
            log_dir = args[1]
        args = args[2:]
    if args and args[0] == "--":
        args = args[1:]

    # 1. What is attached: one object per controller.
    log = log_file(log_dir, "list")
    listed = [o for o in json_lines(flash_tool + ["-l", "--json"], log) if o["event"] == "controller"]
    if log:
        log.close()
    if not listed:
        print("station: no controller attached")
        return 2
    for c in listed:
        print(f"station: {c['location']}  {c['personality']}  serial {json.dumps(c['serial'])}")

    # 2. One run per controller, by its port, all at once.
    runs = {}
    for c in listed:
        command = flash_tool + ["-n", "--json", "-P", c["location"]] + args
        runs[c["location"]] = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)

    # 3. Their lines as they come: progress, and each one's result.
    results = {}
    selector = selectors.DefaultSelector()
    pending = {}
    logs = {}
    for location, run in runs.items():
        selector.register(run.stdout, selectors.EVENT_READ, location)
        pending[location] = b""
        logs[location] = log_file(log_dir, location)
    while pending:
        for key, _ in selector.select():
            location = key.data
            chunk = key.fileobj.read1(65536)
            if not chunk:
                selector.unregister(key.fileobj)
                del pending[location]
                if logs[location]:
                    logs[location].close()
                continue
            if logs[location]:
                logs[location].write(chunk)
            pending[location] += chunk
            *lines, pending[location] = pending[location].split(b"\n")
            for line in lines:
                event = json.loads(line)
                if event["event"] == "phase" and event["state"] == "end":
                    print(f"station: {location}  {event['phase']} {event['result']} ({event['duration_ms']} ms)")
                elif event["event"] == "progress" and event["percent"] in (0, 50, 100):
                    print(f"station: {location}  {event['phase']} {event['percent']}%")
                elif event["event"] == "result":
                    results[location] = event
        sys.stdout.flush()
    for run in runs.values():
        run.wait()

    failed = 0
    for location in runs:
        result = results.get(location)
        if result is None:
            print(f"station: {location}  no result (exit status {runs[location].returncode})")
            failed += 1
        elif result["success"]:
            print(f"station: {location}  ok")
        else:
            print(f"station: {location}  failed: {result['reason']}")
            failed += 1
    print(f"station: {len(runs) - failed} of {len(runs)} controllers upgraded")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
