// Benchmarks that measure what a test fixture brings up (a whole network):
// the fixture's one test names itself as the one being measured and runs the
// benchmarks, each of which calls the fixture's Measure(state).
#pragma once

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

template <typename Fixture>
struct MeasuredFixture {
  static inline Fixture* current = nullptr;
};

// The body of a benchmark: measures the fixture being run, or reports that
// none is (the benchmark was started outside its test).
template <typename Fixture>
void MeasureFixture(benchmark::State& state) {
  Fixture* fixture = MeasuredFixture<Fixture>::current;
  if (fixture == nullptr) {
    state.SkipWithError("no network");
    for (auto _ : state) {
    }
    return;
  }
  fixture->Measure(state);
}

template <typename T>
struct NamedFixture {
  using type = T;
};

// Called from the fixture's test, which names its fixture:
// RunBenchmarksIn<Fixture>(this). `this` is the test's own subclass, so the
// type is never deduced from it.
template <typename Fixture>
void RunBenchmarksIn(typename NamedFixture<Fixture>::type* fixture) {
  MeasuredFixture<Fixture>::current = fixture;
  benchmark::RunSpecifiedBenchmarks();
  MeasuredFixture<Fixture>::current = nullptr;
}

// main() of such a benchmark program: its arguments go to both frameworks.
inline int FixtureBenchmarkMain(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
