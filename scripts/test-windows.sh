#!/usr/bin/env bash
# The Windows stage of test.sh: builds the engine, kestrup-cli and the engine tests for
# Windows (scripts/build-windows.sh), runs the engine tests under Wine, and replays the
# recorded capture through kestrup-cli.exe and the Linux kestrup-cli: the saved files must
# be the same bytes, and the index the same lines once the Windows separator in "file" is
# read as "/".
# Usage: scripts/test-windows.sh LINUX_BUILD_DIR [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
linux_build=$(realpath "$1")
jobs=${2:-2}
root=$PWD

scripts/build-windows.sh "$jobs"

# A Wine prefix of its own, headless, with the offline capture library where Npcap puts
# wpcap.dll. Wine ships a wpcap.dll of its own that cannot read files: "n" makes Wine take
# the one in the prefix.
export WINEPREFIX=$root/build-win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="wpcap=n;winemenubuilder.exe=d"
export DISPLAY=
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1
  wineserver --wait
fi
mkdir -p "$WINEPREFIX/drive_c/windows/system32/Npcap"
cp build-win-deps/bin/wpcap.dll "$WINEPREFIX/drive_c/windows/system32/Npcap/wpcap.dll"

# Tests whose expected paths are written with "/" or that need POSIX file modes are left
# out here; they run on Linux.
linux_only="CaptureThread.ReplayLogsEveryDecodedSegment:RawLog.FileChoice:FinalFilePath.*"
linux_only+=":RelativeFilePath.NamesFromHostAndPath:SaveFileTest.NewFileInCreatedDirectories"
linux_only+=":SaveFileTest.UncreatableDirectoryReportsCannotCreate:SaveFileTest.UncreatableFileReportsCannotCreate"
linux_only+=":SaveFileTest.PartialContentAtRangeStart:SaveFileTest.PartialContentWith64BitRangeStart"
echo "-- Engine tests under Wine"
(cd build-win && wine bin/kestrup_tests.exe --gtest_filter="-$linux_only" --gtest_brief=1)

echo "-- Replay of the recorded capture: Windows against Linux"
replay=$root/build-win/replay
rm -rf "$replay" && mkdir -p "$replay/linux" "$replay/windows"
capture=$root/tests/data/http-session.pcap
# The Windows build is made without the decoding libraries: both keep the bodies as they came.
for subfolders in "" --subfolders; do
  rm -rf "$replay/linux/out" "$replay/windows/out"
  (cd "$replay/linux" && "$linux_build/cli/kestrup-cli" -q -r "$capture" -o out $subfolders --no-decode \
     --index index.json)
  (cd "$replay/windows" && wine "$root/build-win/bin/kestrup-cli.exe" -q -r "$capture" -o out $subfolders \
     --no-decode --index index.json)
  diff -r "$replay/linux/out" "$replay/windows/out"
  [ -n "$(ls -A "$replay/linux/out")" ] || { echo "the replay saved nothing" >&2; exit 1; }
  # Only the separator of the "file" field may differ ("\\" in JSON is one backslash).
  diff "$replay/linux/index.json" <(sed 's/\\\\/\//g' "$replay/windows/index.json")
  echo "same files and index ${subfolders:-(flat)}: $(find "$replay/linux/out" -type f | wc -l) files"
done
