// Registering all 32,766 component ids of a dapi, then deleting them again.
#include "dapi_core.h"

#include "aud_env.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_RegisterEveryComponentId(benchmark::State &state) {
  aud_env *env = nullptr;
  aud_env_new(0, &env);
  dapi_core core{};
  dapi_core_initialise(&core, env, nullptr);
  dapi_core_set_component_id_bounds(&core, 1, 0);
  std::vector<dapi_component *> components;
  components.reserve(32766);
  for (auto _ : state) {
    // The loop has no count of its own: it ends at the first null from dapi_component_new, and the
    // check after it turns any other total than 32,766 into a benchmark error.
    for (;;) {
      dapi_component *c = dapi_component_new(&core, nullptr, nullptr, nullptr);
      if (!c)
        break;
      components.push_back(c);
    }
    if (components.size() != 32766) {
      state.SkipWithError("not every id was given");
    }
    // Runs after a failed count too; the next iteration needs the ids back, and clear() keeps the
    // reserved capacity.
    for (dapi_component *c : components)
      dapi_component_delete(c);
    components.clear();
  }
  dapi_core_terminate(&core);
  aud_env_delete(env);
}
BENCHMARK(BM_RegisterEveryComponentId)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
