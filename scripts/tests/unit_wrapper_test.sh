#!/bin/sh
# The unit tests' wrapper (kavelo_unit_tests in the build's tests/ folder): a filter that matches no test in any
# program fails the run and names the filter; one that matches a single test in one program passes.
#   unit_wrapper_test.sh <path to kavelo_unit_tests>
wrapper=$1
fail() { echo "unit_wrapper_test: $*" >&2; exit 1; }

out=$("$wrapper" --gtest_filter='Confg*' 2>&1) && fail "a filter that matches nothing passed:
$out"
printf '%s\n' "$out" | grep -qxF "kavelo_unit_tests: no unit test matches the filter 'Confg*': nothing was tested" ||
  fail "the refusal does not name the filter:
$out"

out=$(GTEST_FILTER='NoSuchSuite.*' "$wrapper" 2>&1) && fail "a filter in GTEST_FILTER that matches nothing passed"
printf '%s\n' "$out" | grep -qF "the filter 'NoSuchSuite.*'" || fail "the refusal does not name GTEST_FILTER's filter:
$out"

out=$("$wrapper" --gtest_filter='ConfigTest.LoaderCases' 2>&1) || fail "a filter that matches one test failed:
$out"
[ "$(printf '%s\n' "$out" | grep -c '^\[       OK \] ConfigTest.LoaderCases')" = 1 ] || fail "the one test did not run once:
$out"

"$wrapper" --gtest_filter='Confg*' --gtest_list_tests >/dev/null || fail "a listing that lists nothing failed"
echo "unit_wrapper_test: a run that tests nothing fails, naming its filter"
