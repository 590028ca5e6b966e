// What --trace costs: the whole built-in DFU upgrade, front end included,
// run in this process on the virtual clock without and with a trace to a
// temporary file. Host CPU time per run; the trace's size in bytes and per
// image byte. SHA-256 of the image for scale: the trace hashes every block
// the host sends.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/image.h"
#include "base/sha256.h"
#include "sim/sim_controller.h"
#include "tests/support_inprocess.h"

namespace {

// One whole run of `flash-tool [--trace path] -n` on a fresh controller.
bool upgrade_once(const std::string& trace)
{
    bus_as_in_the_field();
    sim_controller c;
    c.attach();
    std::vector<std::string> args;
    if (!trace.empty())
        args = {"--trace", trace};
    args.push_back("-n");
    const inprocess_run run = run_in_process(args);
    return run.status == 0 && c.firmware.size() == static_cast<std::size_t>(BUILTIN_IMAGE_SIZE);
}

void BM_upgrade_builtin_untraced(benchmark::State& state)
{
    for (auto _ : state) {
        if (!upgrade_once("")) {
            state.SkipWithError("the upgrade failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * BUILTIN_IMAGE_SIZE);
}
BENCHMARK(BM_upgrade_builtin_untraced)->Unit(benchmark::kMillisecond);

void BM_upgrade_builtin_traced(benchmark::State& state)
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/bench-trace-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    for (auto _ : state) {
        if (!upgrade_once(path)) {
            state.SkipWithError("the upgrade failed");
            break;
        }
    }
    struct stat st {};
    const double size = stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
    unlink(path.c_str());
    state.SetBytesProcessed(state.iterations() * BUILTIN_IMAGE_SIZE);
    state.counters["trace_bytes"] = size;
    state.counters["trace_per_image_byte"] = size / BUILTIN_IMAGE_SIZE;
}
BENCHMARK(BM_upgrade_builtin_traced)->Unit(benchmark::kMillisecond);

void BM_sha256_image(benchmark::State& state)
{
    for (auto _ : state) {
        sha256_digest d = sha256(builtin_image, BUILTIN_IMAGE_SIZE);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(state.iterations() * BUILTIN_IMAGE_SIZE);
}
BENCHMARK(BM_sha256_image)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_main(argc, argv); }
