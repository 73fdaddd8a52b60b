#!/usr/bin/python3
"""scripts/machine.sh runs the broker and each stand-in machine as a job of its own: one
stopped (by "stop M1") leaves the broker and the other machines serving, "start M1" brings
it back, and SIGTERM or SIGINT to the script ends every job within 2 seconds.

    machine_test.py SOURCE_DIR BIN_DIR
"""
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = pathlib.Path(sys.argv[1])
BIN = sys.argv[2]
SCRIPT = str(SOURCE / "scripts" / "machine.sh")
JOBS = ("broker", "M1", "M2", "M3")
failures = []


def free_ports(count):
    """A run of `count` consecutive free loopback ports."""
    for _ in range(200):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            base = s.getsockname()[1]
        if base + count > 65535:
            continue
        try:
            socks = []
            for p in range(base, base + count):
                s = socket.socket()
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no run of free ports")


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie child of the script counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(what, condition, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    failures.append(what)
    return False


def pids(run):
    out = {}
    for job in JOBS:
        try:
            out[job] = int((run / f"{job}.pid").read_text())
        except (OSError, ValueError):
            pass
    return out


def one_run(stop_signal, check_jobs):
    with tempfile.TemporaryDirectory() as work:
        broker_port = free_ports(1)
        modbus_port = free_ports(3)
        env = dict(os.environ, RAVONEL_NO_BUILD="1", RAVONEL_BIN=BIN, RAVONEL_DEMO_ROOT=work,
                   RAVONEL_BROKER_PORT=str(broker_port), RAVONEL_MODBUS_PORT=str(modbus_port))
        run = pathlib.Path(work) / "machine-demo" / "run"
        script = subprocess.Popen(
            ["sh", SCRIPT], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        started = {}
        try:
            ports = {"broker": broker_port, "M1": modbus_port, "M2": modbus_port + 1,
                     "M3": modbus_port + 2}
            if not wait_for("the jobs did not all start", lambda: all(
                    accepts(p) for p in ports.values()) and len(pids(run)) == 4):
                return
            started = pids(run)
            if check_jobs:
                ctl = lambda *a: subprocess.run(["sh", SCRIPT, *a], env=env, timeout=30,
                                                capture_output=True, text=True)
                stopped = ctl("stop", "M1")
                if stopped.returncode != 0:
                    failures.append(f"stop M1: {stopped.stdout}{stopped.stderr}")
                wait_for("M1 still runs after stop M1", lambda: not alive(started["M1"]), 5)
                time.sleep(1)  # the others have had time to fall with it, if they would
                for job in ("broker", "M2", "M3"):
                    if not alive(started[job]) or not accepts(ports[job]):
                        failures.append(f"{job} ended with M1")
                if script.poll() is not None:
                    failures.append("the script ended with M1")
                status = ctl("status").stdout
                if "M1 is stopped" not in status or "M2 runs as" not in status:
                    failures.append(f"status says: {status}")
                again = ctl("start", "M1")
                if again.returncode != 0:
                    failures.append(f"start M1: {again.stdout}{again.stderr}")
                wait_for("M1 does not serve again after start M1", lambda: accepts(ports["M1"]))
                started = pids(run)
            sent = time.monotonic()
            script.send_signal(stop_signal)
            everything = list(started.values())
            wait_for(f"{signal.Signals(stop_signal).name} did not end every job within 2 s",
                     lambda: not any(alive(p) for p in everything) and script.poll() is not None,
                     2.0)
            if script.poll() is None or any(alive(p) for p in everything):
                print(f"after {time.monotonic() - sent:.1f} s still running:",
                      [j for j, p in started.items() if alive(p)])
        finally:
            if script.poll() is None:
                script.kill()
            out = script.communicate(timeout=30)[0].decode(errors="replace")
            for p in pids(run).values():
                if alive(p):
                    os.kill(p, signal.SIGKILL)
            if failures:
                print(out)
                for job in JOBS:
                    f = run / f"{job}.out"
                    if f.exists():
                        print(f"--- {job}:", f.read_text()[-2000:])


one_run(signal.SIGTERM, check_jobs=True)
one_run(signal.SIGINT, check_jobs=False)
for f in failures:
    print("FAIL:", f)
print(f"machine_test: {'failed' if failures else 'passed'}")
sys.exit(1 if failures else 0)
