#!/usr/bin/python3
"""The monitoring files: promtool accepts the alert rules and their unit tests pass, the
dashboard is valid JSON, and every ravonel_ metric the rules and the dashboard use is one
the bridge documents (the metrics table of docs/settings.md), so that a renamed metric
cannot leave a panel or an alert silently empty.

    monitoring_test.py SOURCE_DIR      exit 77 (skipped) without promtool
"""
import json
import pathlib
import re
import shutil
import subprocess
import sys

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

for f in failed:
    print("FAIL:", f)
if failed:
    sys.exit(1)
if not promtool:
    print("SKIP: promtool is not installed (Debian package prometheus; scripts/setup.sh "
          "installs it): the rules were not checked")
    sys.exit(77)
print(f"monitoring: {len(rules)} rule files and the dashboard checked")
