// Command line of nc-reference-host.
#include "cli/Options.h"

#include "transport/MessageBudget.h"
#include "transport/Session.h"
#include "protocol/RpcMessage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace RefHost {

static_assert(Options::kDefaultMaxDepth == kDefaultMaxDepth,
              "the command line's default depth is the parser's");
static_assert(Options::kDefaultMemoryBudget == kDefaultMemoryBudget,
              "the command line's default budget is the daemon's");
static_assert(Options::kDefaultMaxMessageSize == SessionDefaults::kMaxMessageSize &&
                  Options::kDefaultHelloTimeout == SessionDefaults::kHelloTimeout &&
                  Options::kDefaultIdleTimeout == SessionDefaults::kIdleTimeout &&
                  Options::kDefaultWriteTimeout == SessionDefaults::kWriteTimeout &&
                  Options::kDefaultMessageTimeout == SessionDefaults::kMessageTimeout &&
                  Options::kDefaultMinRate == SessionDefaults::kMinRate,
              "the command line starts with the sessions' own defaults");

std::optional<std::size_t> parseSize(std::string const& text)
{
    if (text.empty() || text.size() > 24) {
        return std::nullopt;
    }
    std::size_t digits = 0;
    unsigned long long value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + static_cast<unsigned long long>(text[digits] - '0');
        if (value > (1ull << 40)) {
            return std::nullopt;
        }
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    std::string suffix = text.substr(digits);
    if (suffix == "K" || suffix == "k") {
        value <<= 10;
    } else if (suffix == "M" || suffix == "m") {
        value <<= 20;
    } else if (suffix == "G" || suffix == "g") {
        value <<= 30;
    } else if (!suffix.empty()) {
        return std::nullopt;
    }
    if (value > SIZE_MAX) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(value);
}

std::optional<Options> parseOptions(std::vector<std::string> const& arguments, std::string& error)
{
    Options options;
    std::vector<std::string> given;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> value;
        std::size_t equals = name.find('=');
        if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        if (name == "--help" || name == "-h") {
            options.help = true;
            continue;
        }
        if (name == "--version") {
            options.version = true;
            continue;
        }
        given.push_back(name);
        if (name == "--daemon" || name == "--relay") {
            if (value) {
                error = "option " + name + " takes no value";
                return std::nullopt;
            }
            (name == "--daemon" ? options.daemon : options.relay) = true;
            continue;
        }
        auto take = [&]() -> std::optional<std::string> {
            if (value) {
                return value;
            }
            if (i + 1 < arguments.size()) {
                return arguments[++i];
            }
            error = "option " + name + " needs a value";
            return std::nullopt;
        };
        std::string* target = nullptr;
        if (name == "--datastore-dir") {
            target = &options.datastoreDir;
        } else if (name == "--rules") {
            target = &options.rulesFile;
        } else if (name == "--user") {
            target = &options.user;
        } else if (name == "--extension") {
            target = &options.extensionPath;
        } else if (name == "--log-file") {
            target = &options.logFile;
        } else if (name == "--audit-file") {
            target = &options.auditFile;
        } else if (name == "--socket") {
            target = &options.socketPath;
        } else if (name == "--socket-group") {
            target = &options.socketGroup;
        } else if (name == "--yang-dir") {
            target = &options.yangDir;
        } else if (name == "--check-rules") {
            target = &options.checkRulesFile;
        } else if (name == "--log-target") {
            std::optional<std::string> text = take();
            if (!text) {
                return std::nullopt;
            }
            if (*text != "journal" && *text != "stderr") {
                error = "--log-target takes 'journal' or 'stderr', not '" + *text + "'";
                return std::nullopt;
            }
            options.logToJournal = *text == "journal";
            continue;
        } else if (name == "--new-file-mode") {
            std::optional<std::string> text = take();
            if (!text) {
                return std::nullopt;
            }
            char* end = nullptr;
            unsigned long mode = std::strtoul(text->c_str(), &end, 8);
            if (text->empty() || text->front() == '-' || *end != '\0' || mode > 0777 ||
                (mode & 0600) != 0600) {
                error = "--new-file-mode takes an octal mode up to 0777 that lets the owner "
                        "read and write, not '" +
                        *text + "'";
                return std::nullopt;
            }
            options.newFileMode = static_cast<unsigned>(mode);
            continue;
        } else if (name == "--max-sessions-per-user" || name == "--max-pending-hellos" ||
                   name == "--max-pending-hellos-per-user") {
            std::optional<std::string> text = take();
            if (!text) {
                return std::nullopt;
            }
            char* end = nullptr;
            errno = 0;
            unsigned long long count = std::strtoull(text->c_str(), &end, 10);
            if (text->empty() || (*text)[0] < '0' || (*text)[0] > '9' || *end != '\0' ||
                errno != 0 || count < 1 || count > Options::kMaxSessions) {
                error = name + " takes a number from 1 to " +
                        std::to_string(Options::kMaxSessions) + ", not '" + *text + "'";
                return std::nullopt;
            }
            (name == "--max-sessions-per-user" ? options.maxSessionsPerUser
             : name == "--max-pending-hellos"  ? options.maxPendingHellos
                                               : options.maxPendingHellosPerUser) =
                static_cast<std::size_t>(count);
            continue;
        } else if (name == "--min-rate") {
            std::optional<std::string> text = take();
            if (!text) {
                return std::nullopt;
            }
            std::optional<std::size_t> rate = parseSize(*text);
            if (!rate || *rate < 1 || *rate > Options::kMaxMinRate) {
                error = "--min-rate takes bytes a second from 1 to 1G, not '" + *text + "'";
                return std::nullopt;
            }
            options.minRate = *rate;
            continue;
        } else if (name == "--hello-timeout" || name == "--idle-timeout" ||
                   name == "--write-timeout" || name == "--message-timeout") {
            std::optional<std::string> text = take();
            if (!text) {
                return std::nullopt;
            }
            char* end = nullptr;
            unsigned long long seconds = std::strtoull(text->c_str(), &end, 10);
            if (text->empty() || (*text)[0] < '0' || (*text)[0] > '9' || *end != '\0' ||
                seconds > Options::kMaxTimeout) {
                error = name + " takes seconds from 0 (no limit) to " +
                        std::to_string(Options::kMaxTimeout) + ", not '" + *text + "'";
                return std::nullopt;
            }
            (name == "--hello-timeout"    ? options.helloTimeout
             : name == "--idle-timeout"   ? options.idleTimeout
             : name == "--message-timeout" ? options.messageTimeout
                                          : options.writeTimeout) =
                static_cast<unsigned>(seconds);
            continue;
        } else if (name == "--memory-budget") {
            std::optional<std::string> text = take();
            if (!text) {
                return std::nullopt;
            }
            std::optional<std::size_t> size = parseSize(*text);
            if (!size || *size < Options::kMinMemoryBudget) {
                error = "--memory-budget takes a size of at least 8M, not '" + *text + "'";
                return std::nullopt;
            }
            options.memoryBudget = *size;
            continue;
        } else if (name == "--log-level" || name == "--max-message-size" ||
                   name == "--max-depth") {
            std::optional<std::string> text = take();
            if (!text) {
                return std::nullopt;
            }
            if (name == "--log-level") {
                char* end = nullptr;
                long level = std::strtol(text->c_str(), &end, 10);
                if (text->empty() || *end != '\0' || level < 0 || level > 15) {
                    error = "--log-level takes a number from 0 to 15, not '" + *text + "'";
                    return std::nullopt;
                }
                options.logLevel = static_cast<int>(level);
            } else if (name == "--max-depth") {
                char* end = nullptr;
                errno = 0;
                unsigned long long depth = std::strtoull(text->c_str(), &end, 10);
                if (text->empty() || (*text)[0] < '0' || (*text)[0] > '9' || *end != '\0' ||
                    errno != 0 || depth < Options::kMinDepth || depth > Options::kMaxDepth) {
                    error = "--max-depth takes a number from " +
                            std::to_string(Options::kMinDepth) + " to " +
                            std::to_string(Options::kMaxDepth) + ", not '" + *text + "'";
                    return std::nullopt;
                }
                options.maxDepth = static_cast<std::size_t>(depth);
            } else {
                std::optional<std::size_t> size = parseSize(*text);
                if (!size || *size < Options::kMinMessageSize || *size > Options::kMaxMessageSize) {
                    error = "--max-message-size takes a size from 1K to 1G, not '" + *text + "'";
                    return std::nullopt;
                }
                options.maxMessageSize = *size;
            }
            continue;
        } else {
            error = "unknown argument '" + arguments[i] + "'";
            return std::nullopt;
        }
        std::optional<std::string> text = take();
        if (!text) {
            return std::nullopt;
        }
        if (text->empty()) {
            error = "option " + name + " needs a non-empty value";
            return std::nullopt;
        }
        *target = *text;
    }
    if (options.help || options.version) {
        return options;
    }
    auto refuse = [&](auto allowed, char const* why) {
        for (std::string const& name : given) {
            if (!allowed(name)) {
                error = "option " + name + " " + why;
                return true;
            }
        }
        return false;
    };
    if (options.daemon && options.relay) {
        error = "--daemon and --relay exclude each other";
        return std::nullopt;
    }
    if (!options.checkRulesFile.empty()) {
        if (refuse([](std::string const& name) { return name == "--check-rules"; },
                   "does not apply to --check-rules, which takes the file alone")) {
            return std::nullopt;
        }
        return options;
    }
    if (options.logToJournal && !options.logFile.empty()) {
        error = "--log-target journal and --log-file exclude each other";
        return std::nullopt;
    }
    if (options.relay) {
        if (refuse([](std::string const& name) {
                       return name == "--relay" || name == "--socket" || name == "--write-timeout";
                   },
                   "does not apply to --relay, which takes --socket and --write-timeout "
                   "alone")) {
            return std::nullopt;
        }
        if (options.socketPath.empty()) {
            error = "--relay needs --socket";
            return std::nullopt;
        }
        return options;
    }
    if (options.daemon) {
        if (refuse([](std::string const& name) { return name != "--user"; },
                   "does not apply to --daemon, which takes each session's user from the "
                   "connecting process")) {
            return std::nullopt;
        }
        if (options.socketPath.empty()) {
            error = "--daemon needs --socket";
            return std::nullopt;
        }
    } else if (refuse([](std::string const& name) {
                   return name != "--socket" && name != "--socket-group";
               },
                      "needs --daemon or --relay") ||
               refuse([](std::string const& name) {
                   return name != "--max-sessions-per-user" && name != "--max-pending-hellos" &&
                          name != "--max-pending-hellos-per-user";
               },
                      "needs --daemon")) {
        return std::nullopt;
    }
    if (!options.daemon &&
        std::find(given.begin(), given.end(), "--memory-budget") != given.end()) {
        error = "option --memory-budget needs --daemon (a single session has its "
                "per-message bounds)";
        return std::nullopt;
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
    return "Usage: " + program +
           " --daemon --socket PATH --datastore-dir DIR --rules FILE [options]\n"
           "       " + program + " --relay --socket PATH [--write-timeout SECONDS]\n"
           "       " + program + " --datastore-dir DIR --rules FILE [options]\n"
           "       " + program + " --check-rules FILE\n"
           "Serves NETCONF with the copy-config/delete-config extension loaded.\n"
           "--daemon serves many sessions on a UNIX socket, each with the user of the\n"
           "connecting process; --relay is the SSH subsystem: it joins standard input\n"
           "and output to the daemon's socket. Without either, one session is served\n"
           "on standard input and output (for tests and trials).\n"
           "\n"
           "  --daemon                 serve sessions on --socket (SIGTERM stops,\n"
           "                           SIGHUP rereads the rules and reopens the\n"
           "                           log files)\n"
           "  --relay                  join standard input and output to --socket\n"
           "  --socket PATH            the daemon's UNIX socket (mode 0660)\n"
           "  --socket-group GROUP     group of the socket (default: the daemon's)\n"
           "  --new-file-mode MODE     octal mode of a datastore file made anew\n"
           "                           (default 0640)\n"
           "  --datastore-dir DIR      directory of running.xml and startup.xml\n"
           "  --rules FILE             access rules: lines 'USER ACTION...'\n"
           "  --user NAME              session user, single session only (default: name\n"
           "                           of the effective uid)\n"
           "  --extension PATH         extension library (default:\n"
           "                           " + defaultExtension + ")\n"
           "  --max-message-size SIZE  largest message accepted, e.g. 65536, 512K, 16M\n"
           "                           (default 256K, range 1K to 1G)\n"
           "  --memory-budget SIZE     daemon: memory for the messages of all sessions\n"
           "                           at once; a session beyond its floor waits for its\n"
           "                           user's share (default 96M, at least 8M)\n"
           "  --yang-dir DIR           YANG modules served with get-schema (default:\n"
           "                           " + defaultYangDir + ")\n"
           "  --hello-timeout SECONDS  close a session whose hello is not complete in\n"
           "                           this time (default 15; 0: no limit)\n"
           "  --idle-timeout SECONDS   close a session without a message for this long\n"
           "                           (default 3600; 0: no limit)\n"
           "  --write-timeout SECONDS  drop a client that does not take a reply within\n"
           "                           this time and a second per --min-rate bytes of\n"
           "                           it; also the longest a message waits for its\n"
           "                           turn (default 60; 0: no limit)\n"
           "  --message-timeout SECONDS\n"
           "                           a message, once begun, must be complete within\n"
           "                           this time and a second per --min-rate bytes\n"
           "                           received (default 20; 0: no limit)\n"
           "  --min-rate BYTES         the slowest a client may send a message or take\n"
           "                           a reply, in bytes a second (default 500)\n"
           "  --max-sessions-per-user N\n"
           "                           connections of one user at a time, hello done\n"
           "                           or not (default 8, range 1 to 64)\n"
           "  --max-pending-hellos N   connections whose hello is not done yet\n"
           "                           (default 16, range 1 to 64)\n"
           "  --max-pending-hellos-per-user N\n"
           "                           of those, one user's (default 4, range 1 to 64)\n"
           "  --max-depth N            deepest element nesting accepted, <rpc> being at\n"
           "                           depth 1 (default 256, range 2 to 100000)\n"
           "  --log-file FILE          log and trace records (default: standard error)\n"
           "  --log-target TARGET      'journal': standard error as the journal reads it\n"
           "                           (priority prefixes) when it is the journal's\n"
           "                           stream; 'stderr' (default): lines with their time\n"
           "  --audit-file FILE        audit records (default: with the log records)\n"
           "  --log-level N            logging level 0..15 (3: errors, 4: warnings,\n"
           "                           6: information, 8 and above: traces;\n"
           "                           default: KEL_LOG_LEVEL or 3)\n"
           "  --check-rules FILE       check a rules file and exit: 0 when it is\n"
           "                           usable, else 1 and a line per fault\n"
           "  --help                   this text\n"
           "  --version                name and version of the program\n";
}

} // namespace RefHost
