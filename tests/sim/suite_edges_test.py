"""The runner at the edges a tester reaches every day: text that is not UTF-8, error columns on
lines with non-ASCII text, broken links in a suite folder, --out and --junit where nothing can
be written or two scenarios share a kept name, a JUnit classname of an absolute path, TMPDIR, and the progress line on a narrow terminal and
with --json. Each case is a function in CASES; a case returns what went wrong, or None.

usage: suite_edges_test.py SELFGUARD_SIM SOURCE_DIR WORK_DIR
"""
import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import termios
import time

sim, src, work = sys.argv[1:4]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)

PASSING = '{"name": "passes", "steps": [{"start": {}}, {"expect": {"result": true}}]}\n'
FAILING = '{"name": "fails", "steps": [{"start": {}}, {"expect": {"state": 5}}]}\n'
# Long enough that a terminal sees several progress lines.
LONG = os.path.join(src, "tests", "scenarios", "thirty-days.json")


def folder(name, files):
    """A fresh folder under the work folder holding files {relative path: text or bytes}."""
    root = os.path.join(work, name)
    shutil.rmtree(root, ignore_errors=True)
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
    os.makedirs(root, exist_ok=True)
    return root


def run(*args, **kw):
    return subprocess.run([sim, *args], capture_output=True, text=True, errors="replace", **kw)


def as_nobody():
    if os.geteuid() != 0:
        return  # a folder without write permission is refused to its owner already
    os.setgid(65534)
    os.setgroups([])
    os.setuid(65534)


def on_terminal(args, columns=200):
    """Runs with standard error on a terminal of that width (standard output to a pipe); returns
    what the terminal received."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
    p = subprocess.Popen([sim, *args], stdout=subprocess.DEVNULL, stderr=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    seen = b""
    while True:
        r, _, _ = select.select([master], [], [], 60)
        if not r:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    p.wait()
    os.close(master)
    return seen.decode("utf-8", "replace")


def not_utf8_is_refused():
    # JSON text is UTF-8; an editor, Python's json module and so the schema refuse these bytes.
    root = folder("not-utf8", {"latin1.json": b'{"name": "caf\xe9", "steps": []}\n'})
    p = run("check", os.path.join(root, "latin1.json"))
    if p.returncode != 2:
        return "a scenario whose text is not UTF-8 is taken (check ended with %d): %s" % (p.returncode, p.stderr.strip())
    return None


def column_counts_characters():
    # The error is the 51st character of the line; "Ærø" is three characters in five bytes.
    line = '{"name":"Ærø","steps":[{"wait":"1s"},{"wait":"1s" "x"}]}'
    root = folder("column", {"accented.json": line + "\n"})
    want = line.index('"x"') + 1
    p = run("check", os.path.join(root, "accented.json"))
    m = re.search(r"accented\.json:1:(\d+):", p.stderr)
    if not m or int(m.group(1)) != want:
        return "error column %s, the character is at column %d: %s" % (m and m.group(1), want, p.stderr.strip())
    return None


def broken_link_in_a_folder_is_named():
    # Named on the command line, a link to nothing is refused; inside a folder it must not
    # vanish from the suite either.
    root = folder("links", {"passes.json": PASSING})
    os.symlink("moved-away.json", os.path.join(root, "renamed.json"))
    os.symlink("loop.json", os.path.join(root, "loop.json"))
    p = run("run", root)
    if p.returncode != 2 or "renamed.json" not in p.stdout + p.stderr or "loop.json" not in p.stdout + p.stderr:
        return "links to nothing in a suite folder are passed over in silence (exit %d): %s" % (
            p.returncode, (p.stdout + p.stderr).strip()[-300:])
    return None


def out_folder_not_writable():
    root = folder("out-ro", {"fails.json": FAILING})
    kept = os.path.join(work, "out-ro-kept")
    os.makedirs(kept, exist_ok=True)
    os.chmod(kept, 0o555)
    p = run("run", root, "--out", kept, preexec_fn=as_nobody)
    said = re.search(r"transcript (\S+\.txt)", p.stdout)
    if said and not os.path.exists(said.group(1)):
        return "names %s as kept, which was never written, and ends with %d; stderr: %r" % (
            said.group(1), p.returncode, p.stderr.strip())
    return None


def kept_names_are_distinct():
    root = folder("out-names", {"a/b.json": FAILING, "a_b.json": FAILING})
    kept = os.path.join(work, "out-names-kept")
    shutil.rmtree(kept, ignore_errors=True)
    p = run("run", root, "--out", kept)
    named = re.findall(r"transcript (\S+\.txt)", p.stdout)
    if len(named) != 2 or len(set(named)) != 2:
        return "two failing scenarios, kept as %s" % named
    return None


def junit_not_writable_found_first():
    # Exit 2 means "found before anything runs": an unwritable report is refused before the
    # scenarios run, or, once they have, their summary line is not lost.
    root = folder("junit-ro", {"fails.json": FAILING})
    ro = os.path.join(work, "junit-ro-dir")
    os.makedirs(ro, exist_ok=True)
    os.chmod(ro, 0o555)
    p = run("run", root, "--junit", os.path.join(ro, "report.xml"), preexec_fn=as_nobody)
    ran = "FAIL " in p.stdout
    summary = re.search(r"^selfguard-sim: \d+ scenarios, ", p.stdout, re.M)
    if ran and not summary:
        return "the suite ran, then ended with %d on the report and without its summary line; stderr %r" % (
            p.returncode, p.stderr.strip())
    return None


def junit_classname_of_an_absolute_path():
    # CI jobs name their folders by absolute path; "classname" is the folder in dotted form,
    # which CI servers split at the dots into packages.
    root = folder("classname", {"suite/passes.json": PASSING})
    report = os.path.join(work, "classname.xml")
    run("run", os.path.join(root, "suite"), "--junit", report)
    names = re.findall(r'<testcase [^>]*classname="([^"]*)"', open(report).read())
    bad = [n for n in names if n.startswith(".") or n.endswith(".") or ".." in n]
    if not names or bad:
        return "classname %r for %s" % (names, os.path.join(root, "suite/passes.json"))
    return None


def temporary_folders_follow_tmpdir():
    # CI gives each job its own TMPDIR; the suite's folder and the machines belong there, so that
    # parallel jobs (and a check that nothing is left behind) do not see each other's.
    tmp = os.path.join(work, "tmpdir")
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    env = dict(os.environ, TMPDIR=tmp)
    p = subprocess.Popen([sim, "run", LONG, LONG], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seen = set()
    while p.poll() is None:
        seen |= set(os.listdir(tmp))
        time.sleep(0.05)
    if not seen:
        return "nothing made under TMPDIR=%s while a suite ran (its folders go to /tmp)" % tmp
    return None


def progress_fits_the_terminal():
    seen = on_terminal(["run", LONG, LONG.replace("thirty-days", "network-outage-removes-the-driver"), "-j", "2"], columns=60)
    lines = [re.sub(r"\x1b\[K", "", s) for s in re.split(r"[\r\n]", seen)]
    long_lines = [s for s in lines if len(s) > 60]
    if long_lines:
        return "progress lines wider than the 60-column terminal, which wraps them and leaves the rows above: %r" % long_lines[0]
    return None


def no_progress_with_json():
    for args in (["run", LONG, "--json"], ["run", LONG, LONG.replace("thirty-days", "reboot-keeps-the-machine"), "--json"]):
        seen = on_terminal(args)
        if "\r" in seen:
            return "%s writes a progress line: %r" % (" ".join(a.replace(src + "/", "") for a in args), seen[:120])
    return None


CASES = [
    not_utf8_is_refused,
    column_counts_characters,
    broken_link_in_a_folder_is_named,
    out_folder_not_writable,
    kept_names_are_distinct,
    junit_not_writable_found_first,
    junit_classname_of_an_absolute_path,
    temporary_folders_follow_tmpdir,
    progress_fits_the_terminal,
    no_progress_with_json,
]

failures = 0
for case in CASES:
    problem = case()
    print("%s %s%s" % ("FAIL" if problem else "ok  ", case.__name__, ": " + problem if problem else ""))
    failures += bool(problem)
sys.exit(1 if failures else 0)
