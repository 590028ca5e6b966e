// The umockdev bed's permission model, preloaded into the programs it runs
// (ahead of umockdev's own preload library). Those programs run as root,
// whom no file mode refuses, so the bed lists the device nodes the run's
// user may not open, for good or until a time on the monotonic clock, in
// the file UM_BED_ACCESS names ("<node> <ms>" lines, 0: for good). open(2)
// of a listed node fails with EACCES until its time, as the kernel fails
// it for a user to whom udev has not (yet) granted the node: systemd's
// uaccess ACL comes a moment after the node appears, and a node without a
// rule for the user is refused for good.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool refused(const char* path)
{
    if (!path || std::strncmp(path, "/dev/", 5) != 0)
        return false;
    const char* list = std::getenv("UM_BED_ACCESS");
    if (!list)
        return false;
    FILE* f = std::fopen(list, "re");
    if (!f)
        return false;
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const unsigned long long now =
        static_cast<unsigned long long>(t.tv_sec) * 1000 + static_cast<unsigned long long>(t.tv_nsec) / 1000000;
    char node[256];
    unsigned long long until = 0;
    bool refuse = false;
    while (!refuse && std::fscanf(f, "%255s %llu", node, &until) == 2)
        refuse = std::strcmp(node, path) == 0 && (until == 0 || now < until);
    std::fclose(f);
    return refuse;
}

mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

template <typename Fn>
Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (refused(path)) {
        errno = EACCES;
        return -1;
    }
    return next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (refused(path)) {
        errno = EACCES;
        return -1;
    }
    return next<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (refused(path)) {
        errno = EACCES;
        return -1;
    }
    return next<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}

int __open_2(const char* path, int flags)
{
    if (refused(path)) {
        errno = EACCES;
        return -1;
    }
    return next<int (*)(const char*, int)>("__open_2")(path, flags);
}

int __open64_2(const char* path, int flags)
{
    if (refused(path)) {
        errno = EACCES;
        return -1;
    }
    return next<int (*)(const char*, int)>("__open64_2")(path, flags);
}

}  // extern "C"
