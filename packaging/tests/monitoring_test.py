#!/usr/bin/python3
"""The monitoring files: promtool accepts the alert rules and their unit tests pass, the
dashboard is valid JSON, and every ravonel_ metric the rules and the dashboard use is one
the bridge documents (the metrics table of docs/settings.md), so that a renamed metric
cannot leave a panel or an alert silently empty. With the bridge at hand, promtool check
metrics on a scrape of a bridge with one machine on the simulated components.

    monitoring_test.py SOURCE_DIR [BIN_DIR]     exit 77 (skipped) without promtool
"""
import json
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

SOURCE = pathlib.Path(sys.argv[1])
MONITORING = SOURCE / "monitoring"
METRIC = re.compile(r"\bravonel_[a-z0-9_]+")
# The series a histogram adds to its name.
SUFFIXES = ("_bucket", "_sum", "_count")

failed = []
docs = (SOURCE / "docs" / "settings.md").read_text()
documented = set(re.findall(r"^\| `(ravonel_[a-z0-9_]+)", docs, flags=re.M))
if len(documented) < 10:
    failed.append(f"the metrics table of docs/settings.md has only {sorted(documented)}")


def base(name):
    for suffix in SUFFIXES:
        if name.endswith(suffix) and name[: -len(suffix)] in documented:
            return name[: -len(suffix)]
    return name


def check_names(where, text):
    for name in sorted(set(METRIC.findall(text))):
        if base(name) not in documented:
            failed.append(f"{where} uses {name}, which docs/settings.md does not list")


try:
    dashboard = json.loads((MONITORING / "dashboard.json").read_text())
    exprs = [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
    exprs += [v.get("query", "") for v in dashboard["templating"]["list"]]
    if not exprs:
        failed.append("the dashboard has no queries")
    ids = [p["id"] for p in dashboard["panels"]]
    if len(ids) != len(set(ids)):
        failed.append("two panels of the dashboard share an id")
    check_names("dashboard.json", "\n".join(exprs))
except (ValueError, KeyError) as e:
    failed.append(f"dashboard.json: {e}")
rules = sorted(MONITORING.glob("*.yml"))
for rule in rules:
    check_names(rule.name, rule.read_text())

promtool = shutil.which("promtool")
if promtool:
    for args in (["check", "rules", *map(str, rules)],
                 ["test", "rules", str(MONITORING / "tests" / "alerts_test.yml")]):
        run = subprocess.run([promtool, *args], capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            failed.append(f"promtool {' '.join(args)}:\n{run.stdout}{run.stderr}")



def scrape_bridge(bridge):
    """The /metrics text of a bridge with one machine on the simulated components."""
    with tempfile.TemporaryDirectory() as work:
        folder = pathlib.Path(work)
        (folder / "m1").mkdir()
        (folder / "bridge.ini").write_text(
            "[Bridge]\nMachines=M1\nListen=127.0.0.1:0\n"
            "[Machine M1]\nNumber=1\nDesignation=M1\nFolder=m1\n")
        (folder / "m1" / "Ravonel.ini").write_text(
            "[General]\nLogfileLevel=0\n[DataServer]\nKind=sim\n[Plc]\nKind=sim\n")
        proc = subprocess.Popen([bridge, "--config", str(folder / "bridge.ini"), "--tick-ms",
                                 "100"], stdout=subprocess.PIPE, text=True)
        try:
            url = None
            deadline = time.monotonic() + 30
            while url is None and time.monotonic() < deadline:
                line = proc.stdout.readline()  # the bridge's own lines
                if not line:
                    break
                found = re.search(r"metrics (http://\S+/metrics)", line)
                if found:
                    url = found.group(1)
            if url is None:
                failed.append("the bridge named no metrics address")
                return None
            time.sleep(1)  # a few ticks, so that every family has its samples
            with urllib.request.urlopen(url, timeout=10) as answer:
                return answer.read()
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()


bridge = pathlib.Path(sys.argv[2]) / "ravonel-bridge" if len(sys.argv) > 2 else None
if promtool and bridge and bridge.exists():
    metrics = scrape_bridge(str(bridge))
    if metrics is not None:
        run = subprocess.run([promtool, "check", "metrics"], input=metrics, capture_output=True,
                             timeout=60)
        if run.returncode != 0:
            failed.append("promtool check metrics on the bridge's scrape:\n"
                          + (run.stdout + run.stderr).decode(errors="replace"))
        check_names("the bridge's /metrics", metrics.decode(errors="replace"))

for f in failed:
    print("FAIL:", f)
if failed:
    sys.exit(1)
if not promtool:
    print("SKIP: promtool is not installed (Debian package prometheus; scripts/setup.sh "
          "installs it): the rules were not checked")
    sys.exit(77)
print(f"monitoring: {len(rules)} rule files and the dashboard checked")
