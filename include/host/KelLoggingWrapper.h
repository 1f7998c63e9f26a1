// Logging, trace and audit facade of the common library (libkel_common).
#ifndef KEL_LOGGING_WRAPPER_H
#define KEL_LOGGING_WRAPPER_H

#include "KelCommon.h"
#include "KelHostExport.h"
#include "TavMgmtSpi.h"

#include <atomic>
#include <string>

#define KEL_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

namespace Kel {

/// The process-wide logging facade. Components fetch the shared instance with
/// instance() before every call.
///
/// Levels: above 2 error records are written, above 7 entry, exit and debug
/// traces. Audit records are always written.
class KEL_HOST_API LoggingWrapper {
public:
    /// Trace kinds of trace_printf.
    enum TraceKind { TRACE_OTHER = 0, TRACE_ENTRY = 9, TRACE_EXIT = 10 };

    /// The shared instance, created on first use.
    static LoggingWrapper* instance()
    {
        LoggingWrapper* wrapper = theInstance.load(std::memory_order_acquire);
        if (wrapper == nullptr) {
            kelLoggingWrapperInstanceLock->lock();
            wrapper = theInstance.load(std::memory_order_relaxed);
            if (wrapper == nullptr) {
                wrapper = new LoggingWrapper();
                theInstance.store(wrapper, std::memory_order_release);
            }
            kelLoggingWrapperInstanceLock->unlock();
        }
        return wrapper;
    }

    /// Null until the shared instance is created. Published with release and
    /// read with acquire, so that a thread that sees it also sees the object.
    static std::atomic<LoggingWrapper*> theInstance;
    /// Guards the creation of theInstance.
    static KelThreadLock* kelLoggingWrapperInstanceLock;

    LoggingWrapper();
    LoggingWrapper(LoggingWrapper const&) = delete;
    LoggingWrapper& operator=(LoggingWrapper const&) = delete;

    int get_level() const;
    void set_level(int level);

    void trace_printf(char const* file, char const* function, int line, int kind,
                      char const* format, ...) KEL_PRINTF_FORMAT(6, 7);
    void trace_v2_printf(TavMwSpiTraceSubsystemHandle_2T handle, TavMwSpiTraceLevelT level,
                         char const* file, char const* function, int line,
                         char const* format, ...) KEL_PRINTF_FORMAT(7, 8);
    void log_printf(char const* function, int severity, int facility, char const* format, ...)
        KEL_PRINTF_FORMAT(5, 6);
    void audit_printf(char const* file, char const* function, int line, int severity,
                      int facility, std::string const& prefix, char const* format, ...)
        KEL_PRINTF_FORMAT(8, 9);

    /// The prefix of a requester's audit records.
    std::string getNetconfLogPrefix(char const* requesterName, int requesterId);

private:
    std::atomic<int> _level;
};

} // namespace Kel

#endif
