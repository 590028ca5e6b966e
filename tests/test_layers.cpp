// The layers: every quoted include in the program's folders points to the
// file's own layer or one below it (the table cmake/layers.cmake writes),
// and every file there belongs to a layer.
// POSIX only: it reads the source tree by its host path.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <dirent.h>

#include <cctype>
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
// The .h and .cpp files of these folders, relative to root.
template <std::size_t N>
std::vector<std::string> sources_in(const std::string& root, const char* const (&dirs)[N])
{
    std::vector<std::string> paths;
    for (const char* dir : dirs) {
        DIR* d = opendir((root + "/" + dir).c_str());
        if (!d)
            continue;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() >= 3 && (name.compare(name.size() - 2, 2, ".h") == 0 ||
                                     name.compare(name.size() - 4, 4, ".cpp") == 0))
                paths.push_back(std::string(dir) + "/" + name);
        }
        closedir(d);
    }
    return paths;
}

std::vector<std::string> check_tree(const std::string& root, const layer_table& t)
{
    std::vector<std::string> faults;
    for (const std::string& path : sources_in(root, CHECKED_DIRS)) {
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
    return faults;
}

// --- state that outlives a call ------------------------------------------
// Above the seam no variable that lives for the whole process may decide a
// result: a run's state is in records the run owns. The TQP link and
// transport keep their frame and message buffers, which hold bytes only.

const char* const STATE_DIRS[] = {"app", "dfu", "report", "tqp", "usb"};
const char* const BYTE_BUFFERS[] = {"tqp/tqp_link.cpp: g_report", "tqp/tqptransport.cpp: g_reassembly"};

// The text without comments, string and character literals and
// preprocessor lines, so braces and semicolons in them do not count.
std::string code_only(const std::string& text)
{
    std::string out;
    bool line_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (line_start && c == '#') {
            // A directive runs to the end of its line, with continuations.
            while (i < text.size() && !(text[i] == '\n' && text[i - 1] != '\\'))
                ++i;
            out += '\n';
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n')
                ++i;
            out += '\n';
            line_start = true;
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
            out += ' ';
            continue;
        }
        if (c == '"' || c == '\'') {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != c) {
                if (text[j] == '\\')
                    ++j;
                ++j;
            }
            i = j;
            out += "0";
            line_start = false;
            continue;
        }
        out += c;
        if (c == '\n')
            line_start = true;
        else if (c != ' ' && c != '\t')
            line_start = false;
    }
    return out;
}

std::string squeezed(const std::string& s)
{
    std::string out;
    for (const char c : s) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (space) {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

bool starts_with_word(const std::string& s, const std::string& word)
{
    return s.compare(0, word.size(), word) == 0 && (s.size() == word.size() || s[word.size()] == ' ');
}

bool has_word(const std::string& s, const std::string& word)
{
    for (std::size_t at = s.find(word); at != std::string::npos; at = s.find(word, at + 1)) {
        const bool before = at == 0 || !(std::isalnum(static_cast<unsigned char>(s[at - 1])) || s[at - 1] == '_');
        const std::size_t end = at + word.size();
        const bool after = end == s.size() || !(std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_');
        if (before && after)
            return true;
    }
    return false;
}

// The name a mutable variable declaration declares, or "" when the
// statement declares no such variable (a function, a type, a constant).
std::string mutable_variable(const std::string& statement)
{
    for (const char* skip : {"using", "typedef", "template", "friend", "namespace", "struct", "class", "enum",
                             "union", "return", "static_assert"})
        if (starts_with_word(statement, skip))
            return "";
    if (has_word(statement, "constexpr") || has_word(statement, "consteval"))
        return "";
    const std::string declarator = statement.substr(0, statement.find('='));
    if (declarator.find('(') != std::string::npos || declarator.find('&') != std::string::npos)
        return "";
    const std::size_t star = declarator.rfind('*');
    if (has_word(star == std::string::npos ? declarator : declarator.substr(star), "const"))
        return "";
    std::string name = squeezed(declarator.substr(0, declarator.find('[')));
    const std::size_t space = name.find_last_of(" *");
    if (space == std::string::npos)
        return "";
    return name.substr(space + 1);
}

// The mutable variables of one file that live for the whole process: at
// namespace scope, or static in a class or a function.
std::vector<std::string> process_wide_variables(const std::string& text)
{
    enum scope { NAMESPACE, TYPE, BODY };
    std::vector<scope> open;
    std::vector<std::string> found;
    std::string statement;
    int initializer_depth = 0;  // braces of an initializer within the statement
    const auto at_namespace_scope = [&] {
        for (const scope s : open)
            if (s != NAMESPACE)
                return false;
        return true;
    };
    const auto judge = [&] {
        std::string s = squeezed(statement);
        statement.clear();
        const bool is_static = starts_with_word(s, "static") || starts_with_word(s, "thread_local");
        if (!at_namespace_scope() && !is_static)
            return;
        if (starts_with_word(s, "extern") && s.find("extern 0") != 0)
            s = s.substr(7);
        const std::string name = mutable_variable(s);
        if (!name.empty())
            found.push_back(name);
    };
    for (const char c : code_only(text)) {
        if (initializer_depth > 0) {
            statement += c;
            initializer_depth += c == '{' ? 1 : c == '}' ? -1 : 0;
            continue;
        }
        if (c == ';') {
            judge();
        } else if (c == '{') {
            const std::string s = squeezed(statement);
            const std::string head = s.substr(0, s.find('('));
            if (s.find('=') != std::string::npos && s.find('(') > s.find('=')) {
                statement += c;  // an initializer: the statement goes on
                initializer_depth = 1;
                continue;
            }
            if (starts_with_word(s, "namespace") || s == "namespace" || starts_with_word(s, "extern"))
                open.push_back(NAMESPACE);
            else if (has_word(head, "struct") || has_word(head, "class") || has_word(head, "union") ||
                     has_word(head, "enum"))
                open.push_back(TYPE);
            else
                open.push_back(BODY);
            statement.clear();
        } else if (c == '}') {
            if (!open.empty())
                open.pop_back();
            statement.clear();
        } else {
            statement += c;
        }
    }
    return found;
}

// Every variable above the seam that lives for the whole process, as
// "path: name", but the byte buffers.
std::vector<std::string> check_state(const std::string& root)
{
    std::vector<std::string> faults;
    for (const std::string& path : sources_in(root, STATE_DIRS)) {
        std::ifstream in(root + "/" + path);
        std::stringstream text;
        text << in.rdbuf();
        for (const std::string& variable : process_wide_variables(text.str())) {
            const std::string fault = path + ": " + variable;
            bool allowed = false;
            for (const char* buffer : BYTE_BUFFERS)
                allowed = allowed || fault == buffer;
            if (!allowed)
                faults.push_back(fault);
        }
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

// The check itself: a small tree with includes back up (the seam reaching
// into the virtual bus that implements it among them) and one file outside
// every layer.
TEST(Layers, ABackIncludeIsFound)
{
    const layer_table t = table();
    char dir[] = "/tmp/ft-layers-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string root = dir;
    ASSERT_EQ(system(("mkdir -p " + root + "/usb " + root + "/dfu " + root + "/platform " + root + "/sim").c_str()), 0);
    std::ofstream(root + "/usb/usb_wait.cpp") << "#include \"usb/usb_wait.h\"\n#include \"dfu/dfu_printer.h\"\n";
    std::ofstream(root + "/dfu/dfu_engine.cpp") << "#include \"base/wire.h\"\n #  include \"usb/ids.h\"\n";
    std::ofstream(root + "/dfu/stray.h") << "#pragma once\n";
    std::ofstream(root + "/platform/seam.cpp") << "#include \"platform/backend.h\"\n#include \"sim/sim_bus.h\"\n";
    std::ofstream(root + "/sim/sim_backend.cpp") << "#include \"platform/backend.h\"\n#include \"sim/sim_bus.h\"\n";
    const std::vector<std::string> faults = check_tree(root, t);
    ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
    std::string all;
    for (const std::string& f : faults)
        all += f + "\n";
    ASSERT_EQ(faults.size(), 3u) << all;
    EXPECT_NE(all.find("usb/usb_wait.cpp (usb) includes dfu/dfu_printer.h (printers), a layer above it"),
              std::string::npos) << all;
    EXPECT_NE(all.find("platform/seam.cpp (platform) includes sim/sim_bus.h (sim), a layer above it"),
              std::string::npos) << all;
    EXPECT_NE(all.find("dfu/stray.h: in no layer"), std::string::npos) << all;
}

TEST(Layers, NoProcessWideStateAboveTheSeam)
{
    for (const std::string& fault : check_state(SOURCE_DIR))
        ADD_FAILURE() << fault << ": lives for the whole process; keep it in a record the run owns";
}

// The check itself: what it must find and what it must leave alone.
TEST(Layers, ProcessWideStateIsFound)
{
    const std::string text = R"(
namespace {
struct selection { std::string port; static int count; };
selection g_chosen;
const char* g_last = nullptr;
const char* const TEXT = "a;b{";
constexpr int LIMIT = 3;
int table[] = {1, 2};
std::uint8_t g_frame[255];  // { not a scope
}  // namespace
int visible = 0;
extern bool g_flag;
static const std::uint8_t none[4] = {0};
int run(int a, char** b);
int run(int a, char** b)
{
    static int calls = 0;
    int local = 1;
    static const int fixed = 2;
    auto f = [&] { int inner = 0; return inner; };
    return static_cast<int>(local + f());
}
using fn = int (*)(void*);
)";
    std::string all;
    for (const std::string& name : process_wide_variables(text))
        all += name + " ";
    EXPECT_EQ(all, "count g_chosen g_last table g_frame visible g_flag calls ");
}

#endif  // _WIN32
