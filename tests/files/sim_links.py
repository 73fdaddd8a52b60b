#!/usr/bin/python3
"""ravonel-sim --dir writes the control's files through no link and waits on no FIFO: a link
named like the log, a link planted as the log's working file or as the INI's working file,
and a FIFO as the log leave every link's target as it was, and the run ends.

    sim_links.py SIM
"""
import os
import stat
import subprocess
import sys
import tempfile

SIM = sys.argv[1]
failures = []

# Log entries from the start, a log small enough to be reduced, and the level button that
# writes the INI file through its working file.
SCENARIO = """ini LogfileLevel=3
ini LogfileSize=1
init 2 1 M1
tick
tick
tick
tick
tick
tick
click level
show log
show ini
"""
TARGET = "the target's own content\n"


def case(name, plant, check):
    with tempfile.TemporaryDirectory() as scratch:
        folder = os.path.join(scratch, "dir")
        os.mkdir(folder)
        target = os.path.join(scratch, "target")
        with open(target, "w") as f:
            f.write(TARGET)
        scenario = os.path.join(scratch, "links.scn")
        with open(scenario, "w") as f:
            f.write(SCENARIO)
        plant(folder, target)
        try:
            done = subprocess.run([SIM, "--dir", folder, scenario], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=20)
        except subprocess.TimeoutExpired:
            failures.append("%s: the run did not end" % name)
            return
        if done.returncode != 0:
            failures.append("%s: status %d: %s" % (name, done.returncode, done.stderr))
        with open(target) as f:
            if f.read() != TARGET:
                failures.append("%s: the link's target was written" % name)
        fault = check(folder, done.stdout)
        if fault:
            failures.append("%s: %s" % (name, fault))


def regular(path):
    """Why the path is not a regular file of its own, or None."""
    if os.path.islink(path):
        return os.path.basename(path) + " is a link"
    if not os.path.isfile(path):
        return os.path.basename(path) + " is no regular file"
    return None


def log_is_not_followed(folder, out):
    if not os.path.islink(os.path.join(folder, "Ravonel-M1_2.log")):
        return "the log's link was replaced"
    return None


def reduced_into_a_file_of_its_own(folder, out):
    if "File size reduced" not in out:
        return "the log was not reduced"
    return regular(os.path.join(folder, "Ravonel-M1_2.log"))


def ini_written_as_a_file_of_its_own(folder, out):
    if "ini| LogfileLevel=0" not in out:
        return "the level button did not write the INI file"
    return regular(os.path.join(folder, "Ravonel.ini"))


def fifo_stays(folder, out):
    if not stat.S_ISFIFO(os.lstat(os.path.join(folder, "Ravonel-M1_2.log")).st_mode):
        return "the FIFO was replaced"
    return None


case("a link named like the log",
     lambda folder, target: os.symlink(target, os.path.join(folder, "Ravonel-M1_2.log")),
     log_is_not_followed)
case("a link planted as the log's working file",
     lambda folder, target: os.symlink(target, os.path.join(folder, "Ravonel-M1_2.log.tmp")),
     reduced_into_a_file_of_its_own)
case("a link planted as the INI's working file",
     lambda folder, target: os.symlink(target, os.path.join(folder, "Ravonel.ini.tmp")),
     ini_written_as_a_file_of_its_own)
case("a FIFO as the log",
     lambda folder, target: os.mkfifo(os.path.join(folder, "Ravonel-M1_2.log")),
     fifo_stays)

for f in failures:
    print("FAIL: " + f)
sys.exit(1 if failures else 0)
