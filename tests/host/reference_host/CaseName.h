// Readable names of table-driven test cases: each case carries its own.
#ifndef REFHOST_TEST_CASE_NAME_H
#define REFHOST_TEST_CASE_NAME_H

#include "protocol/Framing.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

struct CaseName {
    template <class Case>
    std::string operator()(::testing::TestParamInfo<Case> const& param) const
    {
        return param.param.name;
    }
};

// GoogleTest prints a parameter in failure messages and in the test list
// that CTest reads; without a printer a case shows as a byte dump. Each table
// case prints its name (PrintTo beside the case), a framing its own name.
namespace RefHost {
inline void PrintTo(Framing framing, std::ostream* os)
{
    *os << (framing == Framing::Chunked ? "Chunked" : "EndOfMessage");
}
} // namespace RefHost

#endif
