#!/usr/bin/python3
"""Every file the programs read, spoiled in each way a file can be spoiled: each start ends
at once with status 2 and a message naming the file and what is wrong with it; a stop
signal ends a start that is held, and one sent at any moment of a start.

    bad_files.py BRIDGE PANEL MACHINE SIM
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BRIDGE, PANEL, MACHINE, SIM = sys.argv[1:5]
# How long a refused start may take; a start held by a file would never end.
LIMIT = 1.0
failures = []

TAGS = (
    "Ch1.M1_T_ravonel<.mM1_rv_datazs>      0    i2  40\n"
    "Ch1.M1_T_ravonel<.mM1_rv_datazsauf>   40   i2\n"
    "Ch1.M1_T_ravonel<.mM1_rv_datavs>      100  i2  40\n"
    "Ch1.M1_T_ravonel<.mM1_rv_datavsauf>   140  i2\n"
    "Ch1.M1_T_ravonel<.mM1_rv_zustand>     150  i2\n"
)

MACHINE_INI = (
    "[General]\nLogfileLevel=1\n"
    "[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort=1\nClientId=files\nTopicPrefix=plant\n"
    "UserName=u\nPasswordFile=../pw\nCaFile=../ca.pem\nCertFile=../cert.pem\n"
    "KeyFile=../key.pem\nConnectTimeout=1\n"
    "[Plc]\nKind=modbus\n[Channel Ch1]\nHost=127.0.0.1\nPort=1\nResponseTimeout=100\n"
    "TagFile=../M1.tags\n"
)

BRIDGE_INI = (
    "[Bridge]\nMachines=M1\nListen=127.0.0.1:0\nTexts=texts\n"
    "[Machine M1]\nNumber=1\nDesignation=M1\nFolder=m1\n"
)


def fixture(root):
    """A good configuration: the bridge's file, one machine folder and every file it names."""
    os.makedirs(os.path.join(root, "m1"))
    files = {
        "bridge.ini": BRIDGE_INI,
        "m1/Ravonel.ini": MACHINE_INI,
        "M1.tags": TAGS,
        "pw": "secret\n",
        "ca.pem": "-----BEGIN CERTIFICATE-----\n",
        "cert.pem": "-----BEGIN CERTIFICATE-----\n",
        "key.pem": "-----BEGIN PRIVATE KEY-----\n",
        "texts": "1033 @Omniquay.System.11=Connection to the data server\n",
        "run.scn": "tick\n",
    }
    for name, text in files.items():
        path = os.path.join(root, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)


def spoil(path, kind):
    """Puts a bad file of the kind in place of the file at `path`."""
    good = open(path).read()
    os.remove(path)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "device":
        os.symlink("/dev/zero", path)
    elif kind == "2 MiB":
        with open(path, "w") as f:
            f.write(good + ";" * (2 << 20) + "\n")
        os.chmod(path, 0o600)
    elif kind == "link":
        target = path + ".real"
        with open(target, "w") as f:
            f.write(good)
        os.chmod(target, 0o600)
        os.symlink(target, path)


# What the message says of each kind of bad file.
SAYS = {
    "fifo": "is a FIFO",
    "directory": "is a directory",
    "device": "is a device",
    "2 MiB": "is larger than 1048576 bytes",
    "link": "is a symbolic link",
}
# Files that may not be links: a link in their place is refused, not followed.
NO_LINKS = {"pw", "key.pem"}


def commands(root):
    """Each program's start on the fixture, with the files it reads."""
    panel_env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    every = ["m1/Ravonel.ini", "M1.tags", "pw", "ca.pem", "cert.pem", "key.pem", "texts"]
    return [
        ("ravonel-bridge", [BRIDGE, "--config", os.path.join(root, "bridge.ini")],
         ["bridge.ini"] + every, None),
        ("ravonel-bridge --check",
         [BRIDGE, "--check", "--config", os.path.join(root, "bridge.ini")],
         ["bridge.ini"] + every, None),
        ("ravonel-panel",
         [PANEL, "--headless", "--ticks", "1", "--dir", os.path.join(root, "m1"), "--texts",
          os.path.join(root, "texts")], every, panel_env),
        ("ravonel-machine", [MACHINE, "--tag-file", os.path.join(root, "M1.tags"),
                             "--modbus-port", "0", "--broker-port", "0", "--seconds", "1"],
         ["M1.tags"], None),
        ("ravonel-sim", [SIM, "--texts", os.path.join(root, "texts"), os.path.join(root, "run.scn")],
         ["texts"], None),
    ]


def run(argv, env, limit):
    """The status, the output and the time of a run, killed after ten times the limit."""
    begin = time.monotonic()
    try:
        done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=limit * 10)
        return done.returncode, done.stdout + done.stderr, time.monotonic() - begin
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode(errors="replace") + (e.stderr or b"").decode(errors="replace")
        return None, out, time.monotonic() - begin


def bad_files():
    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "good")
        fixture(root)
        status, out, _ = run([BRIDGE, "--check", "--config", os.path.join(root, "bridge.ini")],
                             None, 10)
        if status != 0 or "ok" not in out:
            failures.append("the good fixture is refused: %s %s" % (status, out))
            return
        case = 0
        for program, _, files, _ in commands(root):
            for name in files:
                for kind in SAYS:
                    if kind == "link" and name not in NO_LINKS:
                        continue
                    case += 1
                    work = os.path.join(scratch, "case%d" % case)
                    fixture(work)
                    path = os.path.join(work, name)
                    spoil(path, kind)
                    argv, env = [(c[1], c[3]) for c in commands(work) if c[0] == program][0]
                    status, out, took = run(argv, env, LIMIT)
                    says = SAYS[kind]
                    if kind == "device" and name in NO_LINKS:
                        says = SAYS["link"]
                    what = "%s, %s as %s" % (program, name, kind)
                    if status is None:
                        failures.append("%s: still running after %.0f s" % (what, took))
                    elif status != 2 or says not in out or os.path.basename(name) not in out:
                        failures.append("%s: status %s, want 2 and \"%s\":\n%s" %
                                        (what, status, says, out))
                    elif took > LIMIT:
                        failures.append("%s: took %.2f s" % (what, took))
                    shutil.rmtree(work, ignore_errors=True)
        print("bad files: %d cases" % case)


def held_start():
    """A bridge whose start is held writing to a full standard output ends on SIGTERM."""
    with tempfile.TemporaryDirectory() as scratch:
        fixture(scratch)
        with open(os.path.join(scratch, "m1/Ravonel.ini"), "w") as f:
            f.write("[DataServer]\nKind=sim\n[Plc]\nKind=sim\n")
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        try:
            while True:
                os.write(write_end, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(write_end, True)
        child = subprocess.Popen([BRIDGE, "--config", os.path.join(scratch, "bridge.ini")],
                                 stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end)
        os.close(write_end)
        time.sleep(0.5)
        if child.poll() is not None:
            failures.append("held start: the bridge ended by itself (%s)" % child.returncode)
            os.close(read_end)
            return
        begin = time.monotonic()
        child.send_signal(signal.SIGTERM)
        try:
            status = child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            status = None
        took = time.monotonic() - begin
        os.close(read_end)
        if status != -signal.SIGTERM or took > LIMIT:
            failures.append("held start: status %s after %.2f s, want the end by SIGTERM "
                            "within %.0f s" % (status, took, LIMIT))


def stop_at_any_moment():
    """SIGTERM at moments spread over the start ends every program."""
    with tempfile.TemporaryDirectory() as scratch:
        fixture(scratch)
        with open(os.path.join(scratch, "m1/Ravonel.ini"), "w") as f:
            f.write("[DataServer]\nKind=sim\n[Plc]\nKind=sim\n")
        for program, argv, _, env in commands(scratch):
            if "--check" in argv:
                continue
            if program == "ravonel-panel":
                argv = [a for a in argv if a not in ("--ticks", "1")]
            if program == "ravonel-machine":
                argv = argv[:-2]
            if program == "ravonel-sim":
                continue
            for delay in (0.0, 0.005, 0.02, 0.05, 0.1, 0.3):
                child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(delay)
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
                    failures.append("%s: SIGTERM %.3f s after the start did not end it" %
                                    (program, delay))


def half_real():
    """A panel whose INI sets one side to a real component and not the other is refused;
    Kind=sim names the simulated side and is accepted."""
    server = ("[DataServer]\nKind=mqtt\nHost=127.0.0.1\nPort=1\nClientId=files\n"
              "TopicPrefix=plant\nConnectTimeout=1\n")
    plc = ("[Plc]\nKind=modbus\n[Channel Ch1]\nHost=127.0.0.1\nPort=1\nResponseTimeout=100\n"
           "TagFile=../M1.tags\n")
    cases = [
        (server, 2, "Ravonel.ini, section [Plc], key Kind: missing, but [DataServer] Kind is mqtt"),
        (plc, 2, "Ravonel.ini, section [DataServer], key Kind: missing, but [Plc] Kind is modbus"),
        (server + "[Plc]\nKind=\n", 2, "Ravonel.ini, section [Plc], key Kind: missing"),
        (server + "[Plc]\nKind=sim\n", 0, "server mqtt, plc simulated"),
        ("[DataServer]\nKind=sim\n" + plc, 0, "server simulated, plc modbus"),
        # The panel's own section is read strictly too.
        ("[DataServer]\nKind=sim\n[Plc]\nKind=sim\n[Panel]\nAckWarningSecond=5\n", 2,
         "Ravonel.ini line 6, section [Panel], key AckWarningSecond: not a key"),
    ]
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    with tempfile.TemporaryDirectory() as scratch:
        fixture(scratch)
        for ini, want, says in cases:
            with open(os.path.join(scratch, "m1/Ravonel.ini"), "w") as f:
                f.write(ini)
            status, out, _ = run([PANEL, "--headless", "--ticks", "2", "--tick-ms", "10", "--dir",
                                  os.path.join(scratch, "m1")], env, 3)
            if status != want or says not in out:
                failures.append("panel on %r: status %s, want %d and \"%s\":\n%s" %
                                (ini, status, want, says, out))


def strict_sections():
    """The bridge ends with status 2 on an unknown or repeated key or section of its own,
    naming the file, the line, the section and the key."""
    cases = [
        ("bridge.ini", BRIDGE_INI.replace("Listen=", "Lisen="),
         "bridge.ini line 3, section [Bridge], key Lisen: not a key of this section"),
        ("bridge.ini", BRIDGE_INI + "[Machine M1]\nNumber=2\n",
         "bridge.ini line 9, section [Machine M1]: the section is given twice (first on line 5)"),
        ("m1/Ravonel.ini", MACHINE_INI.replace("ConnectTimeout=1\n", "ConnectTimeout=1\nHost=h\n"),
         "Ravonel.ini line 15, section [DataServer], key Host: given twice (first on line 5)"),
    ]
    for name, text, says in cases:
        with tempfile.TemporaryDirectory() as scratch:
            fixture(scratch)
            with open(os.path.join(scratch, name), "w") as f:
                f.write(text)
            for check in ([], ["--check"]):
                status, out, _ = run([BRIDGE] + check + ["--config",
                                                         os.path.join(scratch, "bridge.ini")],
                                     None, 3)
                if status != 2 or says not in out:
                    failures.append("bridge %s on %s: status %s, want 2 and \"%s\":\n%s" %
                                    (check, name, status, says, out))


bad_files()
strict_sections()
half_real()
held_start()
stop_at_any_moment()
for f in failures:
    print("FAIL: " + f)
sys.exit(1 if failures else 0)
