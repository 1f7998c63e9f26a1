// Writes one record of each kind through the default sink and prints the
// level the facade took from the environment. Run by LoggingTest.cpp.
#include <host/KelLoggingWrapper.h>

#include <cstdio>

int main()
{
    Kel::LoggingWrapper* wrapper = Kel::LoggingWrapper::instance();
    std::printf("level=%d\n", wrapper->get_level());
    std::fflush(stdout);
    wrapper->log_printf("childLog", 3, 1, "log record %s", "one\ntwo");
    wrapper->trace_printf("child.cpp", "childTrace", 7, 9, " >> ");
    wrapper->audit_printf("child.cpp", "childAudit", 8, 6, 13,
                          wrapper->getNetconfLogPrefix("alice", 42), "audit record");
    return 0;
}
