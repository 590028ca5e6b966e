#include "app/image.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// ENOENT and ENOTDIR: the could-not-find-file line says it all.
bool no_such_file(int os_error) { return os_error == ENOENT || os_error == ENOTDIR; }

// The line under the could-not-find-file message; empty when that says it all.
std::string reason(const image_file& f)
{
    if (f.no_memory)
        return "There is not enough memory for the file.";
    switch (f.error) {
    case REGULAR_FILE_OK:
        break;
    case REGULAR_FILE_CANNOT_OPEN:
        if (no_such_file(f.os_error))
            break;
        if (f.os_error == EACCES || f.os_error == EPERM)
            return "There is no permission to read the file.";
        if (f.os_error == ENAMETOOLONG)
            return "The path is too long.";
        return std::string("The file cannot be opened: ") + std::strerror(f.os_error) + ".";
    case REGULAR_FILE_DIRECTORY:
        return "The path names a directory, not a file.";
    case REGULAR_FILE_NOT_REGULAR:
        return "The path names a device, pipe or socket, not a regular file.";
    case REGULAR_FILE_TOO_LARGE:
        return "The file is 2 GiB or larger; an image must be smaller.";
    case REGULAR_FILE_CHANGED:
        return "The file held another number of bytes than its size said: it changed while it was read.";
    case REGULAR_FILE_READ_FAILED:
        return std::string("Reading the file failed: ") + std::strerror(f.os_error) + ".";
    }
    return "";
}

}  // namespace

image_file image_file_read(const char* path)
{
    image_file f;
    // Files of 2 GiB and more do not fit the image's signed 32-bit size.
    regular_file file = regular_file_open(path, INT32_MAX);
    if (file.error != REGULAR_FILE_OK) {
        f.error = file.error;
        f.os_error = file.os_error;
        return f;
    }
    // One spare byte so that an empty file still has a buffer of its own.
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(file.size) + 1));
    if (!buffer) {
        f.no_memory = true;
    } else if (!regular_file_read_all(&file, buffer)) {
        f.error = file.error;
        f.os_error = file.os_error;
        std::free(buffer);
    } else {
        f.data = buffer;
        f.size = static_cast<std::int32_t>(file.size);
    }
    regular_file_close(&file);
    return f;
}

bool image_file_report(const char* path, const image_file& file)
{
    if (!file.data) {
        std::fflush(stdout);
        std::fprintf(stderr, "\nERROR: Could not find file <%s>.\n", path);
        const std::string why = reason(file);
        if (!why.empty())
            std::fprintf(stderr, "%s\n", why.c_str());
        return false;
    }
    std::printf(" [%d bytes].\n", file.size);
    if (file.size == 0) {
        // Every transport would end an empty transfer as a success.
        std::fflush(stdout);
        std::fprintf(stderr, "\nERROR: The image <%s> is empty: there is nothing to flash.\n", path);
        return false;
    }
    return true;
}

void image_file_free(image_file* file)
{
    std::free(file->data);
    file->data = nullptr;
}
