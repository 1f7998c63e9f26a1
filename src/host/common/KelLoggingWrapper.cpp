// Kel::LoggingWrapper of the stand-in common library: formats each record
// and hands it to the installed sink (KelLogSink.h).
#include <host/KelLoggingWrapper.h>

#include "KelLogSink.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace Kel {

namespace {

// Zero-initialised storage of a pthread mutex is PTHREAD_MUTEX_INITIALIZER on
// glibc, and the pointer below is constant-initialised; instance() therefore
// works even from another library's static initialisers.
KelThreadLock instanceLock;

constexpr int defaultLevel = 3;

// KEL_LOG_LEVEL as a whole decimal integer (surrounding blanks allowed);
// anything else, or a value outside int, leaves the default.
int levelFromEnvironment()
{
    char const* value = std::getenv("KEL_LOG_LEVEL");
    if (value == nullptr) {
        return defaultLevel;
    }
    errno = 0;
    char* end = nullptr;
    long level = std::strtol(value, &end, 10);
    if (end == value || errno == ERANGE || level < INT_MIN || level > INT_MAX) {
        return defaultLevel;
    }
    while (*end == ' ' || *end == '\t') {
        ++end;
    }
    return *end == '\0' ? static_cast<int>(level) : defaultLevel;
}

// The whole formatted text, whatever its length. A text that fits the buffer
// on the stack (as nearly all do) is formatted once; a longer one is measured
// there and formatted again into a string of its size.
__attribute__((format(printf, 1, 0))) std::string formatText(char const* format, va_list args)
{
    if (format == nullptr) {
        return "(null format)";
    }
    char buffer[512];
    va_list attempt;
    va_copy(attempt, args);
    int length = std::vsnprintf(buffer, sizeof buffer, format, attempt);
    va_end(attempt);
    if (length < 0) {
        return std::string("(unformattable record) ") + format;
    }
    if (static_cast<std::size_t>(length) < sizeof buffer) {
        return std::string(buffer, static_cast<std::size_t>(length));
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string orEmpty(char const* text) { return text != nullptr ? std::string(text) : std::string(); }

// A logging call never throws into its caller: a record that cannot be
// formatted or written (out of memory, a failing sink) is dropped.
void deliver(LogRecord const& record) noexcept
{
    try {
        std::shared_ptr<LogSink> sink = logSink();
        if (sink) {
            sink->write(record);
        }
    } catch (...) {
    }
}

// Characters that a requester name may show unquoted in the audit prefix.
bool plainNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-' || c == '@';
}

} // namespace

std::atomic<LoggingWrapper*> LoggingWrapper::theInstance{nullptr};
KelThreadLock* LoggingWrapper::kelLoggingWrapperInstanceLock = &instanceLock;

LoggingWrapper::LoggingWrapper() : _level(levelFromEnvironment()) {}

int LoggingWrapper::get_level() const { return _level.load(std::memory_order_relaxed); }

void LoggingWrapper::set_level(int level) { _level.store(level, std::memory_order_relaxed); }

namespace {

// Formats the text and delivers the record.
__attribute__((format(printf, 2, 0))) void emit(LogRecord& record, char const* format,
                                                va_list args)
{
    record.text = formatText(format, args);
    deliver(record);
}

} // namespace

void LoggingWrapper::trace_printf(char const* file, char const* function, int line, int kind,
                                  char const* format, ...)
{
    va_list args;
    va_start(args, format);
    // A logging call never throws into its caller: a record that cannot
    // be made (out of memory) is dropped.
    try {
        LogRecord record;
        record.kind = LogRecord::Kind::Trace;
        record.file = orEmpty(file);
        record.function = orEmpty(function);
        record.line = line;
        record.traceKind = kind;
        emit(record, format, args);
    } catch (...) {
    }
    va_end(args);
}

void LoggingWrapper::trace_v2_printf(TavMwSpiTraceSubsystemHandle_2T handle,
                                     TavMwSpiTraceLevelT level, char const* file,
                                     char const* function, int line, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    try {
        LogRecord record;
        record.kind = LogRecord::Kind::TraceV2;
        record.handle = handle;
        record.file = orEmpty(file);
        record.function = orEmpty(function);
        record.line = line;
        record.traceLevel = level;
        emit(record, format, args);
    } catch (...) {
    }
    va_end(args);
}

void LoggingWrapper::log_printf(char const* function, int severity, int facility,
                                char const* format, ...)
{
    va_list args;
    va_start(args, format);
    try {
        LogRecord record;
        record.kind = LogRecord::Kind::Log;
        record.function = orEmpty(function);
        record.severity = severity;
        record.facility = facility;
        emit(record, format, args);
    } catch (...) {
    }
    va_end(args);
}

void LoggingWrapper::audit_printf(char const* file, char const* function, int line,
                                  int severity, int facility, std::string const& prefix,
                                  char const* format, ...)
{
    va_list args;
    va_start(args, format);
    try {
        LogRecord record;
        record.kind = LogRecord::Kind::Audit;
        record.file = orEmpty(file);
        record.function = orEmpty(function);
        record.line = line;
        record.severity = severity;
        record.facility = facility;
        record.prefix = prefix;
        emit(record, format, args);
    } catch (...) {
    }
    va_end(args);
}

// "user=alice session=42". A name made of other characters than letters,
// digits and . _ - @ is quoted ("user=\"bob smith\"", with " and \ escaped),
// so that a name cannot pose as further fields; a null name gives the
// placeholder "user=(none)", which no quoted or plain name can equal.
// Control characters are left to the sink, which escapes them.
std::string LoggingWrapper::getNetconfLogPrefix(char const* requesterName, int requesterId)
{
    std::string prefix = "user=";
    if (requesterName == nullptr) {
        prefix += "(none)";
    } else {
        std::string_view const name(requesterName);
        bool plain = !name.empty();
        for (char c : name) {
            plain = plain && plainNameCharacter(c);
        }
        if (plain) {
            prefix += name;
        } else {
            prefix += '"';
            for (char c : name) {
                if (c == '"' || c == '\\') {
                    prefix += '\\';
                }
                prefix += c;
            }
            prefix += '"';
        }
    }
    prefix += " session=";
    prefix += std::to_string(requesterId);
    return prefix;
}

} // namespace Kel
