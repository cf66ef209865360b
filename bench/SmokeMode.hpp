#pragma once

// Every bench program takes --smoke: one short pass that prints its figures and
// exits 0, so CI notices a bench that no longer runs. Its figures mean nothing.

#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

namespace kestrune::bench {

// Takes --smoke out of the arguments; true when it was there.
inline bool takeSmokeFlag(int& argc, char** argv) {
  bool smoke = false;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::string_view(argv[i]) == "--smoke") {
      smoke = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return smoke;
}

// The main of a google-benchmark program: a smoke pass runs each case for a
// moment only.
inline int runBenchmarks(int argc, char** argv) {
  const bool smoke = takeSmokeFlag(argc, argv);
  std::vector<char*> arguments(argv, argv + argc);
  char minimumTime[] = "--benchmark_min_time=0.001";
  if (smoke) arguments.push_back(minimumTime);
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kestrune::bench
