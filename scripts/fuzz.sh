#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, ASan and UBSan in build-fuzz and runs
# each for FUZZ_SECONDS (default 60) from its seed corpus. Fails when a target crashes, a
# sanitizer reports or a target's own check fails; the input is then in build-fuzz/artifacts.
# Inputs found on the way go to build-fuzz/corpus, never into the committed seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
build=build-fuzz
targets=(form_reader log_record content_digest)

scripts/deps.sh clang libclang-rt-14-dev
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMIRROVANE_TESTS=OFF -DMIRROVANE_FUZZ=ON
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1
passed=0
failed=0
for name in "${targets[@]}"; do
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  log="$build/fuzz_$name.log"
  mkdir -p "$corpus" "$artifacts"
  echo "Fuzzing $name for ${seconds} s"
  if "$build/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "tests/fuzz/${name}_corpus" >"$log" 2>&1; then
    passed=$((passed + 1))
    grep -E "^(Done|stat::number_of_executed_units)" "$log" || true
  else
    failed=$((failed + 1))
    # The report and the input's file name are at the end of libFuzzer's output.
    tail -n 60 "$log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
