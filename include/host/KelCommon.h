// Common library (libkel_common): thread lock, configuration base class,
// trace handles and the portal's identity.
#ifndef KEL_COMMON_H
#define KEL_COMMON_H

#include "KelHostExport.h"
#include "KelReturn.h"
#include "TavMgmtSpi.h"

#include <pthread.h>

namespace Kel {

/// A plain mutual-exclusion lock.
class KEL_HOST_API KelThreadLock {
public:
    KelThreadLock();
    ~KelThreadLock();
    KelThreadLock(KelThreadLock const&) = delete;
    KelThreadLock& operator=(KelThreadLock const&) = delete;

    void lock();
    void unlock();

private:
    pthread_mutex_t _mutex;
};

/// Base class of components that take configuration from the host; it holds
/// nothing for components that read none.
class KEL_HOST_API KelConfiguration {
public:
    KelConfiguration();
    virtual ~KelConfiguration();
};

namespace Trace {
/// Trace subsystem handle of the NETCONF agent and its extensions.
extern KEL_HOST_API TavMwSpiTraceSubsystemHandle_2T const Netconf;
} // namespace Trace

namespace Portal {
/// Interface identity of the portal component. Every other component lists it
/// as a required dependency.
extern KEL_HOST_API TavMgmtSpiInterface_1 COMP_ID;
} // namespace Portal

} // namespace Kel

#endif
