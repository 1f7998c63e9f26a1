// Command line of nc-reference-host: one table of options, read by CLI11
// and turned into --help.
#include "cli/Options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>

namespace RefHost {

namespace {

/// What an option takes, and so how its value is read and refused.
enum class Kind {
    Flag,    ///< no value
    Text,    ///< a non-empty text
    Number,  ///< decimal digits within the row's range
    Seconds, ///< decimal digits up to the row's maximum; 0 asks for that maximum
    Size,    ///< a size with an optional K, M or G suffix (parseSize)
    Rate,    ///< bytes a second, written as a size
    Octal,   ///< a file mode
    Target,  ///< 'journal' or 'stderr'
};

/// One option: its name, the placeholder of its value, what it takes, where
/// its value goes, and its lines in --help.
struct Row {
    std::string name;
    std::string value; ///< placeholder in --help; empty for a flag
    Kind kind;
    unsigned long long min = 0;
    unsigned long long max = 0;
    /// Stores a read value (a number, or 0/1 for a flag and a target).
    std::function<void(Options&, unsigned long long)> setNumber{};
    std::string Options::*text = nullptr; ///< for Kind::Text
    std::vector<std::string> help{};
};

/// 256K, 96M, 1G: a size as the command line writes it.
std::string sizeText(unsigned long long size)
{
    static char const* const suffixes[] = {"G", "M", "K"};
    int shift = 30;
    for (char const* suffix : suffixes) {
        if (size != 0 && size % (1ull << shift) == 0) {
            return std::to_string(size >> shift) + suffix;
        }
        shift -= 10;
    }
    return std::to_string(size);
}

template <typename Field>
std::function<void(Options&, unsigned long long)> into(Field Options::*field)
{
    return [field](Options& options, unsigned long long value) {
        options.*field = static_cast<Field>(value);
    };
}

std::function<void(Options&, unsigned long long)> logLevel()
{
    return [](Options& options, unsigned long long value) {
        options.logLevel = static_cast<int>(value);
    };
}

std::string inSeconds(unsigned seconds) { return std::to_string(seconds); }

/// 0640: a file mode as the command line writes it.
std::string octalText(unsigned mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

/// The table of options, in the order of --help. The defaults shown are
/// the ones the program starts with (Defaults.h, or the paths given).
std::vector<Row> optionTable(std::string const& defaultExtension,
                             std::string const& defaultYangDir)
{
    std::string const sessions = std::to_string(Defaults::kMaxSessions);
    std::string const longest = std::to_string(Options::kMaxTimeout) + ", a week";
    return {
        {"--daemon", "", Kind::Flag, 0, 0, into(&Options::daemon), nullptr,
         {"serve sessions on --socket (SIGTERM stops,", "SIGHUP rereads the rules and reopens the",
          "log files)"}},
        {"--relay", "", Kind::Flag, 0, 0, into(&Options::relay), nullptr,
         {"join standard input and output to --socket"}},
        {"--socket", "PATH", Kind::Text, 0, 0, {}, &Options::socketPath,
         {"the daemon's UNIX socket (mode 0660)"}},
        {"--socket-group", "GROUP", Kind::Text, 0, 0, {}, &Options::socketGroup,
         {"group of the socket (default: the daemon's)"}},
        {"--new-file-mode", "MODE", Kind::Octal, 0, 0777, into(&Options::newFileMode), nullptr,
         {"octal mode of a datastore file made anew",
          "(default " + octalText(Defaults::kNewFileMode) + ")"}},
        {"--datastore-dir", "DIR", Kind::Text, 0, 0, {}, &Options::datastoreDir,
         {"directory of running.xml and startup.xml"}},
        {"--rules", "FILE", Kind::Text, 0, 0, {}, &Options::rulesFile,
         {"access rules: lines 'USER ACTION...'"}},
        {"--user", "NAME", Kind::Text, 0, 0, {}, &Options::user,
         {"session user, single session only (default: name", "of the effective uid)"}},
        {"--extension", "PATH", Kind::Text, 0, 0, {}, &Options::extensionPath,
         {"extension library (default:", defaultExtension + ")"}},
        {"--max-message-size", "SIZE", Kind::Size, Options::kMinMessageSize,
         Options::kMaxMessageSize, into(&Options::maxMessageSize), nullptr,
         {"largest message accepted, e.g. 65536, 512K, 16M",
          "(default " + sizeText(Defaults::kMaxMessageSize) + ", range " +
              sizeText(Options::kMinMessageSize) + " to " + sizeText(Options::kMaxMessageSize) +
              ")"}},
        {"--memory-budget", "SIZE", Kind::Size, Options::kMinMemoryBudget, SIZE_MAX,
         into(&Options::memoryBudget), nullptr,
         {"daemon: memory for the messages of all sessions",
          "at once; a session beyond its floor waits for its",
          "user's share (default " + sizeText(Defaults::kMemoryBudget) + ", at least " +
              sizeText(Options::kMinMemoryBudget) + ")"}},
        {"--yang-dir", "DIR", Kind::Text, 0, 0, {}, &Options::yangDir,
         {"YANG modules served with get-schema (default:", defaultYangDir + ")",
          "the relay serves them to a client the daemon",
          "does not serve: give it the daemon's folder"}},
        {"--hello-timeout", "SECONDS", Kind::Seconds, 0, Options::kMaxTimeout,
         into(&Options::helloTimeout), nullptr,
         {"close a session whose hello is not complete in",
          "this time (default " + inSeconds(Defaults::kHelloTimeout) + "; 0: " + longest + ")"}},
        {"--idle-timeout", "SECONDS", Kind::Seconds, 0, Options::kMaxTimeout,
         into(&Options::idleTimeout), nullptr,
         {"close a session without a message for this long",
          "(default " + inSeconds(Defaults::kIdleTimeout) + "; 0: " + longest + ")"}},
        {"--write-timeout", "SECONDS", Kind::Seconds, 0, Options::kMaxTimeout,
         into(&Options::writeTimeout), nullptr,
         {"drop a client that does not take a reply within",
          "this time and a second per --min-rate bytes of",
          "it; also the longest a message waits for its",
          "turn (default " + inSeconds(Defaults::kWriteTimeout) + "; 0: " + longest + ")"}},
        {"--message-timeout", "SECONDS", Kind::Seconds, 0, Options::kMaxTimeout,
         into(&Options::messageTimeout), nullptr,
         {"a message, once begun, must be complete within",
          "this time and a second per --min-rate bytes",
          "received (default " + inSeconds(Defaults::kMessageTimeout) + "; 0: " + longest + ")"}},
        {"--min-rate", "BYTES", Kind::Rate, 1, Options::kMaxMinRate, into(&Options::minRate),
         nullptr,
         {"the slowest a client may send a message or take",
          "a reply, in bytes a second (default " + std::to_string(Defaults::kMinRate) + ")"}},
        {"--max-sessions-per-user", "N", Kind::Number, 1, Defaults::kMaxSessions,
         into(&Options::maxSessionsPerUser), nullptr,
         {"connections of one user at a time, hello done",
          "or not (default " + std::to_string(Defaults::kMaxSessionsPerUser) + ", range 1 to " +
              sessions + ")"}},
        {"--max-pending-hellos", "N", Kind::Number, 1, Defaults::kMaxSessions,
         into(&Options::maxPendingHellos), nullptr,
         {"connections whose hello is not done yet",
          "(default " + std::to_string(Defaults::kMaxPendingHellos) + ", range 1 to " +
              sessions + ")"}},
        {"--max-pending-hellos-per-user", "N", Kind::Number, 1, Defaults::kMaxSessions,
         into(&Options::maxPendingHellosPerUser), nullptr,
         {"of those, one user's (default " +
          std::to_string(Defaults::kMaxPendingHellosPerUser) + ", range 1 to " + sessions +
          ")"}},
        {"--max-connection-rate", "N", Kind::Number, 0, Options::kMaxConnectionRate,
         into(&Options::maxConnectionRate), nullptr,
         {"sessions a second one user may open, in bursts",
          "of " + std::to_string(Defaults::kConnectionBurstSeconds) +
              " seconds' worth; a user who opens them faster",
          "is refused for " + std::to_string(Defaults::kConnectionPenalty) + " s (default " +
              std::to_string(Defaults::kMaxConnectionRate) + ", 0: no limit)"}},
        {"--max-depth", "N", Kind::Number, Options::kMinDepth, Options::kMaxDepth,
         into(&Options::maxDepth), nullptr,
         {"deepest element nesting accepted, <rpc> being at",
          "depth 1 (default " + std::to_string(Defaults::kMaxDepth) + ", range " +
              std::to_string(Options::kMinDepth) + " to " + std::to_string(Options::kMaxDepth) +
              ")"}},
        {"--log-file", "FILE", Kind::Text, 0, 0, {}, &Options::logFile,
         {"log and trace records (default: standard error)"}},
        {"--log-target", "TARGET", Kind::Target, 0, 1, into(&Options::logToJournal), nullptr,
         {"'journal': standard error as the journal reads it",
          "(priority prefixes) when it is the journal's",
          "stream; 'stderr' (default): lines with their time"}},
        {"--audit-file", "FILE", Kind::Text, 0, 0, {}, &Options::auditFile,
         {"audit records (default: with the log records)"}},
        {"--log-level", "N", Kind::Number, 0, 15, logLevel(), nullptr,
         {"logging level 0..15 (3: errors, 4: warnings,", "6: information, 8 and above: traces;",
          "default: KEL_LOG_LEVEL or 3)"}},
        {"--check-rules", "FILE", Kind::Text, 0, 0, {}, &Options::checkRulesFile,
         {"check a rules file and exit: 0 when it is",
          "usable, else 1 and a line per fault"}},
        {"--help", "", Kind::Flag, 0, 0, into(&Options::help), nullptr, {"this text"}},
        {"--version", "", Kind::Flag, 0, 0, into(&Options::version), nullptr,
         {"name and version of the program"}},
    };
}

/// Digits alone, at most 20 of them: the value, else nothing.
std::optional<unsigned long long> digits(std::string const& text)
{
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    for (char c : text) {
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (ULLONG_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

/// What a row takes, as a refusal says it.
std::string takes(Row const& row)
{
    switch (row.kind) {
    case Kind::Size:
        if (row.max == SIZE_MAX) {
            return "a size of at least " + sizeText(row.min);
        }
        return "a size from " + sizeText(row.min) + " to " + sizeText(row.max);
    case Kind::Rate:
        return "bytes a second from " + sizeText(row.min) + " to " + sizeText(row.max);
    case Kind::Seconds:
        return "seconds from 0 (the longest) to " + std::to_string(row.max);
    case Kind::Number:
        return "a number from " + std::to_string(row.min) + " to " + std::to_string(row.max);
    case Kind::Octal:
        return "an octal mode up to 0777 that lets the owner read and write";
    case Kind::Target:
        return "'journal' or 'stderr'";
    case Kind::Flag:
    case Kind::Text:
        break;
    }
    return "a value";
}

/// The value of a row's option as a number, else nothing.
std::optional<unsigned long long> numberOf(Row const& row, std::string const& text)
{
    std::optional<unsigned long long> value;
    switch (row.kind) {
    case Kind::Size:
    case Kind::Rate:
        value = parseSize(text);
        break;
    case Kind::Seconds:
        // Every wait keeps a deadline: 0, once "no limit", is the longest.
        value = digits(text);
        if (value && *value == 0) {
            value = row.max;
        }
        break;
    case Kind::Number:
        value = digits(text);
        break;
    case Kind::Octal:
        if (!text.empty() && std::all_of(text.begin(), text.end(),
                                          [](char c) { return c >= '0' && c <= '7'; })) {
            value = text.size() <= 6 ? std::stoull(text, nullptr, 8) : ULLONG_MAX;
        }
        if (value && (*value & 0600) != 0600) {
            value.reset();
        }
        break;
    case Kind::Target:
        if (text == "journal" || text == "stderr") {
            value = text == "journal" ? 1 : 0;
        }
        break;
    case Kind::Flag:
    case Kind::Text:
        break;
    }
    if (value && (*value < row.min || *value > row.max)) {
        value.reset();
    }
    return value;
}

/// Stores one value of a row's option; false and the reason when refused.
bool take(Row const& row, std::string const& text, Options& options, std::string& error)
{
    if (row.kind == Kind::Text) {
        if (text.empty()) {
            error = "option " + row.name + " needs a non-empty value";
            return false;
        }
        options.*row.text = text;
        return true;
    }
    std::optional<unsigned long long> value = numberOf(row, text);
    if (!value) {
        error = row.name + " takes " + takes(row) + ", not '" + text + "'";
        return false;
    }
    row.setNumber(options, *value);
    return true;
}

Row const* find(std::vector<Row> const& table, std::string const& name)
{
    auto row = std::find_if(table.begin(), table.end(),
                            [&](Row const& candidate) { return candidate.name == name; });
    return row == table.end() ? nullptr : &*row;
}

/// "--name=value" with a flag, or with an empty value: CLI11 takes the
/// first as the flag and the second as a missing value; both are refused
/// here as the rest of the command line is.
bool checkJoinedValues(std::vector<Row> const& table, std::vector<std::string> const& arguments,
                       std::string& error)
{
    Options scratch;
    for (std::string const& argument : arguments) {
        std::size_t equals = argument.find('=');
        if (argument.rfind("--", 0) != 0 || equals == std::string::npos) {
            continue;
        }
        Row const* row = find(table, argument.substr(0, equals));
        if (row != nullptr && row->kind == Kind::Flag && row->name != "--help" &&
            row->name != "--version") {
            error = "option " + row->name + " takes no value";
            return false;
        }
        if (row != nullptr && equals + 1 == argument.size() &&
            !take(*row, std::string(), scratch, error)) {
            return false;
        }
    }
    return true;
}

/// Reads the command line with CLI11 into the rows' values, in the order
/// given; the names given (but --help and --version) in that order.
bool readTable(std::vector<Row> const& table, std::vector<std::string> const& arguments,
               Options& options, std::vector<std::string>& given, std::string& error)
{
    CLI::App app;
    app.set_help_flag();
    app.allow_extras();
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    std::map<CLI::Option const*, Row const*> rows;
    for (Row const& row : table) {
        std::string names = row.name == "--help" ? "-h,--help" : row.name;
        CLI::Option* option =
            row.kind == Kind::Flag ? app.add_flag(names) : app.add_option(names)->expected(1);
        rows[option] = &row;
    }
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (CLI::ArgumentMismatch const& e) {
        std::string text = e.what();
        error = "option " + text.substr(0, text.find(':')) + " needs a value";
        return false;
    } catch (CLI::ParseError const& e) {
        error = e.what();
        return false;
    }
    if (!app.remaining().empty()) {
        error = "unknown argument '" + app.remaining().front() + "'";
        return false;
    }
    std::map<CLI::Option const*, std::size_t> seen;
    for (CLI::Option const* option : app.parse_order()) {
        Row const& row = *rows.at(option);
        if (row.name != "--help" && row.name != "--version") {
            given.push_back(row.name);
        }
        if (row.kind == Kind::Flag) {
            row.setNumber(options, 1);
        } else if (!take(row, option->results().at(seen[option]++), options, error)) {
            return false;
        }
    }
    return true;
}

/// The first option given that a mode does not take, refused with why;
/// false when there is none.
template <typename Allowed>
bool refuse(std::vector<std::string> const& given, Allowed allowed, char const* why,
            std::string& error)
{
    for (std::string const& name : given) {
        if (!allowed(name)) {
            error = "option " + name + " " + why;
            return true;
        }
    }
    return false;
}

/// The relay takes --socket, --write-timeout, --hello-timeout (how long it
/// waits for the daemon's hello) and --yang-dir (the folder of the daemon's
/// modules, served to a client that gets no service) alone.
bool checkRelay(Options const& options, std::vector<std::string> const& given, std::string& error)
{
    if (refuse(given,
               [](std::string const& name) {
                   return name == "--relay" || name == "--socket" || name == "--write-timeout" ||
                          name == "--hello-timeout" || name == "--yang-dir";
               },
               "does not apply to --relay, which takes --socket, --write-timeout, "
               "--hello-timeout and --yang-dir alone",
               error)) {
        return false;
    }
    if (options.socketPath.empty()) {
        error = "--relay needs --socket";
        return false;
    }
    return true;
}

/// The daemon takes each session's user from the kernel, not --user; the
/// limits of sessions, the socket and the memory budget are its alone.
bool checkDaemonOrSingle(Options const& options, std::vector<std::string> const& given,
                         std::string& error)
{
    if (options.daemon) {
        if (refuse(given, [](std::string const& name) { return name != "--user"; },
                   "does not apply to --daemon, which takes each session's user from the "
                   "connecting process",
                   error)) {
            return false;
        }
        if (options.socketPath.empty()) {
            error = "--daemon needs --socket";
            return false;
        }
        return true;
    }
    if (refuse(given,
               [](std::string const& name) {
                   return name != "--socket" && name != "--socket-group";
               },
               "needs --daemon or --relay", error) ||
        refuse(given,
               [](std::string const& name) {
                   return name != "--max-sessions-per-user" && name != "--max-pending-hellos" &&
                          name != "--max-pending-hellos-per-user" &&
                          name != "--max-connection-rate";
               },
               "needs --daemon", error)) {
        return false;
    }
    if (std::find(given.begin(), given.end(), "--memory-budget") != given.end()) {
        error = "option --memory-budget needs --daemon (a single session has its "
                "per-message bounds)";
        return false;
    }
    return true;
}

/// The options that do not apply to the chosen mode, and the options a
/// mode needs.
bool checkMode(Options const& options, std::vector<std::string> const& given, std::string& error)
{
    if (options.daemon && options.relay) {
        error = "--daemon and --relay exclude each other";
        return false;
    }
    if (!options.checkRulesFile.empty()) {
        return !refuse(given, [](std::string const& name) { return name == "--check-rules"; },
                       "does not apply to --check-rules, which takes the file alone", error);
    }
    if (options.logToJournal && !options.logFile.empty()) {
        error = "--log-target journal and --log-file exclude each other";
        return false;
    }
    return options.relay ? checkRelay(options, given, error)
                         : checkDaemonOrSingle(options, given, error);
}

} // namespace

std::optional<std::size_t> parseSize(std::string const& text)
{
    std::size_t end = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    std::optional<unsigned long long> value = digits(text.substr(0, end));
    std::string const suffix = text.substr(end);
    int shift = 0;
    if (suffix == "K" || suffix == "k") {
        shift = 10;
    } else if (suffix == "M" || suffix == "m") {
        shift = 20;
    } else if (suffix == "G" || suffix == "g") {
        shift = 30;
    } else if (!suffix.empty()) {
        return std::nullopt;
    }
    // Refused rather than wrapped: a value whose shift would lose bits.
    if (!value || *value > (static_cast<unsigned long long>(SIZE_MAX) >> shift)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(*value << shift);
}

std::optional<Options> parseOptions(std::vector<std::string> const& arguments, std::string& error)
{
    std::vector<Row> const table = optionTable("", "");
    Options options;
    std::vector<std::string> given;
    if (!checkJoinedValues(table, arguments, error) ||
        !readTable(table, arguments, options, given, error)) {
        return std::nullopt;
    }
    if (options.help || options.version) {
        return options;
    }
    if (!checkMode(options, given, error)) {
        return std::nullopt;
    }
    if (!options.checkRulesFile.empty() || options.relay) {
        return options;
    }
    if (options.datastoreDir.empty()) {
        error = "--datastore-dir is required";
        return std::nullopt;
    }
    if (options.rulesFile.empty()) {
        error = "--rules is required";
        return std::nullopt;
    }
    return options;
}

std::string usageText(std::string const& program, std::string const& defaultExtension,
                      std::string const& defaultYangDir)
{
    std::string text =
        "Usage: " + program +
        " --daemon --socket PATH --datastore-dir DIR --rules FILE [options]\n"
        "       " + program +
        " --relay --socket PATH [--write-timeout SECONDS] [--hello-timeout SECONDS]\n" +
        std::string(8 + program.size(), ' ') + "[--yang-dir DIR]\n"
        "       " + program + " --datastore-dir DIR --rules FILE [options]\n"
        "       " + program + " --check-rules FILE\n"
        "Serves NETCONF with the copy-config/delete-config extension loaded.\n"
        "--daemon serves many sessions on a UNIX socket, each with the user of the\n"
        "connecting process; --relay is the SSH subsystem: it joins standard input\n"
        "and output to the daemon's socket. Without either, one session is served\n"
        "on standard input and output (for tests and trials).\n"
        "\n";
    // "  --name VALUE" and its help from column 28; a longer name stands on
    // a line of its own.
    constexpr std::size_t kHelpColumn = 27;
    std::string const indent(kHelpColumn, ' ');
    for (Row const& row : optionTable(defaultExtension, defaultYangDir)) {
        std::string line = "  " + row.name + (row.value.empty() ? "" : " " + row.value);
        if (line.size() + 2 > kHelpColumn) {
            text += line + "\n";
            line = indent;
        }
        line.resize(kHelpColumn, ' ');
        for (std::string const& help : row.help) {
            text += line + help + "\n";
            line = indent;
        }
    }
    return text;
}

} // namespace RefHost
