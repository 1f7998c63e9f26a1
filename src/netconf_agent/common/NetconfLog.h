// Trace and log helpers over the host logging facade.
//
// Each helper fetches the facade's shared instance before every call, tests
// the level first and formats only when the record is enabled. The caller's
// file, function and line go with every record. Formats are checked by the
// compiler; text from outside always goes through "%s".
#ifndef NETCONF_LOG_H
#define NETCONF_LOG_H

#include <host/KelCommon.h>
#include <host/KelLoggingWrapper.h>

// Levels at which the records are enabled (the level must be above them).
#define NC_LOG_TRACE_ABOVE 7
#define NC_LOG_ERROR_ABOVE 2

// Trace levels of trace_v2_printf.
#define NC_TRACE_LEVEL_DEBUG 14
#define NC_TRACE_LEVEL_ERROR 3

// RFC 5424 numbers: error records are error/user-level, audit records are
// informational/log audit.
#define NC_SEVERITY_ERROR 3
#define NC_FACILITY_USER 1
#define NC_SEVERITY_INFO 6
#define NC_FACILITY_AUDIT 13

#define NC_TRACE_KIND_(kind, text)                                                           \
    do {                                                                                     \
        if (Kel::LoggingWrapper::instance()->get_level() > NC_LOG_TRACE_ABOVE) {             \
            Kel::LoggingWrapper::instance()->trace_printf(__FILE__, __func__, __LINE__, kind, \
                                                          text);                             \
            Kel::LoggingWrapper::instance()->trace_v2_printf(                                \
                Kel::Trace::Netconf, NC_TRACE_LEVEL_DEBUG, __FILE__, __func__, __LINE__, text); \
        }                                                                                    \
    } while (0)

/// Entry trace " >> " of a member operation.
#define NC_TRACE_ENTRY() NC_TRACE_KIND_(Kel::LoggingWrapper::TRACE_ENTRY, " >> ")
/// Exit trace " << " of a member operation, on a normal return only.
#define NC_TRACE_EXIT() NC_TRACE_KIND_(Kel::LoggingWrapper::TRACE_EXIT, " << ")

/// Debug trace: format and arguments, written when the level is above 7.
#define NC_TRACE_DEBUG(...) NC_TRACE_DEBUG_AS(__func__, __VA_ARGS__)

/// Debug trace of a step of the member operation `operation`: a step split
/// out of an operation traces under the operation's name, so that its trace
/// reads the same as when the step was written inline.
#define NC_TRACE_DEBUG_AS(operation, ...)                                                    \
    do {                                                                                     \
        if (Kel::LoggingWrapper::instance()->get_level() > NC_LOG_TRACE_ABOVE) {             \
            Kel::LoggingWrapper::instance()->trace_printf(__FILE__, operation, __LINE__,      \
                                                          Kel::LoggingWrapper::TRACE_OTHER,  \
                                                          __VA_ARGS__);                      \
            Kel::LoggingWrapper::instance()->trace_v2_printf(Kel::Trace::Netconf,            \
                                                             NC_TRACE_LEVEL_DEBUG, __FILE__, \
                                                             operation, __LINE__, __VA_ARGS__); \
        }                                                                                    \
    } while (0)

/// Error record: format and arguments, written to the log and the trace when
/// the level is above 2.
#define NC_LOG_ERROR(...) NC_LOG_ERROR_AS(__func__, __VA_ARGS__)

/// Error record of a step of the member operation `operation` (see
/// NC_TRACE_DEBUG_AS).
#define NC_LOG_ERROR_AS(operation, ...)                                                      \
    do {                                                                                     \
        if (Kel::LoggingWrapper::instance()->get_level() > NC_LOG_ERROR_ABOVE) {             \
            Kel::LoggingWrapper::instance()->log_printf(operation, NC_SEVERITY_ERROR,        \
                                                        NC_FACILITY_USER, __VA_ARGS__);      \
            Kel::LoggingWrapper::instance()->trace_v2_printf(Kel::Trace::Netconf,            \
                                                             NC_TRACE_LEVEL_ERROR, __FILE__, \
                                                             operation, __LINE__, __VA_ARGS__); \
        }                                                                                    \
    } while (0)

/// Audit record with the requester's prefix; always written.
#define NC_AUDIT(prefix, ...)                                                                \
    Kel::LoggingWrapper::instance()->audit_printf(__FILE__, __func__, __LINE__,              \
                                                  NC_SEVERITY_INFO, NC_FACILITY_AUDIT, prefix, \
                                                  __VA_ARGS__)

#endif
