// Per-call cost of the computations a host runs for every frame, beside the
// floor of the math-library calls the object computation cannot avoid.
//
// The floor makes exactly the pow, sqrt and sqrtf calls that one subpage of
// QIR7311_CalculateTo makes, on the values it makes them on: per frame four
// pow(2, code) for the resolution correction (the supply voltage is formed
// twice, once for itself and once inside the ambient temperature) and the two
// fourth powers ta4 and tr4; per pixel of the subpage pow(alphaCompensated, 3),
// two sqrtf for Sx, two sqrt for the first estimate and two sqrtf for the
// final value. At the end the run prints CalculateTo's time over the floor's.
#include "QIR7311_API.h"
#include "calibration_generator.h"
#include "scene.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr float kEmissivity = 0.95f;
constexpr float kReflected = 22.0f;
constexpr uint16_t kChessResolution2 = 0x1000 | (2 << 10);

// One calibration, and one frame of each subpage of the default scene.
struct Inputs {
    std::array<uint16_t, 832> eeData = qir7311_emu::default_eeprom();
    paramsQIR7311 params{};
    std::array<std::array<uint16_t, 834>, 2> frames{};

    Inputs() {
        QIR7311_ExtractParameters(eeData.data(), &params);
        const qir7311_emu::Scene scene = qir7311_emu::default_scene();
        for (int s = 0; s < 2; s++) {
            qir7311_emu::synthesize_ram(params, scene, kChessResolution2, s, s, frames[s].data());
            frames[s][832] = kChessResolution2;
            frames[s][833] = static_cast<uint16_t>(s);
        }
    }
};

const Inputs &inputs() {
    static const Inputs instance;
    return instance;
}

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
        QIR7311_CalculateTo(frames[s].data(), &params, kEmissivity, kReflected, result.data());
        benchmark::ClobberMemory();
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

// Four listed pixels, the most a usable calibration has, inside the array so
// that the interleaved rule takes its gradient path.
void BM_BadPixelsCorrection(benchmark::State &state) {
    const int mode = static_cast<int>(state.range(0));
    paramsQIR7311 params = inputs().params;
    uint16_t list[] = {100, 205, 417, 610, 0xFFFF};
    std::vector<float> to(768);
    for (int n = 0; n < 768; n++) {
        to[n] = 20.0f + static_cast<float>(n % 7);
    }
    for (auto _ : state) {
        QIR7311_BadPixelsCorrection(list, to.data(), mode, &params);
        benchmark::ClobberMemory();
    }
    state.SetLabel(mode == 1 ? "chess" : "interleaved");
}

// The arguments of the math calls of one subpage, as CalculateTo forms them.
struct FloorArguments {
    double resolutionEE = 0, resolutionRAM = 0, taKelvin = 0, trKelvin = 0;
    std::vector<double> alphaCompensated; // pow(., 3)
    std::vector<float> sxRadicand;        // sqrtf(sqrtf(.))
    std::vector<double> firstRadicand;    // sqrt(sqrt(.))
    std::vector<float> finalRadicand;     // sqrtf(sqrtf(.))
};

FloorArguments floor_arguments(int s) {
    auto frame = inputs().frames[s];
    const paramsQIR7311 &p = inputs().params;
    FloorArguments a;
    a.resolutionEE = p.resolutionEE;
    a.resolutionRAM = (frame[832] >> 10) & 3;
    const float ta = QIR7311_GetTa(frame.data(), &p);
    a.taKelvin = ta + 273.15;
    a.trKelvin = kReflected + 273.15;
    const float ta4 = static_cast<float>(std::pow(a.taKelvin, 4));
    const float tr4 = static_cast<float>(std::pow(a.trKelvin, 4));
    const float taTr = tr4 - (tr4 - ta4) / kEmissivity;
    std::vector<float> image(768);
    QIR7311_GetImage(frame.data(), &p, image.data());
    const float ksTaFactor = 1.0f + p.KsTa * (ta - 25.0f);
    for (int n = 0; n < 768; n++) {
        const int row = n / 32, column = n % 32;
        if (((row + column) & 1) != s) {
            continue;
        }
        const float alphaCompensated = (p.alpha[n] - p.tgc * p.cpAlpha[s]) * ksTaFactor;
        const float irData = image[n] * alphaCompensated;
        const float sx = static_cast<float>(std::pow(static_cast<double>(alphaCompensated), 3) *
                                            (irData + alphaCompensated * taTr));
        const double first =
            irData / (alphaCompensated * (1.0 - p.ksTo[1] * 273.15) + p.ksTo[1] * std::sqrt(std::sqrt(sx))) +
            taTr;
        a.alphaCompensated.push_back(alphaCompensated);
        a.sxRadicand.push_back(sx);
        a.firstRadicand.push_back(first);
        a.finalRadicand.push_back(static_cast<float>(first));
    }
    return a;
}

void BM_MathFloorOfCalculateTo(benchmark::State &state) {
    const std::array<FloorArguments, 2> arguments = {floor_arguments(0), floor_arguments(1)};
    std::vector<float> out(768);
    int s = 0;
    for (auto _ : state) {
        const FloorArguments &a = arguments[s];
        double frame = 0.0;
        for (int twice = 0; twice < 2; twice++) {
            frame += std::pow(2.0, a.resolutionEE) / std::pow(2.0, a.resolutionRAM);
        }
        frame += std::pow(a.taKelvin, 4) + std::pow(a.trKelvin, 4);
        benchmark::DoNotOptimize(frame);
        const size_t pixels = a.alphaCompensated.size();
        for (size_t i = 0; i < pixels; i++) {
            const double cube = std::pow(a.alphaCompensated[i], 3);
            const float sx = sqrtf(sqrtf(a.sxRadicand[i]));
            const double first = std::sqrt(std::sqrt(a.firstRadicand[i]));
            const float last = sqrtf(sqrtf(a.finalRadicand[i]));
            out[i] = static_cast<float>(cube + sx + first + last);
        }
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
        if (to != perCall_.end() && floor != perCall_.end() && floor->second > 0) {
            std::printf("CalculateTo / math floor = %.3f (goal: at most 1.15)\n", to->second / floor->second);
        }
    }

  private:
    std::map<std::string, double> perCall_;
    std::set<std::string> medians_;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
