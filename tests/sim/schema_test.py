"""The scenario format's JSON Schema: the program prints the copy in the tree, it is a valid
draft 2020-12 schema, every scenario in the tree is judged by it as by the runner, and a table of
malformed scenarios is refused by both (a file the schema refuses, the runner refuses).

usage: schema_test.py SELFGUARD_SIM SOURCE_DIR WORK_DIR
"""
import json
import os
import shutil
import subprocess
import sys

import jsonschema

sim, src, work = sys.argv[1:4]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


printed = subprocess.run([sim, "schema"], capture_output=True, text=True, check=True).stdout
with open(os.path.join(src, "sim", "scenario.schema.json")) as f:
    copy = f.read()
check(printed == copy, "selfguard-sim schema prints sim/scenario.schema.json")
schema = json.loads(printed)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)


def schema_refuses(text):
    try:
        doc = json.loads(text)
    except ValueError:
        return "not JSON"
    errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path))
    return errors[0].message[:200] if errors else ""


def runner_refuses(path):
    p = subprocess.run([sim, "check", path], capture_output=True, text=True)
    check(p.returncode in (0, 2), "check %s ends with 0 or 2, got %d" % (path, p.returncode))
    return p.stderr.strip() if p.returncode == 2 else ""


# Every scenario in the tree (invalid-* being the malformed ones).
tree = []
for folder in ("examples", "tests"):
    for root, _, names in os.walk(os.path.join(src, folder)):
        if os.path.basename(root) == "soak" or "/soak/" in root:
            continue  # generated scenarios, checked where they are made
        tree += [os.path.join(root, n) for n in names if n.endswith(".json")]
check(len(tree) > 30, "found the tree's scenarios")
for path in sorted(tree):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    by_schema = schema_refuses(text)
    by_runner = runner_refuses(path)
    if os.path.basename(path).startswith("invalid-"):
        check(by_schema != "", "the schema refuses %s" % path)
        check(by_runner != "", "the runner refuses %s" % path)
    else:
        check(by_schema == "", "the schema takes %s: %s" % (path, by_schema))
        check(by_runner == "", "the runner takes %s: %s" % (path, by_runner))

# Malformed scenarios: each member kind the schema describes, got wrong one way.
START = '{"start": {}}'
BAD = {
    "unknown top member": '{"stpes": [], "steps": []}',
    "schema not a text": '{"$schema": 1, "steps": []}',
    "no steps": '{"name": "x"}',
    "seed below 0": '{"seed": -1, "steps": []}',
    "unknown step kind": '{"steps": [{"wiat": "2s"}]}',
    "two actions": '{"steps": [{"wait": "1s", "start": {}}]}',
    "label only": '{"steps": [{"label": "x"}]}',
    "label not a text": '{"steps": [{"label": 3, "start": {}}]}',
    "start with members": '{"steps": [{"start": {"now": true}}]}',
    "unknown call": '{"steps": [{"call": "Uninstall"}]}',
    "server without content": '{"steps": [{"server": {"type": "T_MSG_CHECK"}}]}',
    "server with an empty type": '{"steps": [{"server": {"type": "", "content": {}}}]}',
    "ipc with an empty sender": '{"steps": [{"ipc": {"type": "T", "content": {}, "from": ""}}]}',
    "driver record field unknown": '{"steps": [{"driverEvent": {"type": 7, "pdi": 4}}]}',
    "driver record raw with more": '{"steps": [{"driverEvent": {"raw": "AAAA", "type": 7}}]}',
    "driver record type a text": '{"steps": [{"driverEvent": {"type": "7"}}]}',
    "wait without a unit": '{"steps": [{"wait": "30"}]}',
    "wait below 0": '{"steps": [{"wait": -5}]}',
    "wait in words": '{"steps": [{"wait": "2 seconds"}]}',
    "reboot kind unknown": '{"steps": [{"reboot": "warm"}]}',
    "bug check without a crash": '{"steps": [{"reboot": {"kind": "clean", "bugCheck": 209}}]}',
    "reboot without a kind": '{"steps": [{"reboot": {"bootTime": "40s"}}]}',
    "process start and kill": '{"steps": [{"process": {"start": {"path": "C:/x.exe"}, "kill": 5}}]}',
    "process with the host pid": '{"steps": [{"process": {"start": {"path": "C:/x.exe", "pid": 1000}}}]}',
    "process off the drives": '{"steps": [{"process": {"start": {"path": "x.exe"}}}]}',
    "kill the host": '{"steps": [{"process": {"kill": 1000}}]}',
    "file with two contents": '{"steps": [{"file": {"path": "C:/a", "text": "x", "base64": "eA=="}}]}',
    "file with nothing to do": '{"steps": [{"file": {"path": "C:/a"}}]}',
    "file delete with a text": '{"steps": [{"file": {"path": "C:/a", "delete": true, "text": "x"}}]}',
    "file delete false": '{"steps": [{"file": {"path": "C:/a", "delete": false}}]}',
    "registry value without a name": '{"steps": [{"registry": {"key": "HKLM\\\\X", "dword": 1}}]}',
    "registry value with dword and sz": '{"steps": [{"registry": {"key": "HKLM\\\\X", "name": "a", "dword": 1, "sz": "b"}}]}',
    "registry key off the roots": '{"steps": [{"registry": {"key": "HKXX\\\\X", "name": "a", "dword": 1}}]}',
    "registry dword too large": '{"steps": [{"registry": {"key": "HKLM\\\\X", "name": "a", "dword": 4294967296}}]}',
    "program action unknown": '{"steps": [{"program": {"path": "C:/u.exe", "action": "explode"}}]}',
    "disk with nothing to change": '{"steps": [{"disk": {}}]}',
    "disk free space negative": '{"steps": [{"disk": {"freeMb": -1}}]}',
    "fault without error": '{"steps": [{"fault": {"api": "StartServiceW"}}]}',
    "fault times a text": '{"steps": [{"fault": {"api": "StartServiceW", "error": 5, "times": "two"}}]}',
    "fault match a boolean": '{"steps": [{"fault": {"api": "X", "error": 5, "match": {"name": true}}}]}',
    "expect two kinds": '{"steps": [{"expect": {"state": 0, "result": true}}]}',
    "expect no kind": '{"steps": [{"expect": {"within": "1s"}}]}',
    "expect kind unknown": '{"steps": [{"expect": {"snet": "T"}}]}',
    "modifier of another kind": '{"steps": [{"expect": {"state": 0, "raw": "x"}}]}',
    "match on a log": '{"steps": [{"expect": {"log": "x", "match": {}}}]}',
    "level too high": '{"steps": [{"expect": {"log": "x", "level": 6}}]}',
    "state out of range": '{"steps": [{"expect": {"state": 7}}]}',
    "within malformed": '{"steps": [{"expect": {"state": 0, "within": "5x"}}]}',
    "unknown operator": '{"steps": [{"expect": {"sent": "T", "match": {"a": {"$prefx": "b"}}}}]}',
    "operator with more": '{"steps": [{"expect": {"sent": "T", "match": {"a": {"$prefix": "b", "c": 1}}}}]}',
    "absent false": '{"steps": [{"expect": {"result": {"$absent": false}}}]}',
    "mt without a name": '{"steps": [{"expect": {"mt": {"value": 1}}}]}',
    "mtInfo not an object": '{"steps": [{"expect": {"mtInfo": 3}}]}',
    "service state unknown": '{"steps": [{"expect": {"service": {"name": "KyrSecGuard", "state": "up"}}}]}',
    "driver member unknown": '{"steps": [{"expect": {"driver": {"load": true}}}]}',
    "config member unknown": '{"steps": [{"expect": {"config": {"version": "1"}}}]}',
    "file expected absent with a text": '{"steps": [{"expect": {"file": {"path": "C:/a", "exists": false, "text": "x"}}}]}',
    "registry expected with a dword as text": '{"steps": [{"expect": {"registry": {"key": "HKLM\\\\X", "name": "a", "dword": "3"}}}]}',
    "registry expected value without a name": '{"steps": [{"expect": {"registry": {"key": "HKLM\\\\X", "sz": "a"}}}]}',
    "called without the call record": '{"steps": [{"expect": {"called": "CreateFileA"}}]}',
    "called with the call record at 0": '{"machine": {"callRecord": 0}, "steps": [{"expect": {"called": "CreateFileA"}}]}',
    "called times below 0": '{"machine": {"callRecord": true}, "steps": [{"expect": {"called": "CreateFileA", "times": -1}}]}',
    "called match a boolean": '{"machine": {"callRecord": true}, "steps": [{"expect": {"called": "X", "match": {"path": false}}}]}',
    "times on another kind": '{"steps": [{"expect": {"state": 0, "times": 1}}]}',
    "call record a text": '{"machine": {"callRecord": "on"}, "steps": []}',
    "machine member unknown": '{"machine": {"freeMB": 5}, "steps": []}',
    "machine arch unknown": '{"machine": {"os": {"arch": "arm64"}}, "steps": []}',
    "machine now malformed": '{"machine": {"now": "yesterday"}, "steps": []}',
    "machine file off the drives": '{"machine": {"files": {"a.txt": "x"}}, "steps": []}',
    "machine file content empty": '{"machine": {"files": {"C:/a": {}}}, "steps": []}',
    "machine service without a name": '{"machine": {"services": [{"state": "running"}]}, "steps": []}',
    "machine event without an id": '{"machine": {"eventLog": [{"ago": "2h"}]}, "steps": []}',
    "machine event string a number": '{"machine": {"eventLog": [{"id": 7, "strings": [1]}]}, "steps": []}',
    "machine host program a path": '{"machine": {"hostProgram": "bin/x.exe"}, "steps": []}',
    "machine drive misnamed": '{"machine": {"drives": {"CC": "\\\\Device\\\\X"}}, "steps": []}',
    "machine program unknown member": '{"machine": {"programs": {"C:/u.exe": {"action": "nothing", "runfor": "1s"}}}, "steps": []}',
    "machine registry value without a name": '{"machine": {"registry": [{"key": "HKLM\\\\X", "dword": 1}]}, "steps": []}',
    "not JSON": '{"steps": [' + START + ' ' + START + ']}',
}
os.makedirs(work, exist_ok=True)
for name, text in BAD.items():
    path = os.path.join(work, name.replace(" ", "-") + ".json")
    with open(path, "w") as f:
        f.write(text)
    check(schema_refuses(text) != "", "the schema refuses: " + name)
    check(runner_refuses(path) != "", "the runner refuses: " + name)

# And what both take, at the edges of what is allowed.
GOOD = {
    "durations": '{"steps": [{"wait": 0}, {"wait": "1.5s"}, {"wait": "250ms"}, {"wait": "3d"}]}',
    "reboot forms": '{"steps": [{"reboot": "clean"}, {"reboot": {"kind": "crash", "bootTime": "40s", "bugCheck": 126}}]}',
    "operators": '{"steps": [{"expect": {"notSent": "T", "match": {"a": {"$prefix": "b"}, "c": [{"$any": true}], "d": {"$absent": true}}}}]}',
    "registry delete of a key": '{"steps": [{"registry": {"key": "hklm\\\\X", "delete": true}}]}',
    "file age alone": '{"steps": [{"file": {"path": "C:/a", "age": "2h"}}]}',
    "called with the call record": '{"machine": {"callRecord": 500}, "steps": [{"expect": {"called": "DeviceIoControl",'
                                   ' "match": {"ioctl": 2228264}, "times": 0, "within": "1s"}}]}',
    "the schema named": '{"$schema": "../sim/scenario.schema.json", "steps": []}',
    "content as a text": '{"steps": [{"server": {"type": "T", "content": "not json"}}]}',
    "base64 helper": '{"steps": [{"server": {"type": "T", "content": {"p": {"$base64": {"a": 1}}}}}]}',
    "machine in full": '{"seed": 3, "machine": {"os": {"major": 6, "minor": 1, "server": "domainController", "arch": "x86"},'
                       ' "files": {"C:/a": {"scrambled": "x", "age": "1d"}}, "crashControl": {"CrashDumpEnabled": 7, "DumpFile": "%SystemRoot%\\\\M.DMP"},'
                       ' "programs": {"C:/u.exe": {"action": "fail", "startError": 5}}, "mtInterval": 0}, "steps": []}',
}
for name, text in GOOD.items():
    path = os.path.join(work, "good-" + name.replace(" ", "-") + ".json")
    with open(path, "w") as f:
        f.write(text)
    check(schema_refuses(text) == "", "the schema takes: %s (%s)" % (name, schema_refuses(text)))
    check(runner_refuses(path) == "", "the runner takes: %s (%s)" % (name, runner_refuses(path)))

shutil.rmtree(work, ignore_errors=True)
print("%d problems" % len(failures))
sys.exit(1 if failures else 0)
