// Firmware image sources: the image built into the program, or a file.
#pragma once

#include <cstdint>

#include "base/regular_file.h"

constexpr std::int32_t BUILTIN_IMAGE_SIZE = 857808;

extern "C" const std::uint8_t builtin_image[];
extern "C" const std::uint8_t builtin_image_end[];

// An image file read whole, or why it could not be.
struct image_file {
    std::uint8_t* data = nullptr;  // null unless read; free with image_file_free
    std::int32_t size = 0;
    regular_file_error error = REGULAR_FILE_OK;
    int os_error = 0;
    bool no_memory = false;
};

// Reads a regular file of less than 2 GiB whole, through one descriptor.
// Prints nothing: the run reads the image before it writes anything (a
// trace), and reports it where its heading stands (image_file_report).
image_file image_file_read(const char* path);
// What follows "Read file: <path>...": the size text, or the
// could-not-find-file message with a line that says why; an empty file is
// refused too, there being nothing to flash. True when the image is usable.
bool image_file_report(const char* path, const image_file& file);
void image_file_free(image_file* file);
