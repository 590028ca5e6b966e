#ifndef _WIN32

#include "support_inprocess.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "app/flash_tool.h"

output_capture::output_capture()
{
    std::fflush(stdout);
    std::fflush(stderr);
    fd_ = memfd_create("run-output", 0);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    dup2(fd_, 1);
    dup2(fd_, 2);
}

output_capture::~output_capture()
{
    restore();
    close(fd_);
}

std::string output_capture::text()
{
    restore();
    std::string t;
    char buf[4096];
    lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;)
        t.append(buf, static_cast<std::size_t>(n));
    return t;
}

void output_capture::restore()
{
    if (saved_out_ < 0)
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
}

inprocess_run run_in_process(const std::vector<std::string>& args)
{
    std::vector<std::string> words{"flash-tool"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    inprocess_run r;
    output_capture output;
    r.status = flash_tool_main(static_cast<int>(words.size()), argv.data());
    r.text = output.text();
    return r;
}

#endif
