// Per-call time of the computations a host runs for every frame, beside the
// floor of the math-library calls that CalculateTo made when every cube was a
// pow call (see measurement_inputs.h). At the end the run prints
// CalculateTo's time over the floor's.
#include "measurement_inputs.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using bench::inputs;

// The words are copied out of the shared const inputs before the loop, so the timed part is the
// extraction alone. ClobberMemory makes the compiler treat params as read, which keeps the stores
// into it.
void BM_ExtractParameters(benchmark::State &state) {
    std::array<uint16_t, 832> eeData = inputs().eeData;
    paramsQIR7311 params{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(QIR7311_ExtractParameters(eeData.data(), &params));
        benchmark::ClobberMemory();
    }
}

void BM_CalculateTo(benchmark::State &state) {
    auto frames = inputs().frames;
    const paramsQIR7311 &params = inputs().params;
    std::vector<float> result(768);
    int s = 0;
    for (auto _ : state) {
        QIR7311_CalculateTo(frames[s].data(), &params, bench::kEmissivity, bench::kReflected, result.data());
        benchmark::ClobberMemory();
        // Flips between 0 and 1, so successive calls take subpage 0, 1, 0 and so on, and the time
        // is the mean over both kinds of frame.
        s ^= 1;
    }
}

void BM_GetImage(benchmark::State &state) {
    auto frames = inputs().frames;
    const paramsQIR7311 &params = inputs().params;
    std::vector<float> result(768);
    int s = 0;
    for (auto _ : state) {
        QIR7311_GetImage(frames[s].data(), &params, result.data());
        benchmark::ClobberMemory();
        s ^= 1;
    }
}

// The repair works in place on one array, so from the second iteration on the listed pixels start
// from whatever the previous call left there.
void BM_BadPixelsCorrection(benchmark::State &state) {
    const int mode = static_cast<int>(state.range(0));
    paramsQIR7311 params = inputs().params;
    auto list = inputs().repairList;
    std::vector<float> to = inputs().repairTo;
    for (auto _ : state) {
        QIR7311_BadPixelsCorrection(list.data(), to.data(), mode, &params);
        benchmark::ClobberMemory();
    }
    state.SetLabel(mode == 1 ? "chess" : "interleaved");
}

void BM_MathFloorOfCalculateTo(benchmark::State &state) {
    // Both argument sets are formed before timing starts; forming them runs GetTa, GetImage and
    // further roots that do not belong to the floor.
    const bench::FloorArguments arguments[2] = {bench::floor_arguments(0), bench::floor_arguments(1)};
    std::vector<float> out(768);
    int s = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::math_floor(arguments[s], out.data()));
        benchmark::ClobberMemory();
        s ^= 1;
    }
}

BENCHMARK(BM_ExtractParameters)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CalculateTo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MathFloorOfCalculateTo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetImage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BadPixelsCorrection)->Arg(1)->Arg(0)->Unit(benchmark::kNanosecond);

// The console output, and at its end CalculateTo's time over the floor's.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // With --benchmark_repetitions the medians are taken, otherwise the run.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const std::string &name = run.run_name.function_name;
            // A median overwrites the value of single runs, and its name in medians_ stops later
            // single runs from replacing it. The key is the bare function name, so variants that
            // differ only by argument share one entry.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                perCall_[name] = run.GetAdjustedCPUTime();
                medians_.insert(name);
            } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians_.count(name)) {
                perCall_[name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto to = perCall_.find("BM_CalculateTo");
        const auto floor = perCall_.find("BM_MathFloorOfCalculateTo");
        // A filter on the command line may leave out either benchmark, and then no ratio is
        // printed. Both are registered in microseconds, so their adjusted times divide directly:
        // 30 over 40 prints 0.750.
        if (to != perCall_.end() && floor != perCall_.end() && floor->second > 0) {
            std::printf("CalculateTo / math floor = %.3f (goal: below 1, faster than the floor)\n", to->second / floor->second);
        }
    }

  private:
    std::map<std::string, double> perCall_;
    std::set<std::string> medians_;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize takes the flags it knows out of argv, so whatever remains is an unknown argument
    // and ends the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
