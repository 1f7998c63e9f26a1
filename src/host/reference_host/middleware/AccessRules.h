// Which requester may run which actions: the rules file of the reference
// host's security-management service.
//
// Format: one rule a line, a requester name followed by the action texts it
// may run, separated by blanks (spaces or tabs):
//
//     # requester  actions...
//     alice :netconf:regexp:copy-config :netconf:regexp:delete-config
//     bob   :netconf:regexp:copy-config
//
// Action texts are compared exactly (no patterns). '#' starts a comment
// anywhere on a line: it and the rest of the line are ignored, as are empty
// lines. A UTF-8 byte-order mark at the start of the file is ignored. A requester may have several
// lines; they add up. A requester named without actions is known but may run
// nothing. Requesters not named are refused everything.
#ifndef REFHOST_ACCESS_RULES_H
#define REFHOST_ACCESS_RULES_H

#include <cstddef>
#include <istream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace RefHost {

class AccessRules {
public:
    /// Reads rules; source names the input in error texts. Throws
    /// std::runtime_error for a line it cannot read (e.g. with a control
    /// character or an overlong line).
    static AccessRules parse(std::istream& input, std::string const& source);

    /// Reads the rules file at path; throws std::runtime_error when it cannot.
    /// The file is read with readFile().
    static AccessRules load(std::string const& path);

    /// Every line that parse() would refuse, each as "source:LINE: reason",
    /// in order; none for rules that parse.
    static std::vector<std::string> faults(std::istream& input, std::string const& source);
    /// The content of the rules file at path. It is opened without waiting
    /// (O_NONBLOCK, O_NOCTTY) and must be a regular file of at most
    /// kMaxFileSize bytes: a FIFO, a device such as /dev/zero, a directory
    /// or a larger file is refused (std::runtime_error naming the path and
    /// why) before anything is kept.
    static std::string readFile(std::string const& path);

    /// Largest rules file, and longest line: a line is refused as soon as it
    /// passes the limit, before the rest of it is read.
    static constexpr std::size_t kMaxFileSize = 1024 * 1024;
    static constexpr std::size_t kMaxLineLength = 4096;

    /// The rules as a file that parse() reads back to the same rules: a
    /// comment line, then per requester in order lines of its actions in
    /// order, each line within kMaxLineLength.
    std::string text() const;

    bool operator==(AccessRules const& other) const { return _rules == other._rules; }

    bool permits(std::string const& requester, std::string const& action) const;
    bool knows(std::string const& requester) const;
    std::size_t requesterCount() const { return _rules.size(); }

private:
    std::map<std::string, std::set<std::string>> _rules;
};

} // namespace RefHost

#endif
