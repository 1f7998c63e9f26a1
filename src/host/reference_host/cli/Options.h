// Command line of nc-reference-host.
#ifndef REFHOST_OPTIONS_H
#define REFHOST_OPTIONS_H

#include "Defaults.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace RefHost {

struct Options {
    std::string datastoreDir;  ///< --datastore-dir, required
    std::string rulesFile;     ///< --rules, required
    std::string user;          ///< --user; empty: the effective uid's name
    std::string extensionPath; ///< --extension; empty: the built-in default
    std::string logFile;       ///< --log-file; empty: standard error
    std::string auditFile;     ///< --audit-file; empty: with the log records
    std::optional<int> logLevel; ///< --log-level
    std::size_t maxMessageSize = Defaults::kMaxMessageSize; ///< --max-message-size
    std::string yangDir;       ///< --yang-dir; empty: the built-in default
    unsigned helloTimeout = Defaults::kHelloTimeout; ///< --hello-timeout, seconds; 0: none
    unsigned idleTimeout = Defaults::kIdleTimeout; ///< --idle-timeout, seconds; 0: none
    /// --write-timeout, seconds; 0: none. A client that reads nothing for
    /// this long while a reply waits is dropped (daemon and relay).
    unsigned writeTimeout = Defaults::kWriteTimeout;
    /// --max-sessions-per-user: connections of one user (by the uid of the
    /// connecting process), whether their hello is done or not.
    std::size_t maxSessionsPerUser = Defaults::kMaxSessionsPerUser;
    /// --max-pending-hellos: connections whose hello is not done yet.
    std::size_t maxPendingHellos = Defaults::kMaxPendingHellos;
    /// --max-pending-hellos-per-user: of those, one user's.
    std::size_t maxPendingHellosPerUser = Defaults::kMaxPendingHellosPerUser;
    /// --max-connection-rate: sessions a second one user may open; 0: no limit.
    std::size_t maxConnectionRate = Defaults::kMaxConnectionRate;
    /// --message-timeout, seconds; 0: none. A message, once begun, must be
    /// complete within this time plus a second for every --min-rate bytes.
    unsigned messageTimeout = Defaults::kMessageTimeout;
    /// --min-rate, bytes a second (see --message-timeout and --write-timeout).
    std::size_t minRate = Defaults::kMinRate;
    std::size_t maxDepth = Defaults::kMaxDepth;             ///< --max-depth
    bool help = false;
    bool version = false;      ///< --version
    bool daemon = false;       ///< --daemon: serve sessions on --socket
    bool relay = false;        ///< --relay: join stdin/stdout to --socket
    std::string socketPath;    ///< --socket, required with --daemon and --relay
    std::string socketGroup;   ///< --socket-group; empty: the daemon's group
    unsigned newFileMode = Defaults::kNewFileMode; ///< --new-file-mode (octal)
    /// --check-rules: check this rules file and exit; takes no other option.
    std::string checkRulesFile;
    /// --log-target journal: log records to standard error with the
    /// journal's priority prefixes when standard error is the journal.
    bool logToJournal = false;
    std::size_t memoryBudget = Defaults::kMemoryBudget; ///< --memory-budget, daemon only

    // The ranges the command line takes; the defaults are in Defaults.h.
    static constexpr std::size_t kMaxMinRate = 1024 * 1024 * 1024;
    static constexpr unsigned kMaxTimeout = 7 * 24 * 3600;
    static constexpr std::size_t kMinMessageSize = 1024;
    static constexpr std::size_t kMaxMessageSize = 1024 * 1024 * 1024;
    static constexpr std::size_t kMinDepth = 2;
    static constexpr std::size_t kMaxDepth = 100000;
    static constexpr std::size_t kMinMemoryBudget = 8 * 1024 * 1024;
    static constexpr std::size_t kMaxConnectionRate = 100000;
};

/// Parses the arguments after the program name ("--name value" or
/// "--name=value"). Returns nothing and sets error on a bad command line,
/// which includes an option that does not apply to the chosen mode: the
/// relay takes --socket, --write-timeout, --hello-timeout and --yang-dir
/// alone, neither the daemon nor the relay takes --user (the daemon learns
/// each session's user from the kernel), and the limits of sessions are the
/// daemon's.
std::optional<Options> parseOptions(std::vector<std::string> const& arguments,
                                    std::string& error);

/// A size in bytes with an optional binary suffix K, M or G ("16M").
std::optional<std::size_t> parseSize(std::string const& text);

/// The --help text; the defaults shown are the ones the program uses.
std::string usageText(std::string const& program, std::string const& defaultExtension,
                      std::string const& defaultYangDir);

} // namespace RefHost

#endif
