// Kel::KelThreadLock, Kel::KelConfiguration, Kel::Trace::Netconf and
// Kel::Portal::COMP_ID of the stand-in common library.
#include <host/KelCommon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Kel {

namespace {
[[noreturn]] void lockFailure(char const* what, int rc)
{
    std::fprintf(stderr, "kel_common: %s failed: %s\n", what, std::strerror(rc));
    std::abort();
}
} // namespace

KelThreadLock::KelThreadLock()
{
    int rc = pthread_mutex_init(&_mutex, nullptr);
    if (rc != 0) {
        lockFailure("pthread_mutex_init", rc);
    }
}

KelThreadLock::~KelThreadLock() { pthread_mutex_destroy(&_mutex); }

// A failing lock or unlock is a programming error (e.g. unlocking a lock the
// thread does not hold is undefined for a default mutex); there is no way to
// report it through a void interface, so stop loudly instead of going on
// without mutual exclusion.
void KelThreadLock::lock()
{
    int rc = pthread_mutex_lock(&_mutex);
    if (rc != 0) {
        lockFailure("pthread_mutex_lock", rc);
    }
}

void KelThreadLock::unlock()
{
    int rc = pthread_mutex_unlock(&_mutex);
    if (rc != 0) {
        lockFailure("pthread_mutex_unlock", rc);
    }
}

KelConfiguration::KelConfiguration() = default;
KelConfiguration::~KelConfiguration() = default;

namespace Trace {
// Subsystem 0x4e43 ("NC"), no context. Constant-initialised.
TavMwSpiTraceSubsystemHandle_2T const Netconf = {0x4e43u, 0u};
} // namespace Trace

namespace Portal {
// Constant-initialised, so valid before any dynamic initialiser runs.
TavMgmtSpiInterface_1 COMP_ID = {"TavMwPortal", "TavMgmtSpiPortal", "3"};
} // namespace Portal

} // namespace Kel
