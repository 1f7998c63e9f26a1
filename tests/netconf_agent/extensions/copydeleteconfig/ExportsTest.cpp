// The module's dynamic symbol table: the middleware finds the two entry
// points by their plain names, and nothing else of ours or of the libraries
// we compile in may leak into the process's symbol space.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

std::set<std::string> definedDynamicSymbols(std::string const& path)
{
    std::string const command = "nm -D --defined-only '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::set<std::string> symbols;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char address[64];
        char type[8];
        char name[2048];
        if (std::sscanf(line, "%63s %7s %2047s", address, type, name) == 3 &&
            std::string(type) != "A") {
            symbols.insert(name);
        }
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return symbols;
}

TEST(Exports, OnlyTheTwoEntryPointsAreDefined)
{
    std::set<std::string> const expected = {"tavLCMinit", "tavLCMterminate"};
    EXPECT_EQ(definedDynamicSymbols(NCX_EXTENSION_PATH), expected);
}

} // namespace
