// Sinks of the stand-in common library and the process-wide sink.
#include "KelLogSink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

namespace Kel {

namespace {

// RFC 5424 severity names; others print as "severity-N".
std::string severityName(int severity)
{
    static char const* const names[] = {"emerg",   "alert",  "crit", "err",
                                        "warning", "notice", "info", "debug"};
    if (severity >= 0 && severity < 8) {
        return names[severity];
    }
    return "severity-" + std::to_string(severity);
}

// RFC 5424 facility names (the usual syslog keywords); others print as
// "facility-N".
std::string facilityName(int facility)
{
    static char const* const names[] = {"kern",  "user",   "mail",     "daemon", "auth",
                                        "syslog", "lpr",   "news",     "uucp",   "cron",
                                        "authpriv", "ftp", "ntp",      "audit",  "alert",
                                        "clock", "local0", "local1",   "local2", "local3",
                                        "local4", "local5", "local6",  "local7"};
    if (facility >= 0 && facility < 24) {
        return names[facility];
    }
    return "facility-" + std::to_string(facility);
}

std::string traceKindName(int kind)
{
    switch (kind) {
    case 9:
        return "entry";
    case 10:
        return "exit";
    case 0:
        return "debug";
    default:
        return "kind-" + std::to_string(kind);
    }
}

// Appends text with every control character (below 0x20, and 0x7f) escaped,
// and the backslash doubled, so that a field never breaks the line and an
// escape in the output is never ambiguous. Bytes from 0x80 up (UTF-8) stay.
void appendEscaped(std::string& out, std::string_view text)
{
    static char const hex[] = "0123456789abcdef";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                out += "\\x";
                out += hex[byte >> 4];
                out += hex[byte & 0xf];
            } else {
                out += c;
            }
        }
    }
}

// UTC, ISO 8601 with milliseconds: 2024-05-01T12:00:00.123Z
std::string timestamp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char buffer[40];
    std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(buffer + length, sizeof buffer - length, ".%03ldZ", now.tv_nsec / 1000000L);
    return buffer;
}

// Where an audit record lands in a regular file, its write-back starts at
// once (sync_file_range), so that the sync a change waits for (syncAudit)
// finds little or nothing left to write, and a record that no change waits
// for (a session opened or closed) reaches the disk promptly all the same.
// A pipe or a socket is left alone (the journal keeps its own promise).
// Returns whether the record counts in the sink's backlog. A failure to
// start shows in the sync; it cannot be reported from here: a record about
// it would come back to this sink.
bool startAuditWriteBack(std::FILE* stream)
{
    int fd = ::fileno(stream);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
}

// The number of the last audit record the thread wrote, and the backlog
// that counted it: the record a change made on this thread waits for.
// lost: the errno of its write when that failed or fell short (the record
// is then lost as if a failed sync had covered it).
struct LastAuditRecord {
    AuditBacklog const* backlog = nullptr;
    unsigned long long number = 0;
    int lost = 0;
};
thread_local LastAuditRecord lastAuditRecord;

// Counts an audit record just written to a regular file (the sink's lock
// held) as the calling thread's last.
void countAuditRecord(AuditBacklog& backlog)
{
    ++backlog.written;
    lastAuditRecord = {&backlog, backlog.written, 0};
}

// Writes an audit record's line to stream, after whatever the stream still
// buffers: 0 when every byte of it was taken, else the errno of the call
// that failed. The line goes to the descriptor itself, so that a write the
// kernel takes short is seen (stdio would quietly write the rest): the rest
// is still written, to keep the file's lines whole, but the record counts
// as failed (EIO when nothing else failed), since no one can tell how much
// of it will reach the disk.
int writeAuditLine(std::FILE* stream, std::string const& line)
{
    if (std::fflush(stream) != 0) {
        return errno != 0 ? errno : EIO;
    }
    int fd = ::fileno(stream);
    if (fd < 0) {
        return EBADF;
    }
    bool whole = true;
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue; // nothing written
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        whole = whole && static_cast<std::size_t>(n) == line.size();
        done += static_cast<std::size_t>(n);
    }
    return whole ? 0 : EIO;
}

// Writes an audit record (the sink's lock held) and notes it as the calling
// thread's last: counted in the backlog where it landed in a regular file,
// lost with its errno where its write failed.
void writeAuditRecord(AuditBacklog& backlog, std::FILE* stream, std::string const& line)
{
    if (int error = writeAuditLine(stream, line)) {
        lastAuditRecord = {&backlog, backlog.written, error};
    } else if (startAuditWriteBack(stream)) {
        countAuditRecord(backlog);
    } else {
        lastAuditRecord = {&backlog, 0, 0};
    }
}

// A sync covering the records up to upTo ended with error (0: done).
int settleAuditSync(std::mutex& mutex, AuditBacklog& backlog, unsigned long long upTo, int error)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (error != 0) {
        backlog.failedUpTo = std::max(backlog.failedUpTo, upTo);
        backlog.failure = error;
    } else {
        backlog.synced = std::max(backlog.synced, upTo);
    }
    return error;
}

// Syncs the stream that carries the audit records (streamOf(), read under
// the sink's lock) for every record counted so far, unless the thread's
// last record is synced already or was lost to a failed sync. The caller
// holds the sink's sync lock, so the stream stays open while the sink's
// lock is free for the records of other threads. Never retried.
template <typename StreamOf>
int syncAuditBacklog(std::mutex& mutex, AuditBacklog& backlog, StreamOf streamOf)
{
    bool myBacklog = lastAuditRecord.backlog == &backlog;
    if (myBacklog && lastAuditRecord.lost != 0) {
        return lastAuditRecord.lost;
    }
    unsigned long long mine = myBacklog ? lastAuditRecord.number : 0;
    unsigned long long upTo = 0;
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (mine != 0 && mine <= backlog.failedUpTo) {
            return backlog.failure;
        }
        if (backlog.synced >= (mine != 0 ? mine : backlog.written)) {
            return 0;
        }
        upTo = backlog.written;
        std::FILE* stream = streamOf();
        fd = stream != nullptr ? ::fileno(stream) : -1;
    }
    int error = fd < 0 ? EBADF : ::fdatasync(fd) != 0 ? errno : 0;
    return settleAuditSync(mutex, backlog, upTo, error);
}

std::FILE* openForAppend(char const* variable)
{
    char const* path = std::getenv(variable);
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    std::FILE* stream = std::fopen(path, "ae"); // append, close-on-exec
    if (stream == nullptr) {
        std::string line = std::string("kel_common: cannot open ") + variable + " '";
        appendEscaped(line, path);
        line += "': ";
        line += std::strerror(errno);
        line += "; writing those records to standard error\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    return stream;
}

// The default sink, made once from the environment on first use and never
// destroyed (records may still be written while the process exits).
std::shared_ptr<LogSink> const& defaultSink()
{
    static auto const* sink = [] {
        std::FILE* log = openForAppend("KEL_LOG_FILE");
        if (log == nullptr) {
            log = stderr;
        }
        std::FILE* audit = openForAppend("KEL_AUDIT_FILE");
        if (audit == nullptr) {
            audit = log;
        }
        return new std::shared_ptr<LogSink>(std::make_shared<StreamSink>(log, audit));
    }();
    return *sink;
}

struct Installed {
    std::mutex mutex;
    std::shared_ptr<LogSink> sink;
};

Installed& installed()
{
    static auto* state = new Installed(); // never destroyed, see defaultSink()
    return *state;
}

} // namespace

LogRecord LogRecordView::record() const
{
    LogRecord copy;
    copy.kind = kind;
    copy.file = file;
    copy.function = function;
    copy.line = line;
    copy.severity = severity;
    copy.facility = facility;
    copy.traceKind = traceKind;
    copy.traceLevel = traceLevel;
    copy.handle = handle;
    copy.prefix = prefix;
    copy.text = text;
    return copy;
}

namespace {

LogRecordView viewOf(LogRecord const& record)
{
    LogRecordView view;
    view.kind = record.kind;
    view.file = record.file;
    view.function = record.function;
    view.line = record.line;
    view.severity = record.severity;
    view.facility = record.facility;
    view.traceKind = record.traceKind;
    view.traceLevel = record.traceLevel;
    view.handle = record.handle;
    view.prefix = record.prefix;
    view.text = record.text;
    return view;
}

} // namespace

LogSink::~LogSink() = default;

void LogSink::writeView(LogRecordView const& record)
{
    write(record.record());
}

void CaptureSink::write(LogRecord const& record)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _records.push_back(record);
}

std::vector<LogRecord> CaptureSink::records() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _records;
}

void CaptureSink::clear()
{
    std::lock_guard<std::mutex> guard(_mutex);
    _records.clear();
}

StreamSink::StreamSink(std::FILE* logStream, std::FILE* auditStream)
    : _log(logStream), _audit(auditStream)
{
}

// One line per record, fields separated by blanks:
//   <UTC time> <severity or TRACE> <facility or trace kind/level> <where>: [<prefix>: ]<text>
// e.g.
//   2024-05-01T12:00:00.123Z err user processParameters: Data store ...
//   2024-05-01T12:00:00.123Z info audit datastore@/src/X.cpp:310: user=alice session=42: Invoke ...
//   2024-05-01T12:00:00.123Z TRACE entry execute@/src/X.cpp:88:  >>
//   2024-05-01T12:00:00.123Z TRACE level-14 execute@/src/X.cpp:88:  >>
// <where> is function@file:line, or the function alone when no file was
// passed (log records). Every field is escaped (see appendEscaped).
std::string StreamSink::format(LogRecord const& record)
{
    return format(viewOf(record));
}

std::string StreamSink::format(LogRecordView const& record)
{
    std::string line = timestamp();
    line += ' ';
    switch (record.kind) {
    case LogRecord::Kind::Trace:
        line += "TRACE " + traceKindName(record.traceKind);
        break;
    case LogRecord::Kind::TraceV2:
        line += "TRACE level-" + std::to_string(record.traceLevel);
        break;
    case LogRecord::Kind::Log:
    case LogRecord::Kind::Audit:
        line += severityName(record.severity) + ' ' + facilityName(record.facility);
        break;
    }
    line += ' ';
    appendEscaped(line, record.function.empty() ? std::string_view("?") : record.function);
    if (!record.file.empty()) {
        line += '@';
        appendEscaped(line, record.file);
        line += ':' + std::to_string(record.line);
    }
    line += ": ";
    if (record.kind == LogRecord::Kind::Audit) {
        appendEscaped(line, record.prefix);
        line += ": ";
    }
    appendEscaped(line, record.text);
    return line;
}

void StreamSink::write(LogRecord const& record)
{
    writeView(viewOf(record));
}

void StreamSink::writeView(LogRecordView const& record)
{
    std::string line = format(record);
    line += '\n';
    std::FILE* stream = record.kind == LogRecord::Kind::Audit ? _audit : _log;
    if (stream == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(_mutex);
    if (record.kind == LogRecord::Kind::Audit) {
        writeAuditRecord(_backlog, stream, line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

int StreamSink::syncAudit()
{
    std::lock_guard<std::mutex> syncing(_syncMutex);
    return syncAuditBacklog(_mutex, _backlog, [this] { return _audit; });
}

std::string LogSink::reopen() { return std::string(); }

int LogSink::syncAudit() { return 0; }

std::string LogSink::auditDestination() const { return "the audit stream"; }

namespace {

std::FILE* openFile(std::string const& path, char const* what)
{
    std::FILE* stream = std::fopen(path.c_str(), "ae"); // append, close-on-exec
    if (stream == nullptr) {
        throw std::runtime_error(std::string("cannot open ") + what + " " + path + ": " +
                                 std::strerror(errno));
    }
    std::setvbuf(stream, nullptr, _IOLBF, 0);
    return stream;
}

} // namespace

FileSink::FileSink(std::string logPath, std::string auditPath, bool journal)
    : _logPath(std::move(logPath)), _auditPath(std::move(auditPath)), _journal(journal)
{
    if (!_logPath.empty()) {
        _log = openFile(_logPath, "log file");
    }
    if (!_auditPath.empty()) {
        try {
            _audit = openFile(_auditPath, "audit file");
        } catch (...) {
            if (_log != nullptr) {
                std::fclose(_log);
            }
            throw;
        }
    }
}

FileSink::~FileSink()
{
    if (_log != nullptr) {
        std::fclose(_log);
    }
    if (_audit != nullptr) {
        std::fclose(_audit);
    }
}

std::string FileSink::formatForJournal(LogRecordView const& record)
{
    int priority = 7; // traces
    if ((record.kind == LogRecord::Kind::Log || record.kind == LogRecord::Kind::Audit) &&
        record.severity >= 0 && record.severity <= 7) {
        priority = record.severity;
    }
    std::string line = StreamSink::format(record);
    // The journal stamps each line itself: the time is left out.
    std::size_t blank = line.find(' ');
    return "<" + std::to_string(priority) + ">" + line.substr(blank + 1);
}

void FileSink::write(LogRecord const& record) { writeView(viewOf(record)); }

void FileSink::writeView(LogRecordView const& record)
{
    bool audit = record.kind == LogRecord::Kind::Audit && !_auditPath.empty();
    bool toStderr = !audit && _logPath.empty();
    std::string line = toStderr && _journal ? formatForJournal(record) : StreamSink::format(record);
    line += '\n';
    std::lock_guard<std::mutex> guard(_mutex);
    std::FILE* stream = audit ? _audit : toStderr ? stderr : _log;
    if (record.kind == LogRecord::Kind::Audit) {
        writeAuditRecord(_backlog, stream, line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

std::FILE* FileSink::auditStream() const
{
    if (!_auditPath.empty()) {
        return _audit;
    }
    return _logPath.empty() ? stderr : _log;
}

std::string FileSink::auditDestination() const
{
    if (!_auditPath.empty()) {
        return "audit file " + _auditPath;
    }
    return _logPath.empty() ? std::string("standard error") : "log file " + _logPath;
}

int FileSink::syncAudit()
{
    std::lock_guard<std::mutex> syncing(_syncMutex);
    return syncAuditBacklog(_mutex, _backlog, [this] { return auditStream(); });
}

// Each file is opened anew before the old stream is closed; one that cannot
// be opened keeps its old stream. The audit records of a stream closed here
// are synced first; a failed sync fails the syncAudit() of the records it
// covered.
std::string FileSink::reopen()
{
    std::lock_guard<std::mutex> syncing(_syncMutex);
    std::string problems;
    for (auto [path, stream, what] : {std::make_tuple(&_logPath, &_log, "log file"),
                                      std::make_tuple(&_auditPath, &_audit, "audit file")}) {
        if (path->empty()) {
            continue;
        }
        std::FILE* fresh = nullptr;
        try {
            fresh = openFile(*path, what);
        } catch (std::exception const& e) {
            problems += (problems.empty() ? "" : "; ") + std::string(e.what());
            continue;
        }
        bool carriesAudit = stream == &_audit || _auditPath.empty();
        std::FILE* old = nullptr;
        unsigned long long written = 0;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            old = *stream;
            *stream = fresh;
            written = _backlog.written;
        }
        if (carriesAudit) {
            syncClosing(old, written);
        }
        std::fclose(old);
    }
    return problems;
}

// The audit records counted up to upTo went to old, about to be closed.
void FileSink::syncClosing(std::FILE* old, unsigned long long upTo)
{
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_backlog.synced >= upTo) {
            return;
        }
    }
    int error = ::fdatasync(::fileno(old)) != 0 ? errno : 0;
    settleAuditSync(_mutex, _backlog, upTo, error);
}

void setLogSink(std::shared_ptr<LogSink> sink)
{
    Installed& state = installed();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.sink = std::move(sink);
}

std::shared_ptr<LogSink> logSink()
{
    {
        Installed& state = installed();
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.sink) {
            return state.sink;
        }
    }
    return defaultSink();
}

int syncAuditRecords() { return logSink()->syncAudit(); }

std::string auditDestination() { return logSink()->auditDestination(); }

} // namespace Kel
