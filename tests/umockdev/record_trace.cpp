// One run of the real flash-tool against a simulated controller behind
// umockdev, written down as a case the replay tests take: the run's trace
// (--trace), and its standard output, standard error and exit status.
//
//   umockdev-wrapper build/ft_umockdev_record DIR KIND FAULTS [flash-tool options]
//
// KIND is a controller as flash-tool-sim names them, FAULTS a fault list in
// its language ("" for none).
//
// The run happens in DIR, so an image named there by a relative path is
// read as the replay, run in the same directory, reads it. It is started
// as plain "flash-tool", as a user types it, whatever the build directory.
// DIR gets trace.jsonl, stdout.txt, stderr.txt and status.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/sim_controller.h"
#include "tests/umockdev/umockdev_bed.h"

namespace {

constexpr int RUN_LIMIT_S = 120;
const char* const PROGRAM_NAME = "flash-tool";

const char* const USAGE = "usage: ft_umockdev_record DIR KIND FAULTS [flash-tool options]\n";

bool write_text(const std::string& path, const std::string& text)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::string dir = argv[1], kind = argv[2], faults = argv[3];
    if (chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "ft_umockdev_record: cannot enter '%s': %s\n", dir.c_str(), std::strerror(errno));
        return 2;
    }
    // execv takes a name without a slash as a path from here: a link named
    // as the program lets the run's argv[0] be what a user would type.
    unlink(PROGRAM_NAME);
    if (symlink(FLASH_TOOL, PROGRAM_NAME) != 0) {
        std::fprintf(stderr, "ft_umockdev_record: cannot link %s here: %s\n", FLASH_TOOL, std::strerror(errno));
        return 2;
    }
    std::vector<std::string> command{PROGRAM_NAME, "--trace", "trace.jsonl"};
    command.insert(command.end(), argv + 4, argv + argc);

    auto bed = um_bed_new();
    sim_controller controller;
    um_bed_lock(bed.get());
    std::string error;
    const bool ready = sim_controller_configure(controller, kind) && sim_controller_faults(controller, faults, &error);
    if (ready)
        controller.attach();
    um_bed_unlock(bed.get());
    if (!ready) {
        unlink(PROGRAM_NAME);
        std::fprintf(stderr, "ft_umockdev_record: controller '%s': %s\n", kind.c_str(),
                     error.empty() ? "unknown kind" : error.c_str());
        return 2;
    }
    um_bed_sync(bed.get());
    const um_run r = um_bed_run(bed.get(), command, RUN_LIMIT_S);
    unlink(PROGRAM_NAME);
    if (r.status < 0) {
        std::fprintf(stderr, "ft_umockdev_record: the run did not end within %d s\n%s%s", RUN_LIMIT_S,
                     r.out.c_str(), r.err.c_str());
        return 1;
    }
    if (!write_text("stdout.txt", r.out) || !write_text("stderr.txt", r.err) ||
        !write_text("status", std::to_string(r.status) + "\n")) {
        std::fprintf(stderr, "ft_umockdev_record: cannot write the run's output in '%s'\n", dir.c_str());
        return 1;
    }
    return 0;
}
