/* Middleware records: interface identities, the portal accessor, the portal,
 * the component record, and the service interfaces that components look up.
 *
 * These are plain C records of pointer-wide fields; their layout is fixed by
 * the middleware. Every record of function pointers begins with the three
 * identity fields of TavMgmtSpiInterface_1, so the first operation of a
 * service is its fourth word. Records only ever grow at the end. */
#ifndef TAV_MGMT_SPI_H
#define TAV_MGMT_SPI_H

#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return code of the host services: 0 means success (texts in KelReturn.h). */
typedef int32_t KelReturnT;

/* The middleware's reason code for a state change; components only print it. */
typedef int32_t TavStateChangeReason;

/* The middleware's datastore enumeration. */
typedef int32_t TavDataStoreT;
enum {
    TAV_DATASTORE_RUNNING = 1,
    TAV_DATASTORE_STARTUP = 2,
    TAV_DATASTORE_CANDIDATE = 3
};

/* Identity of an interface. A null componentName means any provider; a null
 * interfaceVersion names no version. */
typedef struct TavMgmtSpiInterface_1 {
    char const* componentName;
    char const* interfaceName;
    char const* interfaceVersion;
} TavMgmtSpiInterface_1;

/* The component record a component registers with the portal. The three
 * arrays are null-terminated and owned by the component. */
typedef struct TavMgmtSpiComponent_2 {
    char const* componentName;
    char const* interfaceName;
    char const* interfaceVersion;
    TavMgmtSpiInterface_1** interfaceArray;
    TavMgmtSpiInterface_1** dependencyArray;
    KelReturnT (*start)(TavStateChangeReason reason);
    KelReturnT (*stop)(TavStateChangeReason reason);
    TavMgmtSpiInterface_1** optionalDependencyArray;
} TavMgmtSpiComponent_2;

/* getInterface result: the middleware does not offer the interface at all. */
#define TAV_PORTAL_INTERFACE_NOT_SUPPORTED (-2)

/* The portal of version "3". */
typedef struct TavPortal {
    char const* componentName;
    char const* interfaceName;
    char const* interfaceVersion;
    /* Looks an interface up; on success stores the interface record's address
     * through interfacePtr and returns 0; -2 when the middleware does not offer
     * it; any other value on failure. */
    int32_t (*getInterface)(char const* componentName, char const* interfaceName,
                            char const* interfaceVersion, void** interfacePtr);
    void* reserved5;
    /* The record stays owned by the component and must outlive its registration. */
    KelReturnT (*registerComponent)(TavMgmtSpiComponent_2* component);
    KelReturnT (*unregisterComponent)(TavMgmtSpiComponent_2* component);
} TavPortal;

/* Handed to a component's tavLCMinit. getPortal("3") yields a TavPortal,
 * getPortal("1") the middleware's older portal (opaque here); null when the
 * version is not offered. */
typedef struct TavPortalAccessor {
    void* (*getPortal)(char const* version);
} TavPortalAccessor;

/* Security-management service "KelOamSpiSecurityManagement" version "1". */
typedef struct KelOamSpiSecurityManagement_1 {
    char const* componentName;
    char const* interfaceName;
    char const* interfaceVersion;
    /* Returns 0 when the check was made and *authorized holds the answer;
     * any other code when the check itself failed. */
    KelReturnT (*isAuthorized)(uint64_t securityHandle, char const* action,
                               int32_t accessType, bool* authorized);
} KelOamSpiSecurityManagement_1;

/* Data store service "TavOamSpiDataStore" version "1". */
typedef struct TavOamSpiDataStore_1 {
    char const* componentName;
    char const* interfaceName;
    char const* interfaceVersion;
    KelReturnT (*copyConfig)(char const* requesterName, TavDataStoreT source,
                             TavDataStoreT target);
    KelReturnT (*deleteConfig)(char const* requesterName, TavDataStoreT target);
} TavOamSpiDataStore_1;

/* Trace service handle of a subsystem, passed by value. */
typedef struct TavMwSpiTraceSubsystemHandle_2T {
    uintptr_t subsystemId;
    uintptr_t context;
} TavMwSpiTraceSubsystemHandle_2T;

/* Trace level: 3 for error records, 14 for entry, exit and debug traces. */
typedef int32_t TavMwSpiTraceLevelT;

#ifdef __cplusplus
}
#endif

#endif
