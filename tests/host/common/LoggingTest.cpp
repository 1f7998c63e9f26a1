// The logging facade and its sinks: record fields, untruncated formatting,
// the StreamSink line format and its escaping, whole lines from many threads,
// the audit records' sync, and configuration from the environment (in child
// processes, since the default sink and the level are read once per process).
#include <host/KelCommon.h>
#include <host/KelLoggingWrapper.h>

#include "KelLogSink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Kel::LogRecord;
using Kel::LoggingWrapper;

// Reads the whole file as bytes. A path that cannot be opened gives an empty string, so a missing
// output file shows up as a mismatch in the caller's comparison rather than as an exception.
std::string readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits at each line feed and drops the feeds. A trailing feed adds no empty last line: "a\nb\n"
// gives {"a","b"} and "a\n\nb" gives {"a","","b"}. An empty text gives no lines, which lets
// callers check exact line counts.
std::vector<std::string> splitLines(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start)); // an unterminated last line
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Reads back everything written so far to a stream opened for update, such as a tmpfile the sink
// has been writing to.
std::string readStream(std::FILE* stream)
{
    std::fflush(stream);
    // The sink's writes leave the position at the end. Rewinding makes fread start from the first
    // byte, so the reader sees every line written and not an empty tail.
    std::rewind(stream);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
        text.append(buffer, n);
    }
    return text;
}

// Whether line starts with a UTC timestamp and a blank, as in
// "2024-05-01T12:00:00.123Z ".
bool startsWithTimestamp(std::string const& line)
{
    // A 25-character pattern in which 'd' matches any ASCII digit and every other character must
    // match exactly. Its length is why afterTimestamp cuts at 25.
    std::string const shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
    if (line.size() < shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The line after its timestamp; fails the test when there is none.
std::string afterTimestamp(std::string const& line)
{
    EXPECT_TRUE(startsWithTimestamp(line)) << line.substr(0, 200);
    // A line shorter than the pattern gives an empty string instead of letting substr throw. The
    // failed EXPECT above has already reported it.
    return line.size() >= 25 ? line.substr(25) : std::string();
}

// A nameless temporary file that is both written and read back through the same stream, and closed
// when the object goes.
struct TmpFile {
    std::FILE* stream = std::tmpfile();
    TmpFile() { EXPECT_NE(stream, nullptr); }
    ~TmpFile() { std::fclose(stream); }
};

// Each test gets a new CaptureSink through the member initializer. It is installed before the test
// runs, so every record the facade emits during the test lands there.
class HostLogging : public testing::Test {
protected:
    void SetUp() override
    {
        Kel::setLogSink(capture);
        // The level belongs to the process-wide instance. It is saved here so that tests that
        // change it cannot leak their value into later tests.
        savedLevel = LoggingWrapper::instance()->get_level();
    }
    void TearDown() override
    {
        LoggingWrapper::instance()->set_level(savedLevel);
        // Unhooks this fixture's capture so later tests, including ones that install their own
        // sinks, do not keep writing into it.
        Kel::setLogSink(nullptr);
    }

    std::shared_ptr<Kel::CaptureSink> capture = std::make_shared<Kel::CaptureSink>();
    int savedLevel = 0;
};

TEST_F(HostLogging, InstanceIsCreatedOnceAndPublished)
{
    LoggingWrapper* first = LoggingWrapper::instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(LoggingWrapper::instance(), first);
    // theInstance is an atomic pointer, and the one that was published must be the same object
    // instance() returns.
    EXPECT_EQ(LoggingWrapper::theInstance.load(), first);
    ASSERT_NE(LoggingWrapper::kelLoggingWrapperInstanceLock, nullptr);
    // The lock must exist once instance() has run, and it must be free for this thread to take and
    // release.
    LoggingWrapper::kelLoggingWrapperInstanceLock->lock();
    LoggingWrapper::kelLoggingWrapperInstanceLock->unlock();
}

TEST_F(HostLogging, LevelCanBeSet)
{
    // Both a high value and 0 are stored and read back unchanged; TearDown puts the saved level
    // back.
    LoggingWrapper::instance()->set_level(8);
    EXPECT_EQ(LoggingWrapper::instance()->get_level(), 8);
    LoggingWrapper::instance()->set_level(0);
    EXPECT_EQ(LoggingWrapper::instance()->get_level(), 0);
}

// The facade does not filter: callers test the level.
TEST_F(HostLogging, RecordsCarryEveryField)
{
    LoggingWrapper* log = LoggingWrapper::instance();
    log->set_level(0);
    log->trace_printf("a.cpp", "entryFn", 11, LoggingWrapper::TRACE_ENTRY, " >> ");
    log->trace_v2_printf(Kel::Trace::Netconf, 14, "b.cpp", "debugFn", 22, "n=%d s=%s", 5, "x");
    log->log_printf("errorFn", 3, 1, "retval=%d.", -6);
    log->audit_printf("c.cpp", "auditFn", 33, 6, 13, log->getNetconfLogPrefix("alice", 42),
                      "Invoke copyConfig(): source: %s, target: %s", "running", "startup");

    std::vector<LogRecord> records = capture->records();
    ASSERT_EQ(records.size(), 4u);

    EXPECT_EQ(records[0].kind, LogRecord::Kind::Trace);
    EXPECT_EQ(records[0].file, "a.cpp");
    EXPECT_EQ(records[0].function, "entryFn");
    EXPECT_EQ(records[0].line, 11);
    // TRACE_ENTRY arrives as traceKind 9, the value the StreamSink tests below print as "entry".
    EXPECT_EQ(records[0].traceKind, 9);
    // Fields that a record's kind does not use are -1 rather than 0, so a real 0 (severity emerg,
    // facility kern) stays distinguishable.
    EXPECT_EQ(records[0].traceLevel, -1);
    EXPECT_EQ(records[0].severity, -1);
    EXPECT_EQ(records[0].facility, -1);
    EXPECT_EQ(records[0].text, " >> ");

    EXPECT_EQ(records[1].kind, LogRecord::Kind::TraceV2);
    EXPECT_EQ(records[1].file, "b.cpp");
    EXPECT_EQ(records[1].function, "debugFn");
    EXPECT_EQ(records[1].line, 22);
    EXPECT_EQ(records[1].traceLevel, 14);
    EXPECT_EQ(records[1].traceKind, -1);
    EXPECT_EQ(records[1].text, "n=5 s=x");
    // The handle as the caller passed it, so a wrong subsystem shows.
    EXPECT_EQ(records[1].handle.subsystemId, Kel::Trace::Netconf.subsystemId);
    EXPECT_EQ(records[1].handle.context, Kel::Trace::Netconf.context);
    EXPECT_NE(records[1].handle.subsystemId, records[0].handle.subsystemId);

    EXPECT_EQ(records[2].kind, LogRecord::Kind::Log);
    EXPECT_EQ(records[2].file, "");
    EXPECT_EQ(records[2].function, "errorFn");
    EXPECT_EQ(records[2].line, 0);
    EXPECT_EQ(records[2].severity, 3);
    EXPECT_EQ(records[2].facility, 1);
    EXPECT_EQ(records[2].traceKind, -1);
    EXPECT_EQ(records[2].traceLevel, -1);
    EXPECT_EQ(records[2].text, "retval=-6.");

    EXPECT_EQ(records[3].kind, LogRecord::Kind::Audit);
    EXPECT_EQ(records[3].file, "c.cpp");
    EXPECT_EQ(records[3].function, "auditFn");
    EXPECT_EQ(records[3].line, 33);
    EXPECT_EQ(records[3].severity, 6);
    EXPECT_EQ(records[3].facility, 13);
    // The audit prefix is kept apart from the text; only the sink joins the two.
    EXPECT_EQ(records[3].prefix, "user=alice session=42");
    EXPECT_EQ(records[3].text, "Invoke copyConfig(): source: running, target: startup");
}

TEST_F(HostLogging, LongTextIsNotTruncated)
{
    // 100 KiB of text, well past any fixed formatting buffer.
    std::string big(100 * 1024, 'a');
    for (std::size_t i = 0; i < big.size(); i += 97) {
        // Marker letters b through u every 97 bytes (i = 97 gives 97 % 20 = 17, so 's'). A chunk
        // that is dropped, repeated or reordered in the middle changes the text, not only its
        // length.
        big[i] = static_cast<char>('b' + i % 20);
    }
    LoggingWrapper::instance()->log_printf("f", 3, 1, "<%s>", big.c_str());
    // Two copies around a separator, about 200 KiB in one record, test formatting with more than
    // one long argument.
    LoggingWrapper::instance()->trace_printf("f.cpp", "f", 1, 0, "%s|%s", big.c_str(), big.c_str());
    std::vector<LogRecord> records = capture->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "<" + big + ">");
    EXPECT_EQ(records[1].text, big + "|" + big);
}

// Every field of a record in one line, for comparing two records.
std::string describe(LogRecord const& record)
{
    // Joins every field with '|', with kind as its number, so a single EXPECT_EQ compares whole
    // records and its failure message shows which field differs.
    return std::to_string(static_cast<int>(record.kind)) + "|" + record.file + "|" +
           record.function + "|" + std::to_string(record.line) + "|" +
           std::to_string(record.severity) + "|" + std::to_string(record.facility) + "|" +
           std::to_string(record.traceKind) + "|" + std::to_string(record.traceLevel) + "|" +
           std::to_string(record.handle.subsystemId) + "|" +
           std::to_string(record.handle.context) + "|" + record.prefix + "|" + record.text;
}

// Takes the records as the facade hands them over, without the copy that
// write() receives.
class ViewSink : public Kel::LogSink {
public:
    // Counts calls that got a copied record. The test expects none, meaning every record reached
    // this sink only through writeView.
    void write(LogRecord const& /*record*/) override { ++copies; }
    // view.record() copies the view into an owning LogRecord, so the stored records outlive the
    // facade's buffers.
    void writeView(Kel::LogRecordView const& view) override { records.push_back(view.record()); }

    std::vector<LogRecord> records;
    int copies = 0;
};

// The same calls give the same records to a sink that reads the facade's
// views and to one that gets copies: texts shorter than, as long as and
// longer than the facade's buffer, a prefix with a NUL inside, null names.
TEST_F(HostLogging, ViewsCarryWhatCopiesCarry)
{
    auto emit = [] {
        LoggingWrapper* log = LoggingWrapper::instance();
        // Seven lengths with four calls each give the 28 records counted below, in the order
        // trace, trace_v2, log, audit per length.
        for (std::size_t length : {0, 1, 510, 511, 512, 513, 4096}) {
            std::string const text(length, 'x');
            log->trace_printf("a.cpp", "entryFn", 11, LoggingWrapper::TRACE_OTHER, "%s",
                              text.c_str());
            // Null file and function names must come out the same both ways.
            log->trace_v2_printf(Kel::Trace::Netconf, 14, nullptr, nullptr, 22, "<%s>",
                                 text.c_str());
            log->log_printf("errorFn", 3, 1, "%s", text.c_str());
            // The explicit length of 8 keeps the NUL and the "b" after it; building from the bare
            // literal would stop at the NUL and give 6 bytes.
            log->audit_printf("c.cpp", "auditFn", 33, 6, 13, std::string("user=a\0b", 8),
                              "%s.", text.c_str());
        }
    };
    emit();
    // The records of the first run, which the capture sink received as copies through write().
    std::vector<LogRecord> const copied = capture->records();

    auto views = std::make_shared<ViewSink>();
    Kel::setLogSink(views);
    emit();
    // Puts the fixture's capture back so TearDown unhooks the sink it installed.
    Kel::setLogSink(capture);

    EXPECT_EQ(views->copies, 0);
    ASSERT_EQ(views->records.size(), copied.size());
    ASSERT_EQ(copied.size(), 28u);
    for (std::size_t i = 0; i < copied.size(); ++i) {
        EXPECT_EQ(describe(views->records[i]), describe(copied[i])) << i;
    }
    // Index 27 is the audit call of the last length, 4096: its prefix keeps all 8 bytes, the NUL
    // included.
    EXPECT_EQ(copied[27].prefix.size(), 8u);
    EXPECT_EQ(copied[27].text, std::string(4096, 'x') + ".");
    // Index 25 is the trace_v2 call of length 4096: "<", 4096 x's and ">" make 4098 characters,
    // built here by overwriting the first and last of 4098 x's.
    EXPECT_EQ(copied[25].text, std::string(4098, 'x').replace(0, 1, "<").replace(4097, 1, ">"));
}

TEST_F(HostLogging, PercentSignsInArgumentsStayText)
{
    // Conversion specifiers and a doubled percent inside an argument passed through "%s" must come
    // out literally, not be read as a format.
    char const* outside = "100% %s %n %d%%";
    LoggingWrapper::instance()->audit_printf("f.cpp", "f", 1, 6, 13, "p", "%s", outside);
    std::vector<LogRecord> records = capture->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, outside);
}

TEST_F(HostLogging, NetconfLogPrefix)
{
    LoggingWrapper* log = LoggingWrapper::instance();
    EXPECT_EQ(log->getNetconfLogPrefix("alice", 42), "user=alice session=42");
    EXPECT_EQ(log->getNetconfLogPrefix("op.admin@site-1", -1), "user=op.admin@site-1 session=-1");
    // A null user prints bare as "(none)". The literal string "(none)" below is quoted, so the two
    // cases can be told apart.
    EXPECT_EQ(log->getNetconfLogPrefix(nullptr, 7), "user=(none) session=7");
    // An empty name is quoted so the field is never blank.
    EXPECT_EQ(log->getNetconfLogPrefix("", 7), "user=\"\" session=7");
    EXPECT_EQ(log->getNetconfLogPrefix("(none)", 7), "user=\"(none)\" session=7");
    // A blank forces quotes, so a name that itself holds "session=" cannot pass for the real
    // session field.
    EXPECT_EQ(log->getNetconfLogPrefix("bob session=1", 7), "user=\"bob session=1\" session=7");
    // Inside quotes, a double quote and a backslash each get a backslash.
    EXPECT_EQ(log->getNetconfLogPrefix("a\"b\\c", 7), "user=\"a\\\"b\\\\c\" session=7");
    EXPECT_EQ(log->getNetconfLogPrefix("\"\"", INT_MIN), "user=\"\\\"\\\"\" session=-2147483648");
    // The session prints as a signed int across its whole range, INT_MIN included above.
    EXPECT_EQ(log->getNetconfLogPrefix("x", INT_MAX), "user=x session=2147483647");
}

TEST(HostStreamSinkFormat, OneLinePerRecordWithEscapes)
{
    TmpFile logFile;
    TmpFile auditFile;
    // Log, trace and trace_v2 records go to the first stream and audit records to the second; the
    // counts below are 4 and 1 out of 5 writes.
    Kel::StreamSink sink(logFile.stream, auditFile.stream);

    LogRecord log;
    log.kind = LogRecord::Kind::Log;
    log.function = "process\nParameters";
    log.severity = 3;
    log.facility = 1;
    // Carries a line feed, a carriage return, an ESC sequence, DEL, a backslash and a tab. Each is
    // escaped on the line: named escapes where they exist, \xNN otherwise, and the backslash
    // doubled so an escape can't be forged.
    log.text = "line1\nline2\r\x1b[31m\x7f\\ end\t";
    sink.write(log);

    LogRecord trace;
    trace.kind = LogRecord::Kind::Trace;
    trace.file = "/src/X.cpp";
    trace.function = "execute";
    trace.line = 88;
    trace.traceKind = 10;
    trace.text = " << ";
    sink.write(trace);

    // The copy keeps file, function, line and text; only the kind and the two levels differ, so
    // the lines differ only in "exit" versus "level-14".
    LogRecord traceV2 = trace;
    traceV2.kind = LogRecord::Kind::TraceV2;
    traceV2.traceKind = -1;
    traceV2.traceLevel = 14;
    sink.write(traceV2);

    LogRecord audit;
    audit.kind = LogRecord::Kind::Audit;
    audit.file = "/src/X.cpp";
    audit.function = "invoke";
    audit.line = 310;
    audit.severity = 6;
    audit.facility = 13;
    // The escaping applies to the prefix too: its line feed becomes \n while its quotes stay as
    // they are.
    audit.prefix = "user=\"eve\n2024\" session=1";
    audit.text = "Invoke deleteConfig(): target: startup";
    sink.write(audit);

    LogRecord odd;
    odd.kind = LogRecord::Kind::Log;
    odd.function = "f";
    // Out-of-range severity and facility print as numbers, not names.
    odd.severity = 12;
    odd.facility = 99;
    odd.text = "t";
    sink.write(odd);

    std::vector<std::string> lines = splitLines(readStream(logFile.stream));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(afterTimestamp(lines[0]),
              "err user process\\nParameters: line1\\nline2\\r\\x1b[31m\\x7f\\\\ end\\t");
    EXPECT_EQ(afterTimestamp(lines[1]), "TRACE exit execute@/src/X.cpp:88:  << ");
    EXPECT_EQ(afterTimestamp(lines[2]), "TRACE level-14 execute@/src/X.cpp:88:  << ");
    EXPECT_EQ(afterTimestamp(lines[3]), "severity-12 facility-99 f: t");

    std::vector<std::string> auditLines = splitLines(readStream(auditFile.stream));
    ASSERT_EQ(auditLines.size(), 1u);
    EXPECT_EQ(afterTimestamp(auditLines[0]), "info audit invoke@/src/X.cpp:310: "
                                             "user=\"eve\\n2024\" session=1: "
                                             "Invoke deleteConfig(): target: startup");
    // format() returns the line without a line feed; the feed that ends each line in the file is
    // added when writing.
    EXPECT_EQ(Kel::StreamSink::format(odd).find('\n'), std::string::npos);
}

// The names end where RFC 5424's do: severities 0 to 7, facilities 0 to 23;
// past either end the number is printed.
struct NameBound {
    int severity;
    int facility;
    char const* line;
};

TEST(HostStreamSinkFormat, SeverityAndFacilityNamesAtTheirBounds)
{
    // 0/0 and 7/23 are the first and last named values, 8/24 the first past them, and -1 prints as
    // "severity--1", the hyphen followed by the number's own minus sign.
    for (NameBound const& c : std::vector<NameBound>{{0, 0, "emerg kern f: t"},
                                                     {7, 23, "debug local7 f: t"},
                                                     {8, 24, "severity-8 facility-24 f: t"},
                                                     {-1, -1, "severity--1 facility--1 f: t"}}) {
        // With its kind left at the default, the record formats as a plain log line with no file
        // part.
        LogRecord record;
        record.function = "f";
        record.severity = c.severity;
        record.facility = c.facility;
        record.text = "t";
        EXPECT_EQ(afterTimestamp(Kel::StreamSink::format(record)), c.line);
    }
}

TEST(HostStreamSinkFormat, EveryControlCharacterIsEscaped)
{
    LogRecord record;
    // Every control byte from 0x01 to 0x1f, then DEL; the output may keep blanks and bytes above
    // 0x7f but no other byte below 0x20.
    for (int c = 1; c < 0x20; ++c) {
        record.text += static_cast<char>(c);
    }
    record.text += '\x7f';
    std::string line = Kel::StreamSink::format(record);
    for (char c : line) {
        auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << int(byte);
    }
    // Neighbouring bytes without a short escape appear as consecutive \xNN sequences, showing that
    // each one is escaped separately.
    EXPECT_NE(line.find("\\x01\\x02"), std::string::npos) << line;
    EXPECT_NE(line.find("\\x1f\\x7f"), std::string::npos) << line;
}

// Many threads logging through the facade into one StreamSink: every line
// is one whole record.
TEST(HostStreamSinkThreads, ManyThreadsWriteWholeLines)
{
    TmpFile file;
    // Both streams are the same FILE, so trace and audit lines interleave in one file; 8 threads ×
    // 300 records must give exactly 2400 lines.
    auto sink = std::make_shared<Kel::StreamSink>(file.stream, file.stream);
    Kel::setLogSink(sink);

    constexpr int threads = 8;
    constexpr int perThread = 300;
    auto body = [](int tid, int seq) {
        // Lengths vary from 0 to 2999 per record; for example tid 1, seq 2 gives (131 + 74) % 3000
        // = 205 'b's. The trailing "\nend" must be escaped, or splitLines would count an extra
        // line.
        return std::string(static_cast<std::size_t>((tid * 131 + seq * 37) % 3000), 'a' + tid) +
               "\nend";
    };
    std::vector<std::thread> workers;
    for (int tid = 0; tid < threads; ++tid) {
        workers.emplace_back([tid, &body] {
            for (int seq = 0; seq < perThread; ++seq) {
                std::string text = body(tid, seq);
                // Even sequence numbers take the trace_v2 path and odd ones the audit path, so
                // both kinds compete for the stream.
                if (seq % 2 == 0) {
                    LoggingWrapper::instance()->trace_v2_printf(Kel::Trace::Netconf, 14, "w.cpp",
                                                                "worker", 5, "tid=%d seq=%d %s",
                                                                tid, seq, text.c_str());
                } else {
                    LoggingWrapper::instance()->audit_printf("w.cpp", "worker", 5, 6, 13, "p",
                                                             "tid=%d seq=%d %s", tid, seq,
                                                             text.c_str());
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    Kel::setLogSink(nullptr);

    std::vector<std::string> lines = splitLines(readStream(file.stream));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
    std::set<std::pair<int, int>> seen;
    for (std::string const& line : lines) {
        std::string rest = afterTimestamp(line);
        std::string const traceHead = "TRACE level-14 worker@w.cpp:5: ";
        std::string const auditHead = "info audit worker@w.cpp:5: p: ";
        // The audit head includes the prefix "p" passed by the workers.
        std::string const& head = rest.compare(0, traceHead.size(), traceHead) == 0 ? traceHead
                                                                                     : auditHead;
        ASSERT_EQ(rest.compare(0, head.size(), head), 0) << rest.substr(0, 80);
        int tid = -1;
        int seq = -1;
        ASSERT_EQ(std::sscanf(rest.c_str() + head.size(), "tid=%d seq=%d ", &tid, &seq), 2);
        ASSERT_TRUE(tid >= 0 && tid < threads && seq >= 0 && seq < perThread);
        std::string expected = head + "tid=" + std::to_string(tid) + " seq=" +
                               std::to_string(seq) + " " + body(tid, seq);
        // The last four characters of the expected text are the line feed and "end"; the feed is
        // replaced by the two characters the sink writes for it.
        expected.replace(expected.size() - 4, 1, "\\n");
        EXPECT_EQ(rest, expected);
        // Together with the exact line count, each (tid, seq) pair showing up once means no record
        // was lost, doubled or merged with another.
        EXPECT_TRUE(seen.insert({tid, seq}).second);
    }
}

// --- configuration from the environment, in a child process ---

struct ChildResult {
    // Stays -1 when the helper could not be started or did not exit normally.
    int exitCode = -1;
    std::string out;
    std::string err;
};

class TempDir {
public:
    // mkdtemp fills in the X's in place, giving a new directory only this process created.
    TempDir()
    {
        char templ[] = "/tmp/kel_log_test.XXXXXX";
        char* made = mkdtemp(templ);
        EXPECT_NE(made, nullptr);
        _path = made != nullptr ? made : "/tmp";
    }
    ~TempDir()
    {
        // The directory is removed with its contents through the shell; a failure is only reported
        // on stderr, so a test does not fail during cleanup.
        std::string command = "rm -rf '" + _path + "'";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "could not remove %s\n", _path.c_str());
        }
    }
    // Joins a name under the directory, so `dir / "log"` reads like a path.
    std::string operator/(std::string const& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

// Runs the helper with exactly the given environment; its stdout and stderr
// go to files in dir.
ChildResult runChild(TempDir const& dir, std::vector<std::string> environment)
{
    std::string const outPath = dir / "child.out";
    std::string const errPath = dir / "child.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opens happen in the child before the helper runs, so its stdout and stderr land in
    // fresh, truncated files.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        // The pointers point into the by-value copy of the vector, which lives until the spawn
        // returns. posix_spawn wants char*, hence &entry[0].
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);
    // Copied into a writable array because argv takes char*.
    char path[] = HOST_LOG_ENV_CHILD;
    char* argv[] = {path, nullptr};

    ChildResult result;
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno.
    int rc = posix_spawn(&pid, path, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot run " << path;
    if (rc != 0) {
        return result;
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A helper killed by a signal counts as -1 rather than taking the raw status.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

// The three records the helper writes, after their timestamps.
std::string const childLog = "err user childLog: log record one\\ntwo";
// Two blanks after the colon: the sink writes ": " and the helper's text itself starts with a
// blank.
std::string const childTrace = "TRACE entry childTrace@child.cpp:7:  >> ";
std::string const childAudit = "info audit childAudit@child.cpp:8: user=alice session=42: "
                               "audit record";

// Every line must begin with a timestamp; files that hold a line written before the helper ran, or
// the warning line, are split and checked line by line instead.
std::vector<std::string> withoutTimestamps(std::string const& text)
{
    std::vector<std::string> lines;
    for (std::string const& line : splitLines(text)) {
        lines.push_back(afterTimestamp(line));
    }
    return lines;
}

TEST(HostLoggingEnvironment, LogAndAuditFilesAreAppendedTo)
{
    TempDir dir;
    std::ofstream(dir / "log") << "earlier log line\n";
    std::ofstream(dir / "audit") << "earlier audit line\n";
    // With the level set to 9 and both files named, the helper prints 9 and writes nothing to
    // stderr.
    ChildResult child = runChild(dir, {"KEL_LOG_LEVEL=9", "KEL_LOG_FILE=" + (dir / "log"),
                                       "KEL_AUDIT_FILE=" + (dir / "audit")});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "level=9\n");
    EXPECT_EQ(child.err, "");

    std::vector<std::string> log = splitLines(readFile(dir / "log"));
    ASSERT_EQ(log.size(), 3u);
    // A line written before the helper started stays first, so the files are opened for appending,
    // not truncated.
    EXPECT_EQ(log[0], "earlier log line");
    EXPECT_EQ(afterTimestamp(log[1]), childLog);
    EXPECT_EQ(afterTimestamp(log[2]), childTrace);

    std::vector<std::string> audit = splitLines(readFile(dir / "audit"));
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0], "earlier audit line");
    EXPECT_EQ(afterTimestamp(audit[1]), childAudit);
}

TEST(HostLoggingEnvironment, AuditGoesWithTheLogByDefault)
{
    TempDir dir;
    ChildResult child = runChild(dir, {"KEL_LOG_FILE=" + (dir / "log")});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    // With no KEL_LOG_LEVEL, the level is 3, and with no KEL_AUDIT_FILE, audit lines go to the log
    // file in the order written.
    EXPECT_EQ(child.out, "level=3\n");
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(withoutTimestamps(readFile(dir / "log")),
              (std::vector<std::string>{childLog, childTrace, childAudit}));
}

TEST(HostLoggingEnvironment, StandardErrorByDefault)
{
    TempDir dir;
    // An empty environment sends all three records to stderr.
    ChildResult child = runChild(dir, {});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "level=3\n");
    EXPECT_EQ(withoutTimestamps(child.err),
              (std::vector<std::string>{childLog, childTrace, childAudit}));
}

TEST(HostLoggingEnvironment, UnopenableLogFileFallsBackToStandardError)
{
    TempDir dir;
    std::string const missing = dir / "no/such/dir/log";
    ChildResult child = runChild(dir, {"KEL_LOG_FILE=" + missing, "KEL_AUDIT_FILE=" + (dir / "a")});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    std::vector<std::string> err = splitLines(child.err);
    ASSERT_EQ(err.size(), 3u) << child.err;
    // The warning line has no timestamp and includes the system's error text, then the log and
    // trace records follow it on stderr while the audit file still works.
    EXPECT_EQ(err[0], "kel_common: cannot open KEL_LOG_FILE '" + missing +
                          "': No such file or directory; writing those records to standard error");
    EXPECT_EQ(afterTimestamp(err[1]), childLog);
    EXPECT_EQ(afterTimestamp(err[2]), childTrace);
    EXPECT_EQ(withoutTimestamps(readFile(dir / "a")), (std::vector<std::string>{childAudit}));
}

struct LevelCase {
    char const* name;
    char const* value;
    int level;
};

// Lets gtest show a case by its name in failure output.
void PrintTo(LevelCase const& c, std::ostream* os)
{
    *os << c.name;
}

class HostLoggingLevelEnvironment : public testing::TestWithParam<LevelCase> {};

TEST_P(HostLoggingLevelEnvironment, LevelIsReadOrGarbageIgnored)
{
    TempDir dir;
    // A file is named for the records, so the helper's stdout holds only its level line.
    ChildResult child = runChild(dir, {std::string("KEL_LOG_LEVEL=") + GetParam().value,
                                       "KEL_LOG_FILE=" + (dir / "log")});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "level=" + std::to_string(GetParam().level) + "\n");
}

// Only a whole decimal number fitting in an int is taken, with surrounding blanks allowed and a
// minus sign kept. Anything else, including a value too big for an int, leaves the default 3.
LevelCase const levelCases[] = {
    {"Eight", "8", 8},           {"Zero", "0", 0},         {"Blanks", " 12 ", 12},
    {"Negative", "-1", -1},      {"Empty", "", 3},         {"Word", "abc", 3},
    {"TrailingJunk", "7x", 3},   {"Decimal", "9.5", 3},    {"Hex", "0x10", 3},
    {"TooLarge", "99999999999", 3}};

// The case names become the test names' suffixes, for example
// Values/HostLoggingLevelEnvironment.LevelIsReadOrGarbageIgnored/Eight.
INSTANTIATE_TEST_SUITE_P(Values, HostLoggingLevelEnvironment, testing::ValuesIn(levelCases),
                         [](testing::TestParamInfo<LevelCase> const& levelInfo) {
                             return std::string(levelInfo.param.name);
                         });

// FileSink: files it opens itself and opens again after a rotation.
TEST(HostFileSink, RecordsAfterARotationGoToTheNewFiles)
{
    TempDir dir;
    auto sink = std::make_shared<Kel::FileSink>(dir / "log", dir / "audit");
    Kel::setLogSink(sink);
    LoggingWrapper::instance()->log_printf("before", 3, 1, "%s", "old log");
    LoggingWrapper::instance()->audit_printf("a.cpp", "before", 1, 6, 13, "p", "%s", "old audit");
    // A rename keeps the open descriptors pointing at the same files, now named log.1 and audit.1.
    ASSERT_EQ(std::rename((dir / "log").c_str(), (dir / "log.1").c_str()), 0);
    ASSERT_EQ(std::rename((dir / "audit").c_str(), (dir / "audit.1").c_str()), 0);
    // Written after the rename but before reopen(), so it must still land in log.1.
    LoggingWrapper::instance()->log_printf("between", 3, 1, "%s", "still old");
    // An empty string means both files were opened again by name, creating new log and audit
    // files.
    EXPECT_EQ(sink->reopen(), "");
    LoggingWrapper::instance()->log_printf("after", 3, 1, "%s", "new log");
    LoggingWrapper::instance()->audit_printf("a.cpp", "after", 1, 6, 13, "p", "%s", "new audit");
    Kel::setLogSink(nullptr);

    EXPECT_EQ(withoutTimestamps(readFile(dir / "log.1")),
              (std::vector<std::string>{"err user before: old log", "err user between: still old"}));
    EXPECT_EQ(withoutTimestamps(readFile(dir / "audit.1")),
              (std::vector<std::string>{"info audit before@a.cpp:1: p: old audit"}));
    EXPECT_EQ(withoutTimestamps(readFile(dir / "log")),
              (std::vector<std::string>{"err user after: new log"}));
    EXPECT_EQ(withoutTimestamps(readFile(dir / "audit")),
              (std::vector<std::string>{"info audit after@a.cpp:1: p: new audit"}));
}

TEST(HostFileSink, AFileThatCannotBeOpenedAgainKeepsItsStream)
{
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "logs").c_str(), 0700), 0);
    // An empty audit path; only a log record is written here.
    Kel::FileSink sink(dir / "logs/log", "");
    // Moving the directory away makes the log path unreachable while the open stream now points at
    // gone/log.
    ASSERT_EQ(std::rename((dir / "logs").c_str(), (dir / "gone").c_str()), 0);
    std::string problem = sink.reopen();
    // reopen() reports the failure as text naming the path instead of throwing.
    EXPECT_NE(problem.find("cannot open log file " + (dir / "logs/log")), std::string::npos)
        << problem;
    LogRecord record;
    record.function = "f";
    record.severity = 6;
    record.facility = 1;
    record.text = "kept";
    sink.write(record);
    // After a failed reopen the old stream stays in use, so the record appears in the moved file.
    EXPECT_EQ(withoutTimestamps(readFile(dir / "gone/log")),
              (std::vector<std::string>{"info user f: kept"}));
    // The constructor, unlike reopen(), throws when it cannot open its file.
    EXPECT_THROW(Kel::FileSink(dir / "logs/log", ""), std::runtime_error);
}

// A change waits for its own thread's audit record. A sync that fails
// (here: the audit stream's descriptor made a pipe for the moment, which
// fdatasync refuses with EINVAL) loses every record it covered: the thread
// whose record that was is told so on every later call, though a sync of
// the file would now succeed; a thread with a newer record is not.
TEST(HostStreamSinkAuditSync, ARecordCoveredByAFailedSyncIsNeverAssured)
{
    TempDir dir;
    std::FILE* audit = std::fopen((dir / "audit").c_str(), "a");
    ASSERT_NE(audit, nullptr);
    // A second descriptor for the audit file, used later to put it back over the stream's
    // descriptor.
    int file = ::dup(::fileno(audit));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    Kel::StreamSink sink(audit, audit);
    LogRecord record;
    record.kind = LogRecord::Kind::Audit;
    record.function = "f";
    record.text = "change";
    // Runs one step on a new thread and returns its result, so the sink sees a caller other than
    // the outer thread.
    auto onThread = [](auto step) {
        int result = -1;
        std::thread([&] { result = step(); }).join();
        return result;
    };
    std::vector<int> mine;
    int failing = -1;
    int newer = -1;
    std::thread([&] {
        sink.write(record);
        ::dup2(pipeFds[1], ::fileno(audit));
        // While the stream's descriptor is a pipe, a sync from another thread fails with EINVAL,
        // covering the outer thread's record.
        failing = onThread([&] { return sink.syncAudit(); });
        ::dup2(file, ::fileno(audit));
        // The file is back in place, yet the outer thread's record was covered by the failed sync,
        // so it still gets EINVAL.
        mine.push_back(sink.syncAudit());
        // A record written after the failure belongs to a new thread; its own sync succeeds.
        newer = onThread([&] {
            sink.write(record);
            return sink.syncAudit();
        });
        mine.push_back(sink.syncAudit());
    }).join();
    EXPECT_EQ(failing, EINVAL);
    EXPECT_EQ(mine, (std::vector<int>{EINVAL, EINVAL}));
    EXPECT_EQ(newer, 0);
    // fclose closes the stream's descriptor; the saved copy and both pipe ends are closed
    // separately.
    std::fclose(audit);
    for (int fd : {file, pipeFds[0], pipeFds[1]}) {
        ::close(fd);
    }
}

// An audit record whose write fails is lost as if a failed sync had covered
// it: its thread is told the write's errno on every later sync, another
// thread is not.
TEST(HostStreamSinkAuditSync, ARecordThatCannotBeWrittenIsNeverAssured)
{
    // /dev/full opens normally but every write to it fails with ENOSPC.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    TmpFile logFile;
    // Log records go to a tmpfile and only audit records to /dev/full.
    Kel::StreamSink sink(logFile.stream, full);
    LogRecord record;
    record.kind = LogRecord::Kind::Audit;
    record.function = "f";
    record.text = "change";
    std::vector<int> mine;
    int other = -1;
    std::thread([&] {
        sink.write(record);
        mine.push_back(sink.syncAudit());
        // A thread that has written no audit record gets 0 even while the writing thread is being
        // told ENOSPC.
        std::thread([&] { other = sink.syncAudit(); }).join();
        mine.push_back(sink.syncAudit());
    }).join();
    EXPECT_EQ(mine, (std::vector<int>{ENOSPC, ENOSPC}));
    EXPECT_EQ(other, 0);
    std::fclose(full);
}

TEST(HostFileSinkThreads, ManyThreadsWriteWholeLinesWhileFilesAreRotated)
{
    TempDir dir;
    auto sink = std::make_shared<Kel::FileSink>(dir / "log", "");
    Kel::setLogSink(sink);
    // 4 × 200 = 800 records written while the main thread renames and reopens the log 10 times.
    constexpr int threads = 4;
    constexpr int perThread = 200;
    constexpr int rotations = 10;
    std::vector<std::thread> workers;
    for (int tid = 0; tid < threads; ++tid) {
        workers.emplace_back([tid] {
            for (int seq = 0; seq < perThread; ++seq) {
                LoggingWrapper::instance()->log_printf("w", 6, 1, "tid=%d seq=%d", tid, seq);
            }
        });
    }
    for (int rotation = 1; rotation <= rotations; ++rotation) {
        std::string rotated = dir / ("log." + std::to_string(rotation));
        // Each rename moves whatever the sink currently writes to out of the way, and reopen()
        // then creates a new "log".
        ASSERT_EQ(std::rename((dir / "log").c_str(), rotated.c_str()), 0);
        EXPECT_EQ(sink->reopen(), "");
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    Kel::setLogSink(nullptr);
    std::set<std::string> seen;
    // Rotation 0 stands for the current "log", so the loop reads all 11 files.
    for (int rotation = 0; rotation <= rotations; ++rotation) {
        std::string name = rotation == 0 ? "log" : "log." + std::to_string(rotation);
        for (std::string const& line : withoutTimestamps(readFile(dir / name))) {
            // 13 is the length of "info user w: ": severity 6 and facility 1 named, no file part.
            // A line cut in two would not start with it.
            EXPECT_EQ(line.compare(0, 13, "info user w: "), 0) << line;
            EXPECT_TRUE(seen.insert(line).second) << line;
        }
    }
    // With duplicates already rejected, a count of 800 means no record was lost across the
    // rotations.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * perThread));
}

TEST(HostFileSink, JournalLinesBeginWithThePriorityInsteadOfTheTime)
{
    // A LogRecordView is filled field by field here and formatted directly, with no record behind
    // it.
    Kel::LogRecordView error;
    error.function = "load";
    error.severity = 3;
    error.facility = 1;
    error.text = "no file";
    // The severity number in angle brackets replaces the timestamp; the rest of the line is what
    // StreamSink writes after its timestamp.
    EXPECT_EQ(Kel::FileSink::formatForJournal(error), "<3>err user load: no file");
    Kel::LogRecordView audit;
    audit.kind = LogRecord::Kind::Audit;
    audit.file = "a.cpp";
    audit.function = "run";
    audit.line = 7;
    audit.severity = 6;
    audit.facility = 13;
    audit.prefix = "user=alice session=1";
    audit.text = "two\nlines";
    EXPECT_EQ(Kel::FileSink::formatForJournal(audit),
              "<6>info audit run@a.cpp:7: user=alice session=1: two\\nlines");
    Kel::LogRecordView trace;
    trace.kind = LogRecord::Kind::Trace;
    trace.function = "f";
    trace.traceKind = 9;
    trace.text = ">>";
    // A trace record takes priority 7 even though its severity is left unset.
    EXPECT_EQ(Kel::FileSink::formatForJournal(trace), "<7>TRACE entry f: >>");
}

} // namespace
