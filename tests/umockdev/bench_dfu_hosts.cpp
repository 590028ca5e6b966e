// Real-time figures for the whole DFU job on the emulated controller under
// umockdev, the built-in image, from run-time mode to the firmware running
// again: `flash-tool -n` against dfu-util (`-e`, then, once the DFU-mode
// device is there, `-D FILE -R`).
// Medians of 5, their ratio, and how much of each run is fixed sleeps
// (counted by running each job once more under strace). A benchmark, not a
// test: run it with `make bench-dfu-hosts`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_bus.h"
#include "sim/sim_controller.h"
#include "tests/umockdev/umockdev_bed.h"

namespace {

constexpr int RUNS = 5;
constexpr int LIMIT_S = 120;

std::vector<std::uint8_t> read_bytes(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double now_s()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Seconds spent in sleep calls, from strace -T output.
double slept_s(const std::string& trace)
{
    static const std::regex call(R"((clock_nanosleep|nanosleep)\(.*<([0-9.]+)>)");
    double total = 0;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), call); it != std::sregex_iterator(); ++it)
        total += std::stod((*it)[2]);
    return total;
}

struct job {
    const char* name;
    std::vector<std::vector<std::string>> commands;  // run in turn
};

// One job on a fresh controller: wall seconds to the firmware running again,
// and the sleeps when traced.
bool run_job(const job& j, bool traced, double* seconds, double* sleeps)
{
    auto bed = um_bed_new();
    sim_controller c;
    um_bed_lock(bed.get());
    sim_controller_configure(c, "dfu");
    c.attach();
    um_bed_unlock(bed.get());
    um_bed_sync(bed.get());
    const double t0 = now_s();
    *sleeps = 0;
    for (const std::vector<std::string>& step : j.commands) {
        std::vector<std::string> command = step;
        const std::string trace = "/tmp/ft_bench_trace.txt";
        if (traced)
            command.insert(command.begin(), {"/usr/bin/strace", "-f", "-qq", "-T", "-e",
                                             "trace=nanosleep,clock_nanosleep", "-o", trace});
        const um_run r = um_bed_run(bed.get(), command, LIMIT_S);
        if (r.status != 0) {
            std::fprintf(stderr, "%s: '%s' failed (%d)\n%s%s", j.name, command[0].c_str(), r.status, r.out.c_str(),
                         r.err.c_str());
            return false;
        }
        // The next command wants the controller in DFU mode (dfu-util -w would
        // race the bed's publishing of the device nodes).
        if (&step != &j.commands.back() && !um_bed_wait_for(bed.get(), c, 0x0004, 6000))
            return false;
        if (traced) {
            std::ifstream in(trace);
            *sleeps += slept_s({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
            std::remove(trace.c_str());
        }
    }
    if (!um_bed_wait_for(bed.get(), c, SIM_RUNTIME_PRODUCT_ID, 6000))
        return false;
    *seconds = now_s() - t0;
    um_bed_lock(bed.get());
    const bool kept = c.firmware == read_bytes(BUILTIN_IMAGE_FILE);
    um_bed_unlock(bed.get());
    if (!kept)
        std::fprintf(stderr, "%s: the controller does not hold the image\n", j.name);
    return kept;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main()
{
    if (std::string(DFU_UTIL).empty()) {
        std::fprintf(stderr, "dfu-util is not installed\n");
        return 1;
    }
    const std::string file = "/tmp/ft_bench_image.dfu";
    {
        const std::vector<std::uint8_t> bytes = um_dfu_util_file(read_bytes(BUILTIN_IMAGE_FILE));
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const job jobs[] = {
        {"flash-tool -n", {{FLASH_TOOL, "-n"}}},
        {"dfu-util -e; -D -R",
         {{DFU_UTIL, "-d", "3f1c:0150", "-e"}, {DFU_UTIL, "-d", "3f1c:0004", "-a", "0", "-D", file, "-R"}}},
    };
    double medians[2] = {};
    std::printf("%-24s %10s %10s %12s\n", "job", "median s", "sleeps s", "sleep share");
    for (int k = 0; k < 2; ++k) {
        std::vector<double> times;
        for (int i = 0; i < RUNS; ++i) {
            double s = 0, ignored = 0;
            if (!run_job(jobs[k], false, &s, &ignored))
                return 1;
            times.push_back(s);
        }
        double traced = 0, sleeps = 0;
        const bool have_strace = std::ifstream("/usr/bin/strace").good();
        if (have_strace && !run_job(jobs[k], true, &traced, &sleeps))
            return 1;
        medians[k] = median(times);
        if (have_strace)
            std::printf("%-24s %10.2f %10.2f %11.0f%%\n", jobs[k].name, medians[k], sleeps, 100 * sleeps / medians[k]);
        else
            std::printf("%-24s %10.2f %10s %12s\n", jobs[k].name, medians[k], "-", "-");
    }
    std::printf("ratio flash-tool / dfu-util: %.2f\n", medians[0] / medians[1]);
    std::remove(file.c_str());
    return 0;
}
