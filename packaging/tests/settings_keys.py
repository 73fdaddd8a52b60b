#!/usr/bin/python3
"""Every settings key the code reads appears in docs/settings.md.

The keys are found where the settings readers are called: the control's LoadIniInteger,
LoadIniString and SaveIni, the profile functions GetProfileInt, GetProfileString and
ProfileLookup, and the section readers' required, optional, number and flag methods (and
any other reader whose name says it reads an INI key). Every string literal that looks
like a key name inside such a call counts, and so does one kept in a constant named
k...Key... or listed in a section's k...Keys[] list. A scan that finds none of the keys known to
exist has lost its way, and fails.

    settings_keys.py SOURCE_DIR
"""
import pathlib
import re
import sys

SOURCE = pathlib.Path(sys.argv[1])
FOLDERS = ["src", "adapters", "bridge", "panel", "sim", "lang"]
READERS = re.compile(
    r"\b(LoadIniInteger|LoadIniString|SaveIni|GetProfileInt|GetProfileString|ProfileLookup"
    r"|required|optional|number|flag|boolean|seconds|IniKey|Key\w*)\s*\(")
KEY = re.compile(r'"([A-Z][A-Za-z0-9]+)"')
# A key kept in a named constant (kPortKey = "Port"), or a section's list of its keys
# (kChannelKeys[] = {"Host", "Port", ...}), and read through it.
KEY_CONSTANT = re.compile(r'\bk\w*Keys?\w*\s*(?:\[\])?\s*=\s*(\{[^}]*\}|"[^"]*")')
# Literals in those calls that are section names or values, not keys.
SECTIONS = {"General", "DataServer", "Plc", "Panel", "Bridge", "Metrics", "Health", "Channel",
            "Machine"}
KNOWN = {"LogfilePath", "LogfileSize", "LogfileLevel", "TimerNewConnection",
         "TimerTestConnection", "TimerTimeOut", "Kind", "Host", "TagFile", "Machines",
         "Folder", "AckWarningSeconds"}


def call_text(text, start):
    """The text of the call whose "(" is at start, to its matching ")"."""
    depth = 0
    for i in range(start, min(len(text), start + 2000)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return text[start:i]
    return text[start:start + 2000]


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


found = {}
for folder in FOLDERS:
    for path in sorted((SOURCE / folder).rglob("*")):
        if path.suffix not in (".cpp", ".h") or "tests" in path.parts or "bench" in path.parts:
            continue
        text = strip_comments(path.read_text(errors="replace"))
        for value in KEY_CONSTANT.findall(text):
            for key in KEY.findall(value):
                found.setdefault(key, path.relative_to(SOURCE))
        for call in READERS.finditer(text):
            for key in KEY.findall(call_text(text, call.end() - 1)):
                if key not in SECTIONS:
                    found.setdefault(key, path.relative_to(SOURCE))

docs = (SOURCE / "docs" / "settings.md").read_text()
documented = set(re.findall(r"^#+ `([A-Za-z0-9]+)`", docs, flags=re.M))
failed = 0
lost = KNOWN - set(found)
if lost:
    print("FAIL: the scan of the settings readers did not find", ", ".join(sorted(lost)))
    failed += 1
for key, where in sorted(found.items()):
    if key not in documented:
        print(f"FAIL: {key} (read in {where}) has no heading in docs/settings.md")
        failed += 1
print(f"settings_keys: {len(found)} keys read, {len(documented)} documented")
sys.exit(1 if failed else 0)
