#!/usr/bin/env python3
"""scripts/deps.sh waits for another package installation's lock and says so.

Holds a POSIX lock (as dpkg and apt do) on a file in a temporary folder, runs the script's
wait on that file, and checks that it says at once what it waits for, keeps waiting while the
lock is held, and ends once it is released. Waits are for conditions with a deadline.
Exit status 0 on success.
"""

import fcntl
import os
import queue
import subprocess
import sys
import tempfile
import threading

DEADLINE = 30.0
# Sources the script (with no arguments of its own: it only defines its functions then) and
# waits for the lock files given after it.
WAIT = 'deps=$1; locks=("${@:2}"); set --; source "$deps"; wait_for_locks "${locks[@]}"'
DEPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "deps.sh")


def main():
    with tempfile.TemporaryDirectory(prefix="belvoran-deps-") as root:
        lock_path = os.path.join(root, "lock-frontend")
        free_path = os.path.join(root, "lock")
        for path in (lock_path, free_path):
            open(path, "w").close()
        holder = open(lock_path, "w")
        fcntl.lockf(holder, fcntl.LOCK_EX)
        wait = subprocess.Popen(["bash", "-c", WAIT, "bash", DEPS, free_path, lock_path],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l.rstrip("\n")) for l in wait.stdout] and None,
                         daemon=True).start()
        try:
            first = lines.get(timeout=DEADLINE)
            expected = ("Waiting for another package installation to finish: python3 (process %d)"
                        " holds the package lock" % os.getpid())
            if first != expected:
                raise AssertionError("said %r, not %r" % (first, expected))
            if wait.poll() is not None:
                raise AssertionError("stopped waiting while the lock was held")
            holder.close()  # releases the lock
            if wait.wait(DEADLINE) != 0:
                raise AssertionError("status %d: %s" % (wait.returncode, wait.stderr.read()))
            last = lines.get(timeout=DEADLINE)
            if last != "The other package installation has finished":
                raise AssertionError("then said %r" % last)
        finally:
            if wait.poll() is None:
                wait.kill()
        # Nothing held: no word, no wait.
        quiet = subprocess.run(["bash", "-c", WAIT, "bash", DEPS, free_path],
                               capture_output=True, text=True, timeout=DEADLINE)
        if quiet.returncode != 0 or quiet.stdout:
            raise AssertionError("without a holder: status %d, said %r"
                                 % (quiet.returncode, quiet.stdout))
    print("PASS (deps lock wait)")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print("FAIL (deps lock wait): %s" % e, file=sys.stderr)
        sys.exit(1)
