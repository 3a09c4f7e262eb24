"""A suite over the tree's scenarios: the summary line, the exit status, the kept transcripts of
failing scenarios, and a JUnit report that the schema CI servers read accepts and that carries
each failure.

usage: suite_report_test.py SELFGUARD_SIM SOURCE_DIR JUNIT_XSD WORK_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

sim, src, xsd, work = sys.argv[1:5]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(*args):
    p = subprocess.run([sim, "run", *args], cwd=src, capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


# Each failing scenario's first failed expectation as the report gives it, the transcript lines
# that hold it, and the transcript's closing line.
FAILING = {
    "tests/scenarios/fails-expectations-not-met.json": (
        'step 2 "no install was asked for": expected {"state":0,"within":"2s"}; seen state 2',
        "00:00:02.000 [1]   FAIL step 2", 'step 2 "no install was asked for": expect',
        "selfguard-sim: 8 expectations, 7 failed"),
    "tests/scenarios/fails-machine-expectations-not-met.json": (
        'step 1 "a file that should be gone": expected {"file":{"path":"C:/ProgramData/Orvel/probe/plain.txt",'
        '"exists":false}}; seen C:/ProgramData/Orvel/probe/plain.txt exists',
        "00:00:00.000 [1]   FAIL step 1", 'step 1 "a file that should be gone": expect',
        "selfguard-sim: 16 expectations, 15 failed"),
}

shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
report = os.path.join(work, "report.xml")
kept = os.path.join(work, "failing")

files = []
for folder in ("examples", "tests/scenarios"):
    for root, _, names in os.walk(os.path.join(src, folder)):
        files += [os.path.relpath(os.path.join(root, n), src) for n in names if n.endswith(".json")]
invalid = [f for f in files if os.path.basename(f).startswith("invalid-")]
failing = [f for f in files if os.path.basename(f).startswith("fails-")]

# The whole tree: invalid scenarios make the status 2, and each kind is counted.
status, out, err = run("examples", "tests/scenarios", "-j", "8", "--junit", report, "--out", kept)
check(status == 2, "a suite holding invalid scenarios ends with 2, got %d: %s" % (status, err))
m = re.search(r"^selfguard-sim: (\d+) scenarios, (\d+) passed, (\d+) failed \((\d+) invalid\) in [0-9.]+ s$", out, re.M)
check(m is not None, "the summary line: " + out[-400:])
if m:
    n, passed, failed, bad = map(int, m.groups())
    check(n == len(files), "%d scenarios counted, %d in the tree" % (n, len(files)))
    check(bad == len(invalid), "%d invalid counted, %d invalid-* files" % (bad, len(invalid)))
    check(failed == len(invalid) + len(failing), "%d failed counted" % failed)
    check(passed == len(files) - failed, "%d passed counted" % passed)
for f in invalid:
    check(re.search(r"^INVALID %s:\d+:\d+: " % re.escape(f), out, re.M) is not None, "%s refused with its line and column" % f)
for f in failing:
    check(("FAIL %s (" % f) in out, "%s named as failing" % f)
    base = os.path.join(kept, f[:-5].replace("/", "_"))
    check(os.path.exists(base + ".txt") and "expectations, " in open(base + ".txt").read(), "%s's transcript kept" % f)
    check(os.path.exists(base + ".html"), "%s's timeline kept" % f)
check("  result StartWork true" not in out, "transcripts are kept, not printed, with --out")

# The report: valid against the schema, one test case per scenario, failures with their text.
lint = subprocess.run(["xmllint", "--noout", "--schema", xsd, report], capture_output=True, text=True)
check(lint.returncode == 0, "xmllint accepts the report: " + lint.stderr[-2000:])
root = ET.parse(report).getroot()
cases = {ts.get("name"): ts for ts in root.iter("testsuite")}
check(sorted(cases) == sorted(files), "one test suite per scenario file")
check(root.get("tests") == str(len(files)) and root.get("errors") == str(len(invalid)) and
      root.get("failures") == str(len(failing)), "the totals of the report")
for name, ts in cases.items():
    tc = ts.find("testcase")
    props = {p.get("name"): p.get("value") for p in ts.iter("property")}
    check(tc is not None and float(tc.get("time")) >= 0, name + ": a test case with its wall time")
    if name in invalid:
        e = tc.find("error")
        check(e is not None and re.match(re.escape(name) + r":\d+:\d+: ", e.get("message") or ""), name + ": an error naming the place")
    elif name in failing:
        f = tc.find("failure")
        check(f is not None and f.get("type") == "expectation", name + ": a failure")
        known = FAILING.get(name)
        check(known is not None, name + ": its first failure is listed in FAILING")
        if f is not None and known is not None:
            message, failLine, stepLine, summary = known
            check(f.get("message", "").startswith(message),
                  name + ": the failure's message is the first failed expectation: " + f.get("message", ""))
            check(failLine in f.text and stepLine in f.text, name + ": the failure carries the transcript lines around it")
            check(summary in (tc.findtext("system-out") or ""), name + ": the transcript as output")
    else:
        check(tc.find("failure") is None and tc.find("error") is None, name + ": passes")
        check(int(props.get("virtualMs", "-1")) > 0 and props.get("virtualTime"), name + ": its virtual time as a property")
thirty = cases.get("tests/scenarios/thirty-days.json")
if thirty is not None:
    v = {p.get("name"): p.get("value") for p in thirty.iter("property")}
    check(int(v["virtualMs"]) >= 28 * 86400000 and v["virtualTime"].startswith(("28d", "29d", "30d")), "thirty days of virtual time: %s" % v)

# The schema is strict enough to catch what CI servers refuse: properties inside a test case.
bad = os.path.join(work, "bad.xml")
with open(bad, "w") as b:
    b.write(open(report).read().replace("<testcase ", "<testcase><properties/></testcase><testcase ", 1))
check(subprocess.run(["xmllint", "--noout", "--schema", xsd, bad], capture_output=True).returncode != 0, "xmllint refuses a malformed report")

# Exit status and quiet passing: a table of small suites.
for args, want, must, must_not in [
    (["examples/quick-start.json", "tests/scenarios/reboot-keeps-the-machine.json"], 0, ["2 scenarios, 2 passed, 0 failed"], ["result StartWork", "ok   "]),
    (["examples/quick-start.json", "tests/scenarios/reboot-keeps-the-machine.json", "--verbose", "-j1"], 0, ["ok   examples/quick-start.json (24 expectations;"], []),
    (["examples/quick-start.json", "tests/scenarios/fails-expectations-not-met.json"], 1,
     ["1 passed, 1 failed", "FAIL tests/scenarios/fails-expectations-not-met.json (7 of 8 expectations failed;", "00:00:02.000 [1]   FAIL step 2"], ["INVALID"]),
    (["tests/scenarios/fails-expectations-not-met.json", "tests/scenarios/invalid-json.json"], 2, ["0 passed, 2 failed (1 invalid)"], []),
    (["examples", "examples/quick-start.json"], 0, ["%d scenarios" % len([f for f in files if f.startswith("examples/")])], []),
]:
    status, out, err = run(*args)
    check(status == want, "%s: exit %d, expected %d" % (args, status, want))
    for text in must:
        check(text in out, "%s: prints %r" % (args, text))
    for text in must_not:
        check(text not in out, "%s: does not print %r" % (args, text))
    check("\r" not in out + err, "%s: no progress line when output is not a terminal" % args)

# --json: one object per scenario and one for the suite.
status, out, _ = run("examples/quick-start.json", "tests/scenarios/fails-expectations-not-met.json", "--json")
lines = [json.loads(l) for l in out.splitlines()]
check([l["kind"] for l in lines] == ["scenario", "scenario", "suite"], "--json lines: %s" % out[:300])
if len(lines) == 3:
    check(lines[1]["failed"] == 7 and lines[1]["status"] == 1 and lines[2]["failed"] == 1 and lines[2]["exit"] == 1, "--json counts")

# An interrupted suite ends its scenarios' processes and leaves no folder behind.
import glob
import signal
import time
# The suite gets a TMPDIR of its own, so that other suites running alongside (ctest -j) do not
# show in it.
tmp = os.path.join(work, "tmp")
os.makedirs(tmp, exist_ok=True)
before = set(glob.glob(os.path.join(tmp, "selfguard-sim-*")))
p = subprocess.Popen([sim, "run", "examples", "tests/scenarios", "-j", "2"], cwd=src, env=dict(os.environ, TMPDIR=tmp),
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
time.sleep(0.5)
p.send_signal(signal.SIGTERM)
out, err = p.communicate(timeout=60)
check(p.returncode == 130, "an interrupted suite ends with 130, got %d" % p.returncode)
check(re.search(r"interrupted after \d+ of \d+ scenarios \(\d+ stopped while running\)", err) is not None, "says it was interrupted: " + err)
check(set(glob.glob(os.path.join(tmp, "selfguard-sim-*"))) - before == set(), "the suite's folder and its machines are gone")

print("%d problems" % len(failures))
sys.exit(1 if failures else 0)
