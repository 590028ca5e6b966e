// Station throughput under umockdev, in real time: the wall time of one
// round of four concurrent upgrades against one upgrade alone on the same
// bed, medians of five; runs by serial number, runs that name no controller
// (each locks the first free one), and those with --json. Four controllers
// should take little longer than one: nothing in a run may wait for another
// run's controller.
//
//   umockdev-wrapper build/bench_station [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_controller.h"
#include "tests/umockdev/umockdev_bed.h"

namespace {

constexpr int STATION_SIZE = 4;
constexpr int RUN_LIMIT_S = 120;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string serial_of(int i) { return "ST" + std::to_string(1000 + i); }

// How the runs name their controllers: by serial number, or not at all
// (each takes the first one no other run holds), and with --json.
enum round_kind { BY_SERIAL, UNSELECTED, UNSELECTED_JSON, ROUND_KINDS };
const char* const ROUND_NAMES[ROUND_KINDS] = {"-n -S SERIAL", "-n", "-n --json"};

// Seconds for the runs, all at once; -1 when one failed.
double timed_round(um_bed* bed, int runs, round_kind kind)
{
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < runs; ++i) {
        if (kind == BY_SERIAL)
            commands.push_back({FLASH_TOOL, "-n", "-S", serial_of(i)});
        else if (kind == UNSELECTED)
            commands.push_back({FLASH_TOOL, "-n"});
        else
            commands.push_back({FLASH_TOOL, "-n", "--json"});
    }
    const auto start = std::chrono::steady_clock::now();
    const std::vector<um_run> results = um_bed_run_all(bed, commands, RUN_LIMIT_S);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const um_run& r : results)
        if (r.status != 0) {
            std::fprintf(stderr, "a run failed:\n%s%s", r.out.c_str(), r.err.c_str());
            return -1;
        }
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    auto bed = um_bed_new();
    std::vector<std::unique_ptr<sim_controller>> controllers;
    um_bed_lock(bed.get());
    for (int i = 0; i < STATION_SIZE; ++i) {
        controllers.push_back(std::make_unique<sim_controller>());
        controllers.back()->serial = serial_of(i);
        controllers.back()->attach();
    }
    um_bed_unlock(bed.get());
    um_bed_sync(bed.get());

    for (int k = 0; k < ROUND_KINDS; ++k) {
        const auto kind = static_cast<round_kind>(k);
        std::vector<double> one, four;
        for (int r = 0; r < repetitions; ++r) {
            const double a = timed_round(bed.get(), 1, kind);
            const double b = timed_round(bed.get(), STATION_SIZE, kind);
            if (a < 0 || b < 0)
                return 1;
            one.push_back(a);
            four.push_back(b);
            std::printf("%s, repetition %d: one upgrade %.2f s, %d concurrent upgrades %.2f s\n", ROUND_NAMES[k],
                        r + 1, a, STATION_SIZE, b);
            std::fflush(stdout);
        }
        const double m1 = median(one), m4 = median(four);
        std::printf("%s, median of %d: one upgrade %.2f s, %d concurrent upgrades %.2f s, ratio %.2f\n",
                    ROUND_NAMES[k], repetitions, m1, STATION_SIZE, m4, m4 / m1);
        std::fflush(stdout);
    }
    return 0;
}
