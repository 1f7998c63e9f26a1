// Where the stand-in common library sends its records.
//
// The facade (KelLoggingWrapper.h) hands every record it writes to the
// installed sink. By default that is a StreamSink configured from the
// environment:
//   KEL_LOG_LEVEL   the facade's level (default 3: error records, no traces)
//   KEL_LOG_FILE    file that log and trace records are appended to
//                   (default: standard error)
//   KEL_AUDIT_FILE  file that audit records are appended to
//                   (default: wherever log records go)
// A host program may install a sink of its own; tests install a CaptureSink.
#ifndef KEL_LOG_SINK_H
#define KEL_LOG_SINK_H

#include <host/KelHostExport.h>
#include <host/TavMgmtSpi.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Kel {

/// One record as the facade received it, with its text formatted.
struct KEL_HOST_API LogRecord {
    enum class Kind { Trace, TraceV2, Log, Audit };

    Kind kind = Kind::Log;
    std::string file;     ///< source file; empty for log records (not passed)
    std::string function; ///< function name as passed
    int line = 0;         ///< source line; 0 for log records (not passed)
    int severity = -1;    ///< RFC 5424 severity (Log, Audit); -1 otherwise
    int facility = -1;    ///< RFC 5424 facility (Log, Audit); -1 otherwise
    int traceKind = -1;   ///< 9 entry, 10 exit, 0 other (Trace); -1 otherwise
    int traceLevel = -1;  ///< trace level (TraceV2); -1 otherwise
    /// Trace subsystem handle as passed (TraceV2); all zero otherwise.
    TavMwSpiTraceSubsystemHandle_2T handle = {0, 0};
    std::string prefix;   ///< requester prefix (Audit)
    std::string text;     ///< the formatted text
};

/// One record as the facade hands it to a sink: the fields of a LogRecord,
/// with the texts viewed where the facade holds them (its stack, the
/// caller's arguments). Valid during the call only.
struct KEL_HOST_API LogRecordView {
    LogRecord::Kind kind = LogRecord::Kind::Log;
    std::string_view file;
    std::string_view function;
    int line = 0;
    int severity = -1;
    int facility = -1;
    int traceKind = -1;
    int traceLevel = -1;
    TavMwSpiTraceSubsystemHandle_2T handle = {0, 0};
    std::string_view prefix;
    std::string_view text;

    /// The same record with its own copies of the texts.
    LogRecord record() const;
};

/// How far the audit records written to a regular file are known durable:
/// each numbered as written, and synced once a sync that began after it
/// succeeded. A record covered by a failed sync is never assured again (a
/// later sync that succeeds proves nothing of pages the kernel dropped).
/// Kept by a sink under its lock.
struct KEL_HOST_API AuditBacklog {
    unsigned long long written = 0;
    unsigned long long synced = 0;
    unsigned long long failedUpTo = 0; ///< records up to here not assured
    int failure = 0;                   ///< the errno of that failed sync
};

/// Receives every record. Called from any thread; implementations lock.
class KEL_HOST_API LogSink {
public:
    virtual ~LogSink();
    virtual void write(LogRecord const& record) = 0;
    /// What the facade calls for every record. By default the record is
    /// copied and passed to write(); a sink that can use the texts where
    /// they are overrides this, and nothing is copied.
    virtual void writeView(LogRecordView const& record);
    /// Opens the sink's files anew, e.g. after a log rotation renamed them.
    /// Returns what failed (the records then go where they went), or an
    /// empty text; a sink without files of its own does nothing.
    virtual std::string reopen();
    /// Makes the audit records written so far durable: those that went to a
    /// regular file are synced (fdatasync) unless the calling thread's last
    /// audit record is known synced already. Returns 0, or the errno of the
    /// failed sync, also later to a thread whose last record that sync
    /// covered. An audit record whose write failed or fell short is lost
    /// the same way: the thread that wrote it is told that write's errno
    /// (EIO for a short one) until it writes another. A sink without files
    /// of its own has nothing to sync.
    virtual int syncAudit();
    /// Where the audit records go, for the texts that report a failed sync:
    /// e.g. "audit file /var/log/x"; by default "the audit stream".
    virtual std::string auditDestination() const;
};

/// Keeps every record in memory, for tests.
class KEL_HOST_API CaptureSink : public LogSink {
public:
    void write(LogRecord const& record) override;
    std::vector<LogRecord> records() const;
    void clear();

private:
    mutable std::mutex _mutex;
    std::vector<LogRecord> _records;
};

/// Drops every record: the facade still formats them, nothing is written.
/// For benchmarks and fuzzing.
class KEL_HOST_API DiscardSink : public LogSink {
public:
    void write(LogRecord const& /*record*/) override {}
    void writeView(LogRecordView const& /*record*/) override {}
};

/// Writes readable lines: time, severity, facility, where, text. Log and
/// trace records go to one stream, audit records to another (they may be the
/// same). Every record is flushed; an audit record goes to the descriptor
/// at once, and one whose write fails or falls short counts as lost (see
/// LogSink::syncAudit()). Where an audit record lands in a regular
/// file, its write-back to the disk starts at once (sync_file_range) and
/// syncAudit() waits for it (fdatasync). Does not take ownership of the
/// streams.
class KEL_HOST_API StreamSink : public LogSink {
public:
    StreamSink(std::FILE* logStream, std::FILE* auditStream);
    void write(LogRecord const& record) override;
    void writeView(LogRecordView const& record) override;

    /// One record as the line StreamSink writes (without the line feed).
    static std::string format(LogRecord const& record);
    static std::string format(LogRecordView const& record);
    int syncAudit() override;

private:
    std::mutex _syncMutex; ///< one sync at a time; taken before _mutex
    std::mutex _mutex;
    std::FILE* _log;
    std::FILE* _audit;
    AuditBacklog _backlog;
};

/// Writes StreamSink's lines to files that it opens itself (appending,
/// made with mode 0666 less the umask when missing) and opens again on
/// reopen(): after a rotation has renamed a file, the next record goes to a
/// new file of the name. An empty log path is standard error; an empty audit
/// path sends audit records with the log records.
///
/// An audit record is flushed and, where it lands in a regular file (the
/// audit file, the log file, or a standard error redirected to a file), its
/// write-back starts before write returns; syncAudit() makes it durable.
/// reopen() syncs the records of a file before it closes it.
///
/// With journal set, the lines to standard error are written as the journal
/// reads them (sd-daemon(3)): each begins with its priority, "<3>" for an
/// error, "<6>" for information, "<7>" for a trace, in place of the time,
/// which the journal records itself.
class KEL_HOST_API FileSink : public LogSink {
public:
    /// Throws std::runtime_error ("cannot open log file PATH: reason") when
    /// a file cannot be opened.
    FileSink(std::string logPath, std::string auditPath, bool journal = false);
    ~FileSink() override;
    FileSink(FileSink const&) = delete;
    FileSink& operator=(FileSink const&) = delete;

    void write(LogRecord const& record) override;
    void writeView(LogRecordView const& record) override;
    std::string reopen() override;
    int syncAudit() override;
    std::string auditDestination() const override;

    /// A record as the line written to the journal's stream (without the
    /// line feed): "<N>" and StreamSink's line without its time.
    static std::string formatForJournal(LogRecordView const& record);

private:
    std::FILE* auditStream() const;
    void syncClosing(std::FILE* old, unsigned long long upTo);

    std::mutex _syncMutex; ///< one sync or reopen at a time; taken before _mutex
    std::mutex _mutex;
    std::string _logPath;
    std::string _auditPath;
    bool _journal;
    std::FILE* _log = nullptr;   ///< null: standard error
    std::FILE* _audit = nullptr; ///< null: with the log records
    AuditBacklog _backlog;
};

/// Installs the sink that receives every record; null restores the default
/// sink configured from the environment.
KEL_HOST_API void setLogSink(std::shared_ptr<LogSink> sink);
KEL_HOST_API std::shared_ptr<LogSink> logSink();

/// Makes the audit records written so far durable (the installed sink's
/// syncAudit()): a change they record is made only after this returned 0;
/// else the errno of the failed sync.
KEL_HOST_API int syncAuditRecords();

/// Where the installed sink's audit records go (its auditDestination()).
KEL_HOST_API std::string auditDestination();

} // namespace Kel

#endif
