// Kel::LoggingWrapper of the stand-in common library: formats each record
// and hands it to the installed sink (KelLogSink.h).
#include <host/KelLoggingWrapper.h>

#include "KelLogSink.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The formatted text of a record, whatever its length. A text that fits the
// buffer on the stack (as nearly all do) is formatted once, into it; a longer
// one is measured there and formatted again into `spill`, of its size. The
// view is valid while both live.
class Text {
public:
    __attribute__((format(printf, 2, 0))) std::string_view print(char const* format,
                                                                  va_list args)
    {
        if (format == nullptr) {
            return "(null format)";
        }
        va_list attempt;
        va_copy(attempt, args);
        int length = std::vsnprintf(_buffer, sizeof _buffer, format, attempt);
        va_end(attempt);
        if (length < 0) {
            _spill = std::string("(unformattable record) ") + format;
            return _spill;
        }
        if (static_cast<std::size_t>(length) < sizeof _buffer) {
            return std::string_view(_buffer, static_cast<std::size_t>(length));
        }
        _spill.assign(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(&_spill[0], _spill.size(), format, args);
        _spill.resize(static_cast<std::size_t>(length));
        return _spill;
    }

private:
    char _buffer[512];
    std::string _spill;
};

std::string_view orEmpty(char const* text)
{
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// A logging call never throws into its caller: a record that cannot be
// formatted or written (out of memory, a failing sink) is dropped.
void deliver(LogRecordView const& record) noexcept
{
    try {
        std::shared_ptr<LogSink> sink = logSink();
        if (sink) {
            sink->writeView(record);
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

// Formats the text and delivers the record; nothing of it is copied to the
// heap unless the text is longer than the buffer on the stack.
__attribute__((format(printf, 2, 0))) void emit(LogRecordView& record, char const* format,
                                                va_list args)
{
    Text text;
    record.text = text.print(format, args);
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
        LogRecordView record;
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
        LogRecordView record;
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
        LogRecordView record;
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
        LogRecordView record;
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
    static constexpr std::string_view user = "user=";
    static constexpr std::string_view none = "(none)";
    static constexpr std::string_view session = " session=";
    char digits[16];
    std::to_chars_result const id = std::to_chars(digits, digits + sizeof digits, requesterId);
    std::string_view const number(digits, static_cast<std::size_t>(id.ptr - digits));

    // The text is measured first, so that it is built in one allocation.
    std::string_view const name = requesterName != nullptr ? requesterName : std::string_view();
    bool plain = !name.empty();
    std::size_t escapes = 0;
    for (char c : name) {
        plain = plain && plainNameCharacter(c);
        escapes += (c == '"' || c == '\\') ? 1 : 0;
    }
    std::size_t const nameLength = requesterName == nullptr ? none.size()
                                   : plain                  ? name.size()
                                                            : name.size() + escapes + 2;
    std::string prefix(user.size() + nameLength + session.size() + number.size(), '\0');
    char* out = &prefix[0];
    auto put = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    put(user);
    if (requesterName == nullptr) {
        put(none);
    } else if (plain) {
        put(name);
    } else {
        *out++ = '"';
        for (char c : name) {
            if (c == '"' || c == '\\') {
                *out++ = '\\';
            }
            *out++ = c;
        }
        *out++ = '"';
    }
    put(session);
    put(number);
    return prefix;
}

} // namespace Kel
