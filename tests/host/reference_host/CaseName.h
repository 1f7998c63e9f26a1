// Readable names of table-driven test cases: each case carries its own.
#ifndef REFHOST_TEST_CASE_NAME_H
#define REFHOST_TEST_CASE_NAME_H

#include <gtest/gtest.h>

#include <string>

struct CaseName {
    template <class Case>
    std::string operator()(::testing::TestParamInfo<Case> const& param) const
    {
        return param.param.name;
    }
};

#endif
