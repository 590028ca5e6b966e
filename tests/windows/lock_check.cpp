// The controller lock of the win32 backend, between processes: a small
// program that takes a location's lock the way flash-tool.exe does
// (plat_lock_take) and holds it or lets it go, for
// scripts/check-lock-exes.sh under Wine.
//   lock_check hold LOCATION   takes it, says "held", holds it until its
//                              standard input ends, then releases it
//   lock_check take LOCATION   says "taken" (and lets it go) or "busy"
//   lock_check twice LOCATION  takes it, then again in the same process
// Exit status 0 when taken, 3 when busy, 1 on any other failure.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

int take(const char* location, bool hold)
{
    plat_handle lock = plat_lock_take(location);
    if (lock == PLAT_INVALID_HANDLE) {
        const std::uint32_t error = plat_get_last_error();
        std::printf(error == PLAT_ERROR_BUSY ? "busy\n" : "error %u\n", static_cast<unsigned>(error));
        return error == PLAT_ERROR_BUSY ? 3 : 1;
    }
    std::puts(hold ? "held" : "taken");
    std::fflush(stdout);
    if (hold)
        while (std::getchar() != EOF) {
        }
    return plat_lock_release(lock) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 1;
    if (std::strcmp(argv[1], "hold") == 0)
        return take(argv[2], true);
    if (std::strcmp(argv[1], "take") == 0)
        return take(argv[2], false);
    if (std::strcmp(argv[1], "twice") == 0) {
        plat_handle first = plat_lock_take(argv[2]);
        if (first == PLAT_INVALID_HANDLE)
            return 1;
        const int second = take(argv[2], false);  // a mutex admits its owner: the backend must not
        plat_lock_release(first);
        return second;
    }
    return 1;
}
