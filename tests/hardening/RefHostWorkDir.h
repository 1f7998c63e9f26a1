// A throwaway folder for a reference host run by a benchmark: a datastore
// with an empty running configuration, and rules that name one user who is
// not the one connecting, so every request is refused after its parse.
#ifndef NCX_TEST_REFHOST_WORK_DIR_H
#define NCX_TEST_REFHOST_WORK_DIR_H

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace ncx::test {

struct RefHostWorkDir {
    RefHostWorkDir()
    {
        char pattern[] = "/tmp/refhost-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path = pattern;
        ::mkdir((path + "/ds").c_str(), 0700);
        std::ofstream(path + "/ds/running.xml") << "<data/>\n";
        std::ofstream(path + "/rules") << "alice :netconf:regexp:copy-config\n";
    }
    ~RefHostWorkDir()
    {
        for (char const* name : {"/ds/running.xml", "/ds/startup.xml", "/rules", "/sock"}) {
            std::remove((path + name).c_str());
        }
        ::rmdir((path + "/ds").c_str());
        ::rmdir(path.c_str());
    }
    RefHostWorkDir(RefHostWorkDir const&) = delete;
    RefHostWorkDir& operator=(RefHostWorkDir const&) = delete;

    std::string path;
};

} // namespace ncx::test

#endif
