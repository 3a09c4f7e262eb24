"""The timeline page in headless Chromium: it renders without script errors and draws the boots,
the module's state, the driver and the messages; a failing scenario's page shows its failed
expectation. Screenshots stay in the output folder.

usage: timeline_test.py SELFGUARD_SIM SOURCE_DIR OUT_DIR
Exits 77 (skipped) when chromium is not installed (scripts/setup.sh installs it).
"""
import os
import re
import shutil
import subprocess
import sys

sim, src, out = sys.argv[1:4]
chromium = shutil.which("chromium") or shutil.which("chromium-browser")
if chromium is None:
    print("SKIPPED: chromium is not installed (scripts/setup.sh installs Debian's chromium package)")
    sys.exit(77)
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def browse(page, *args):
    return subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--enable-logging=stderr", "--v=0",
                           "--window-size=1600,1000", *args, "file://" + page],
                          capture_output=True, text=True, timeout=120)


os.makedirs(out, exist_ok=True)
CASES = [
    # scenario, exit status, texts the drawn page must hold
    ("examples/quick-start.json", 0, ["boot 1: machine time", "boot 2: machine time", "ended by a crash reboot", "after a crash reboot", "module state 0 (normal)", "driver loaded, protecting",
                                      "sent T_MSG_KYRSECGUARD_EVENT", "network down", "held: "]),
    ("tests/scenarios/thirty-days.json", 0, ["boot 1", "quiet", "module state", "held: "]),
    ("tests/scenarios/fails-expectations-not-met.json", 1, ["FAILED: ", 'step 2 "no install was asked for"']),
]
for scenario, want, texts in CASES:
    name = os.path.splitext(os.path.basename(scenario))[0]
    page = os.path.join(out, name + ".html")
    p = subprocess.run([sim, "run", os.path.join(src, scenario), "--html", page], capture_output=True, text=True)
    check(p.returncode == want, "%s: exit %d, expected %d" % (scenario, p.returncode, want))
    html = open(page, encoding="utf-8").read()
    # Self-contained: nothing fetched from anywhere.
    check(re.search(r"<(link|img|iframe|object|embed)\b|\bsrc\s*=|@import|url\(", html) is None, name + ": no outside resources")

    shot = os.path.join(out, name + ".png")
    r = browse(page, "--screenshot=" + shot)
    check(os.path.exists(shot) and os.path.getsize(shot) > 10000, name + ": a screenshot")
    console = [l for l in r.stderr.splitlines() if "CONSOLE" in l]
    check(not console, name + ": no script errors or console output: %s" % console[:3])

    dom = browse(page, "--dump-dom").stdout
    check('data-drawn="yes"' in dom, name + ": the script ran to its end")
    check("<svg" in dom and 'id="timeline"' in dom, name + ": the drawing is there")
    for text in texts:
        check(text in dom, "%s: the page shows %r" % (name, text))
    if want == 1:
        items = re.findall(r'<li class="failed-expectation"><a href="#L(\d+)">([^<]*)</a>', dom)
        check(len(items) == 7, name + ": seven failed expectations listed, got %d" % len(items))
        if items:
            line, text = items[0]
            check('FAIL step 2 "no install was asked for": expected {"state":0,"within":"2s"}; seen state 2' in text.replace("&quot;", '"'),
                  name + ": the first names its step and what was seen: " + text)
            check(re.search(r'<div id="L%s" class="fail">[^<]*FAIL step 2' % line, dom) is not None, name + ": linked to its transcript line")
    else:
        check('class="failed-expectation"' not in dom, name + ": no failed expectation listed")

print("%d problems" % len(failures))
sys.exit(1 if failures else 0)
