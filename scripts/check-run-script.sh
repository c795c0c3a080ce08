#!/bin/sh
# run.sh's own steps, with what takes minutes or changes the machine stood in for: the
# package installer, cmake and setcap record how they were called, and the programs the
# stand-in build makes record the folder they were started in.
#   check-run-script.sh SOURCE_DIR
set -eu
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

checkout="$scratch/checkout"
bin="$scratch/bin"
log="$scratch/log"
start="$scratch/where the user is"
mkdir -p "$checkout/scripts" "$bin" "$log" "$start"
cp "$1/run.sh" "$checkout/"

stand_in() {
    printf '#!/bin/sh\n%s\n' "$2" >"$1"
    chmod +x "$1"
}
stand_in "$checkout/scripts/install-deps.sh" 'echo "[$*]" >>"$CHECK_LOG/install-deps"'
stand_in "$bin/setcap" 'echo "$*" >>"$CHECK_LOG/setcap"'
stand_in "$bin/sudo" 'exec "$@"'
stand_in "$bin/cmake" '
echo "$*" >>"$CHECK_LOG/cmake"
[ "$1" = --build ] || exit 0
mkdir -p "$2/app" "$2/cli"
for program in app/kestrup cli/kestrup-cli; do
    printf "#!/bin/sh\npwd >\"\$CHECK_LOG/started-in\"\n" >"$2/$program"
    chmod +x "$2/$program"
done'

run() {
    (cd "$start" && env -u SUDO_USER PATH="$bin:$PATH" CHECK_LOG="$log" "$@" "$checkout/run.sh") >"$log/out" 2>&1
}

# On a desktop.
run env DISPLAY=:7 WAYLAND_DISPLAY= || fail "run.sh failed: $(cat "$log/out")"
[ "$(cat "$log/install-deps")" = "[]" ] ||
    fail "run.sh asks for more than building and running need: install-deps.sh $(cat "$log/install-deps")"
grep -q -- "-DKESTRUP_BUILD_TESTS=OFF" "$log/cmake" || fail "run.sh configures with the tests: $(head -1 "$log/cmake")"
for program in app/kestrup cli/kestrup-cli; do
    grep -q "^cap_net_raw,cap_net_admin+eip \(.*/\)\?build-release/$program$" "$log/setcap" ||
        fail "run.sh does not grant $program the capture rights"
done
[ "$(cat "$log/started-in" 2>/dev/null)" = "$start" ] ||
    fail "the window started in '$(cat "$log/started-in" 2>/dev/null)', not in the folder run.sh was run from"
left=$(cd "$checkout" && find . -mindepth 1 ! -path './build-release*' | sort | tr '\n' ' ')
[ "$left" = "./run.sh ./scripts ./scripts/install-deps.sh " ] || fail "run.sh left in the checkout: $left"

# Without a display: the programs still get their rights, the window is not started, and
# the message points to kestrup-cli.
rm -f "$log/started-in" "$log/setcap"
if run env DISPLAY= WAYLAND_DISPLAY=; then
    fail "run.sh without a display ended with status 0"
fi
[ ! -e "$log/started-in" ] || fail "run.sh started the window without a display"
[ "$(grep -c . "$log/setcap")" -eq 2 ] || fail "without a display run.sh does not grant both programs the rights"
grep -q "$checkout/build-release/cli/kestrup-cli --help" "$log/out" || fail "the message lacks kestrup-cli: $(cat "$log/out")"

[ "$failures" -eq 0 ]
