#!/usr/bin/env bash
# Runs every test of one build tree and refuses to pass when a test did not really run.
#   scripts/run-ctest.sh BUILD_DIR [NAME=VALUE...]      (the pairs go into the tests' environment)
#
# The tests against real servers (ctest labels "interop" and "slow": the private sshd and the
# asyncssh peers) need root. As root everything runs in one ctest. As an ordinary user the
# other tests run as that user, then the real-server tests run through sudo (which may ask for
# the password); when sudo cannot be had the run fails and says so instead of letting those
# tests skip. Both runs are inside scripts/with-keyring.sh's private D-Bus session.
#
# At the end one line says how many tests ran, passed, failed and skipped. Any skip that is not
# in EXPECTED_SKIPS below fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:?usage: scripts/run-ctest.sh BUILD_DIR [NAME=VALUE...]}
shift
envs=("$@")

# Test name (exact) -> why it may skip. Keep this short: every entry is a test that can pass
# without testing anything.
declare -A EXPECTED_SKIPS=(
  # Signs 4000 hashes looking for a signature with a leading zero byte (1 in 256 each); all
  # 4000 missing one happens about once in ten million runs.
  [HostKey.RsaSignatureWithoutItsLeadingZeroStillVerifies]="no signature with a leading zero byte came up"
)

jobs=${CTEST_JOBS:-$(nproc)}
ctest_args=(--test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" --timeout 600)
real_peers='^(interop|slow)$'
logs=$(mktemp -d /tmp/sshclock-ctest.XXXXXX)
trap 'rm -rf "$logs"' EXIT
status=0

if [ "$(id -u)" -eq 0 ]; then
  env "${envs[@]}" scripts/with-keyring.sh ctest "${ctest_args[@]}" 2>&1 | tee "$logs/all" ||
    status=1
else
  if ! command -v sudo >/dev/null || ! { sudo -n true 2>/dev/null || sudo -v; }; then
    echo "run-ctest: the real-server tests (labels interop, slow) need root, and sudo is not" \
         "available to this user: run scripts/test.sh as root or give this user sudo." >&2
    exit 1
  fi
  env "${envs[@]}" scripts/with-keyring.sh ctest "${ctest_args[@]}" -LE "$real_peers" 2>&1 |
    tee "$logs/user" || status=1
  # CI=1: as root a missing peer set-up fails anyway; this keeps it so if that ever changes.
  sudo -- env "${envs[@]}" CI=1 scripts/with-keyring.sh ctest "${ctest_args[@]}" \
    -L "$real_peers" 2>&1 | tee "$logs/root" || status=1
  # ctest's logs and whatever the tests left in the tree are root's now; give them back.
  sudo -- chown -R "$(id -u):$(id -g)" "$dir"
fi

# ctest prints "N% tests passed, F tests failed out of T" and lists skips under
# "The following tests did not run:" as "  123 - Name (Skipped)".
total=0 failed=0
for log in "$logs"/*; do
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -z "$line" ]; then
    echo "run-ctest: no result line in one ctest run (it did not run any test)" >&2
    status=1
    continue
  fi
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$((total + t)) failed=$((failed + f))
done
mapfile -t skipped < <(cat "$logs"/* | sed -nE 's/^[[:space:]]*[0-9]+ - (.+) \((Skipped|Disabled|Not Run)\)$/\1/p')
unexpected=()
for name in "${skipped[@]}"; do
  [ -n "${EXPECTED_SKIPS[$name]+x}" ] || unexpected+=("$name")
done
ran=$((total - ${#skipped[@]}))
# A failed test's words, again at the end: in a long parallel run they sit hundreds of lines
# up, and a CI page that keeps only the tail of the log would show its name alone. Each
# failure's first lines (gtest's "Failure", a script's "FAIL"/"Traceback"); a test that has
# none shows its last lines. ctest pads the "N/T Test #I:" counts to the width of the total,
# so the first 99 of 880 to finish start with spaces.
if [ "$failed" -gt 0 ]; then
  echo "== what the failed tests said:"
  cat "$logs"/* | awk '
    function flush(  i) {
      if (!show) return
      if (!hits) for (i = (n > 15 ? n - 15 : 0); i < n; i++) print "  " tail[i % 15]
      show = 0
    }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / && /\*\*\*/ { flush(); show = 1; n = hits = more = 0; print; next }
    show && (/^ *Start +[0-9]+: / || /^ *[0-9]+\/[0-9]+ Test +#/ || /tests passed, [0-9]+ tests? failed/) { flush(); next }
    show {
      tail[n++ % 15] = $0
      if (/: Failure$/ || /^FAIL/ || /^Traceback/ || /ERROR: AddressSanitizer|runtime error:|LeakSanitizer/) { more = 6; hits++ }
      if (more > 0 && hits <= 12) { print "  " $0; more-- }
    }
    END { flush() }
  ' | cut -c1-300
fi
echo "== $dir: $total tests, $ran ran ($((ran - failed)) passed, $failed failed)," \
     "${#skipped[@]} skipped (${#unexpected[@]} not on the expected list)"
for name in "${skipped[@]}"; do
  if [ -n "${EXPECTED_SKIPS[$name]+x}" ]; then
    echo "   skipped (expected: ${EXPECTED_SKIPS[$name]}): $name"
  else
    echo "   SKIPPED, NOT EXPECTED: $name" >&2
  fi
done
[ ${#unexpected[@]} -eq 0 ] || status=1
[ "$failed" -eq 0 ] || status=1
exit $status
