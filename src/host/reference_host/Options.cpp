// Command line of nc-reference-host.
#include "Options.h"

#include "RpcMessage.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace RefHost {

static_assert(Options::kDefaultMaxDepth == kDefaultMaxDepth,
              "the command line's default depth is the parser's");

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
    if (options.help) {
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

std::string usageText(std::string const& program)
{
    return "Usage: " + program +
           " --datastore-dir DIR --rules FILE [options]\n"
           "Serves one NETCONF session on standard input and output (an SSH subsystem)\n"
           "with the copy-config/delete-config extension loaded.\n"
           "\n"
           "  --datastore-dir DIR      directory of running.xml and startup.xml\n"
           "  --rules FILE             access rules: lines 'USER ACTION...'\n"
           "  --user NAME              session user (default: name of the effective uid)\n"
           "  --extension PATH         extension library (default: the one built with\n"
           "                           this program)\n"
           "  --max-message-size SIZE  largest message accepted, e.g. 65536, 512K, 16M\n"
           "                           (default 16M, range 1K to 1G)\n"
           "  --max-depth N            deepest element nesting accepted, <rpc> being at\n"
           "                           depth 1 (default 256, range 2 to 100000)\n"
           "  --log-file FILE          log and trace records (default: standard error)\n"
           "  --audit-file FILE        audit records (default: with the log records)\n"
           "  --log-level N            logging level 0..15 (3: errors, 4: warnings,\n"
           "                           6: information, 8 and above: traces;\n"
           "                           default: KEL_LOG_LEVEL or 3)\n"
           "  --help                   this text\n";
}

} // namespace RefHost
