// Command line of nc-reference-host.
#ifndef REFHOST_OPTIONS_H
#define REFHOST_OPTIONS_H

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
    std::size_t maxMessageSize = kDefaultMaxMessageSize; ///< --max-message-size
    std::string yangDir;       ///< --yang-dir; empty: the built-in default
    unsigned helloTimeout = kDefaultHelloTimeout; ///< --hello-timeout, seconds; 0: none
    unsigned idleTimeout = 0;  ///< --idle-timeout, seconds; 0: none
    std::size_t maxDepth = kDefaultMaxDepth;             ///< --max-depth
    bool help = false;
    bool version = false;      ///< --version
    bool daemon = false;       ///< --daemon: serve sessions on --socket
    bool relay = false;        ///< --relay: join stdin/stdout to --socket
    std::string socketPath;    ///< --socket, required with --daemon and --relay
    std::string socketGroup;   ///< --socket-group; empty: the daemon's group
    unsigned newFileMode = kDefaultNewFileMode; ///< --new-file-mode (octal)

    static constexpr unsigned kDefaultHelloTimeout = 60;
    static constexpr unsigned kMaxTimeout = 7 * 24 * 3600;

    static constexpr std::size_t kDefaultMaxMessageSize = 16 * 1024 * 1024;
    static constexpr std::size_t kMinMessageSize = 1024;
    static constexpr std::size_t kMaxMessageSize = 1024 * 1024 * 1024;
    static constexpr unsigned kDefaultNewFileMode = 0640;
    /// Nesting depth of a message, <rpc> being at depth 1 (libxml2's default).
    static constexpr std::size_t kDefaultMaxDepth = 256;
    static constexpr std::size_t kMinDepth = 2;
    static constexpr std::size_t kMaxDepth = 100000;
};

/// Parses the arguments after the program name ("--name value" or
/// "--name=value"). Returns nothing and sets error on a bad command line,
/// which includes an option that does not apply to the chosen mode: the
/// relay takes --socket alone, and neither the daemon nor the relay takes
/// --user (the daemon learns each session's user from the kernel).
std::optional<Options> parseOptions(std::vector<std::string> const& arguments,
                                    std::string& error);

/// A size in bytes with an optional binary suffix K, M or G ("16M").
std::optional<std::size_t> parseSize(std::string const& text);

/// The --help text; the defaults shown are the ones the program uses.
std::string usageText(std::string const& program, std::string const& defaultExtension,
                      std::string const& defaultYangDir);

} // namespace RefHost

#endif
