#pragma once

// Capture benches keep the scene they watch off the encoder's cores, so that
// playing the content does not slow the work being measured.

#include <sched.h>

#include <string>
#include <vector>

namespace kestrune::bench {

struct CoreSplit {
  std::vector<int> encoder;
  std::vector<int> scene;

  std::string describe() const {
    if (scene.empty()) return "scene and encoder share the cores";
    auto list = [](const std::vector<int>& cores) {
      std::string text;
      for (const int core : cores) text += (text.empty() ? "" : ",") + std::to_string(core);
      return text;
    };
    return "encoder on cores " + list(encoder) + ", scene on cores " + list(scene);
  }
};

// Pins this process (and so every thread and child it starts later) to the
// lower half of its cores and leaves the upper half to the scene. With one
// core there is nothing to split.
inline CoreSplit splitCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::vector<int> cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &allowed)) cores.push_back(core);
  }
  if (cores.size() < 2) return {};
  CoreSplit split;
  const auto half = cores.size() / 2;
  split.encoder.assign(cores.begin(), cores.begin() + static_cast<long>(cores.size() - half));
  split.scene.assign(cores.begin() + static_cast<long>(cores.size() - half), cores.end());
  cpu_set_t mine;
  CPU_ZERO(&mine);
  for (const int core : split.encoder) CPU_SET(core, &mine);
  if (sched_setaffinity(0, sizeof mine, &mine) != 0) return {};
  return split;
}

}  // namespace kestrune::bench
