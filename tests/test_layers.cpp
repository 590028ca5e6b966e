// The layers: every quoted include in the program's folders points to the
// file's own layer or one below it (the table cmake/layers.cmake writes),
// and every file there belongs to a layer.
// POSIX only: it reads the source tree by its host path.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const CHECKED_DIRS[] = {"app", "dfu", "report", "tqp", "usb", "platform",
                                    "platform/win32", "platform/linux", "base", "sim"};

struct layer_table {
    std::map<std::string, int> rank;         // entry (path without extension) -> rank
    std::map<std::string, int> folder_rank;  // "sim/*" entries: folder -> rank
    std::vector<std::string> names;          // by rank
};

bool read_table(const std::string& path, layer_table* t)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        int rank = 0;
        std::string name, entry;
        if (!(words >> rank >> name >> entry))
            return false;
        if (t->names.size() <= static_cast<std::size_t>(rank))
            t->names.resize(rank + 1);
        t->names[rank] = name;
        if (entry.size() > 2 && entry.compare(entry.size() - 2, 2, "/*") == 0)
            t->folder_rank[entry.substr(0, entry.size() - 2)] = rank;
        else
            t->rank[entry] = rank;
    }
    return !t->rank.empty();
}

std::string stem(const std::string& path)
{
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

// The layer of a file (path relative to the source tree), or -1.
int layer_of(const layer_table& t, const std::string& path)
{
    const auto it = t.rank.find(stem(path));
    if (it != t.rank.end())
        return it->second;
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        const auto f = t.folder_rank.find(path.substr(0, slash));
        if (f != t.folder_rank.end())
            return f->second;
    }
    return -1;
}

// Quoted includes of one file.
std::vector<std::string> includes_of(const std::string& file)
{
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line.compare(i, 1, "#") != 0)
            continue;
        i = line.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || line.compare(i, 7, "include") != 0)
            continue;
        const std::size_t open = line.find('"', i);
        const std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close != std::string::npos)
            out.push_back(line.substr(open + 1, close - open - 1));
    }
    return out;
}

// Every violation in the tree at root, one line each.
std::vector<std::string> check_tree(const std::string& root, const layer_table& t)
{
    std::vector<std::string> faults;
    for (const char* dir : CHECKED_DIRS) {
        DIR* d = opendir((root + "/" + dir).c_str());
        if (!d)
            continue;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() < 3 || (name.compare(name.size() - 2, 2, ".h") != 0 &&
                                    name.compare(name.size() - 4, 4, ".cpp") != 0))
                continue;
            const std::string path = std::string(dir) + "/" + name;
            const int own = layer_of(t, path);
            if (own < 0) {
                faults.push_back(path + ": in no layer");
                continue;
            }
            for (const std::string& inc : includes_of(root + "/" + path)) {
                const int target = layer_of(t, inc);
                if (target < 0)
                    faults.push_back(path + " (" + t.names[own] + ") includes " + inc + ", in no layer");
                else if (target < own)
                    faults.push_back(path + " (" + t.names[own] + ") includes " + inc + " (" +
                                     t.names[target] + "), a layer above it");
            }
        }
        closedir(d);
    }
    return faults;
}

layer_table table()
{
    layer_table t;
    EXPECT_TRUE(read_table(LAYER_TABLE_FILE, &t)) << LAYER_TABLE_FILE;
    return t;
}

}  // namespace

TEST(Layers, EveryIncludePointsDown)
{
    const layer_table t = table();
    for (const std::string& fault : check_tree(SOURCE_DIR, t))
        ADD_FAILURE() << fault;
}

// The check itself: a small tree with one include back up and one file
// outside every layer.
TEST(Layers, ABackIncludeIsFound)
{
    const layer_table t = table();
    char dir[] = "/tmp/ft-layers-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string root = dir;
    ASSERT_EQ(system(("mkdir -p " + root + "/usb " + root + "/dfu").c_str()), 0);
    std::ofstream(root + "/usb/usb_wait.cpp") << "#include \"usb/usb_wait.h\"\n#include \"dfu/dfu_printer.h\"\n";
    std::ofstream(root + "/dfu/dfu_engine.cpp") << "#include \"base/wire.h\"\n #  include \"usb/ids.h\"\n";
    std::ofstream(root + "/dfu/stray.h") << "#pragma once\n";
    const std::vector<std::string> faults = check_tree(root, t);
    ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
    ASSERT_EQ(faults.size(), 2u);
    std::string all = faults[0] + "\n" + faults[1];
    EXPECT_NE(all.find("usb/usb_wait.cpp (usb) includes dfu/dfu_printer.h (printers), a layer above it"),
              std::string::npos) << all;
    EXPECT_NE(all.find("dfu/stray.h: in no layer"), std::string::npos) << all;
}

#endif  // _WIN32
