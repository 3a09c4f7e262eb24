#!/usr/bin/env bash
# The project's main job: on a fresh Debian 12 machine, installs what the build needs, builds the
# scenario runner (default preset) and runs the quick-start scenario, printing its transcript.
# Extra arguments go to the runner (for example --json or --log-level 5). Exits with the
# runner's status: 0 when every expectation of the scenario held.
# The transcript is all that goes to standard output; the set-up and build report on standard
# error.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >&2

export SG_WERROR="${SG_WERROR:-OFF}"
echo "=== configure" >&2
cmake --preset default >&2
echo "=== build selfguard-sim" >&2
cmake --build --preset default --target selfguard-sim -j "$(nproc)" >&2
echo "=== run examples/quick-start.json" >&2
exec build/default/sim/selfguard-sim run examples/quick-start.json "$@"
