# Sourced by the fuzz scripts. skip_or_fail WHY INSTALL: a developer's run skips with a note and
# exits 0; in CI and under scripts/test.sh (CI=true or DORORIRUVI_REQUIRE_TESTS set) the missing
# tool is a failure that names the command installing it.
skip_or_fail() {
  if [ "${CI:-}" = true ] || [ -n "${DORORIRUVI_REQUIRE_TESTS:-}" ]; then
    echo "FAIL: $1; install it with: $2" >&2
    exit 1
  fi
  echo "SKIP: $1 (install it with: $2)"
  exit 0
}
