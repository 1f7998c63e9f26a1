// Log, trace and audit helpers of the reference host over the common
// library's logging facade.
//
// Each helper fetches the facade's shared instance before the call, tests the
// level first and formats only when the record is enabled. Formats are
// checked by the compiler; text from a client or from a file always goes
// through "%s".
#ifndef REFHOST_HOST_LOG_H
#define REFHOST_HOST_LOG_H

#include <host/KelLoggingWrapper.h>

// Facade levels above which records are written (RFC 5424 severities:
// 3 error, 4 warning, 6 informational; traces above 7).
#define RH_LEVEL_ERROR 2
#define RH_LEVEL_WARNING 3
#define RH_LEVEL_INFO 5
#define RH_LEVEL_TRACE 7

#define RH_FACILITY_USER 1
#define RH_FACILITY_AUDIT 13

#define RH_LOG_(above, severity, ...)                                                         \
    do {                                                                                      \
        if (Kel::LoggingWrapper::instance()->get_level() > (above)) {                         \
            Kel::LoggingWrapper::instance()->log_printf(__func__, (severity), RH_FACILITY_USER, \
                                                        __VA_ARGS__);                         \
        }                                                                                     \
    } while (0)

/// Error record (severity 3).
#define RH_LOG_ERROR(...) RH_LOG_(RH_LEVEL_ERROR, 3, __VA_ARGS__)
/// Warning record (severity 4).
#define RH_LOG_WARNING(...) RH_LOG_(RH_LEVEL_WARNING, 4, __VA_ARGS__)
/// Informational record (severity 6).
#define RH_LOG_INFO(...) RH_LOG_(RH_LEVEL_INFO, 6, __VA_ARGS__)

/// Debug trace with the caller's file, function and line.
#define RH_TRACE(...)                                                                         \
    do {                                                                                      \
        if (Kel::LoggingWrapper::instance()->get_level() > RH_LEVEL_TRACE) {                  \
            Kel::LoggingWrapper::instance()->trace_printf(                                    \
                __FILE__, __func__, __LINE__, Kel::LoggingWrapper::TRACE_OTHER, __VA_ARGS__); \
        }                                                                                     \
    } while (0)

/// Audit record with a requester prefix; always written.
#define RH_AUDIT(prefix, ...)                                                                 \
    Kel::LoggingWrapper::instance()->audit_printf(__FILE__, __func__, __LINE__, 6,            \
                                                  RH_FACILITY_AUDIT, (prefix), __VA_ARGS__)

#endif
