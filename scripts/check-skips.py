#!/usr/bin/env python3
"""Prints every skipped test with its reason and fails on a skip that tests/expected-skips.txt
does not allow on this platform.

Reads the JUnit file of a ctest run (ctest --output-junit) and, for each ctest test that ran
pytest, the pytest JUnit file the test wrote beside it (<build>/pytest/<ctest name>.xml).

Usage: check-skips.py --platform linux|wine [--list FILE] JUNIT_XML
"""
import argparse
import fnmatch
import os
import re
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_LIST = os.path.join(HERE, "..", "tests", "expected-skips.txt")
PLATFORMS = ("linux", "wine", "root")


def read_list(path):
    """Entries of the skip list: (platforms, pattern, reason, line number)."""
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 2)
            if len(parts) < 3:
                sys.exit("%s:%d: want 'PLATFORMS TEST REASON'" % (path, number))
            platforms = parts[0].split(",")
            unknown = [p for p in platforms if p not in PLATFORMS]
            if unknown:
                sys.exit("%s:%d: unknown platform %s (known: %s)" % (path, number, ",".join(unknown), " ".join(PLATFORMS)))
            entries.append((set(platforms), parts[1], parts[2], number))
    return entries


def gtest_reason(output):
    """The message GoogleTest printed with GTEST_SKIP (the lines after 'Skipped')."""
    match = re.search(r"^[^\n]*: Skipped\n(.*?)(?=^\[  SKIPPED \]|\Z)", output or "", re.M | re.S)
    if match:
        # The message, without the trace lines GoogleTest adds after it (SCOPED_TRACE).
        text = match.group(1).split("Google Test trace:")[0]
        reason = " ".join(l.strip() for l in text.splitlines() if l.strip())
        if reason:
            return reason
    return "no reason given"


def ctest_skips(junit):
    """(skipped, ran): skipped is a list of (name, reason); ran the names of the tests that ran."""
    skipped, ran = [], []
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name")
        status = case.get("status", "")
        out = case.findtext("system-out") or ""
        skip = case.find("skipped")
        if skip is not None or status == "notrun":
            if status == "notrun" and "SKIP_REGULAR_EXPRESSION_MATCHED" not in (skip.get("message", "") if skip is not None else ""):
                # Not run at all (disabled, or its program missing): a skip only when ctest says so.
                message = skip.get("message", "") if skip is not None else ""
                skipped.append((name, message or "not run"))
                continue
            skipped.append((name, gtest_reason(out)))
        else:
            ran.append(name)
    return skipped, ran


def pytest_skips(folder, ran):
    """Skips inside the pytest runs among the ctest tests that ran."""
    skipped = []
    for test in ran:
        path = os.path.join(folder, test + ".xml")
        if not os.path.exists(path):
            continue
        for case in ET.parse(path).getroot().iter("testcase"):
            skip = case.find("skipped")
            if skip is None:
                continue
            name = "%s/%s::%s" % (test, case.get("classname", ""), case.get("name", ""))
            reason = skip.get("message") or (skip.text or "").strip() or "no reason given"
            skipped.append((name, reason))
    return skipped


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--platform", required=True, choices=("linux", "wine"))
    parser.add_argument("--list", default=DEFAULT_LIST)
    parser.add_argument("junit")
    args = parser.parse_args()

    active = {args.platform}
    if args.platform == "linux" and hasattr(os, "geteuid") and os.geteuid() == 0:
        active.add("root")
    entries = read_list(args.list)
    skipped, ran = ctest_skips(args.junit)
    skipped += pytest_skips(os.path.join(os.path.dirname(os.path.abspath(args.junit)), "pytest"), ran)

    unlisted = []
    print("=== skipped tests (%s): %d" % ("+".join(sorted(active)), len(skipped)))
    for name, reason in sorted(skipped):
        allowed = [e for e in entries if e[0] & active and fnmatch.fnmatchcase(name, e[1])]
        mark = "listed" if allowed else "NOT LISTED"
        print("  %-10s %s: %s" % (mark, name, reason))
        if not allowed:
            unlisted.append(name)
    if unlisted:
        print("%d skipped test(s) not in %s for %s: a setup failure is a failure, a skip a decision written there"
              % (len(unlisted), os.path.relpath(args.list), "+".join(sorted(active))), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
