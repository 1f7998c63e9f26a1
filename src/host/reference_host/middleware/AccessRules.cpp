// The rules file of the reference host's security-management service.
#include "middleware/AccessRules.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RefHost {

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t'; }

/// The next line of input (without its line feed) into line; false at the
/// end. A line is refused as soon as it passes the limit, so an endless one
/// never grows memory.
bool boundedLine(std::istream& input, std::string& line, std::size_t limit, bool& tooLong)
{
    line.clear();
    tooLong = false;
    std::streambuf* buffer = input.rdbuf();
    if (buffer == nullptr) {
        input.setstate(std::ios::badbit);
        return false;
    }
    for (;;) {
        int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            input.setstate(std::ios::eofbit);
            return !line.empty();
        }
        if (c == '\n') {
            return true;
        }
        // A carriage return before the line feed is removed by the caller.
        if (line.size() >= limit + 1) {
            tooLong = true;
            return true;
        }
        line += static_cast<char>(c);
    }
}

/// The words of a line up to its comment ('#'), split at blanks; false for
/// a line with a control character other than a blank, anywhere in it.
bool splitWords(std::string const& line, std::vector<std::string>& words)
{
    std::string word;
    bool comment = false;
    for (char c : line) {
        if ((static_cast<unsigned char>(c) < 0x20 && !isBlank(c)) || c == 0x7f) {
            return false;
        }
        comment = comment || c == '#';
        if (comment) {
            continue;
        }
        if (isBlank(c)) {
            if (!word.empty()) {
                words.push_back(std::move(word));
                word.clear();
            }
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return true;
}
} // namespace

AccessRules AccessRules::parse(std::istream& input, std::string const& source)
{
    AccessRules rules;
    std::string line;
    std::size_t number = 0;
    bool tooLong = false;
    // The limit is on the line's own text: room is left for a carriage
    // return before its line feed and a byte-order mark before the first.
    while (boundedLine(input, line, kMaxLineLength + 4, tooLong)) {
        ++number;
        auto fail = [&](std::string const& why) {
            return std::runtime_error(source + ":" + std::to_string(number) + ": " + why);
        };
        std::string const tooLongText =
            "line longer than " + std::to_string(kMaxLineLength) + " characters";
        if (tooLong) {
            throw fail(tooLongText);
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            line.erase(0, 3); // a UTF-8 byte-order mark
        }
        if (line.size() > kMaxLineLength) {
            throw fail(tooLongText);
        }
        std::vector<std::string> words;
        if (!splitWords(line, words)) {
            throw fail("control character in line");
        }
        if (words.empty()) {
            continue;
        }
        std::set<std::string>& actions = rules._rules[words.front()];
        actions.insert(words.begin() + 1, words.end());
    }
    if (input.bad()) {
        throw std::runtime_error(source + ": read error");
    }
    return rules;
}

std::string AccessRules::readFile(std::string const& path)
{
    auto fail = [&](std::string const& why) {
        return std::runtime_error("rules file '" + path + "': " + why);
    };
    // Opening a FIFO without O_NONBLOCK waits for a writer; the daemon
    // rereads the file on its accepting thread.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        throw fail(std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw fail(std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw fail("not a regular file");
    }
    if (static_cast<unsigned long long>(info.st_size) > kMaxFileSize) {
        throw fail("larger than " + std::to_string(kMaxFileSize) + " bytes");
    }
    std::string content;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw fail(std::string("read error: ") + std::strerror(errno));
        }
        if (got == 0) {
            return content;
        }
        // The file may grow while it is read.
        if (content.size() + static_cast<std::size_t>(got) > kMaxFileSize) {
            throw fail("larger than " + std::to_string(kMaxFileSize) + " bytes");
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

AccessRules AccessRules::load(std::string const& path)
{
    std::istringstream file(readFile(path));
    return parse(file, path);
}

std::vector<std::string> AccessRules::faults(std::istream& input, std::string const& source)
{
    // Each line goes through parse() alone, so that a fault does not hide
    // those after it. parse() counts the first line as its line 1 and any
    // other as its line 2, after an empty one: a byte-order mark is taken
    // off the first line only, as when the whole file is parsed.
    std::vector<std::string> found;
    std::string line;
    std::size_t number = 0;
    while (std::getline(input, line)) {
        ++number;
        std::istringstream one(number == 1 ? line : "\n" + line);
        try {
            parse(one, std::string());
        } catch (std::runtime_error const& e) {
            std::string why = e.what();
            std::string const prefix = number == 1 ? ":1: " : ":2: ";
            why = why.compare(0, prefix.size(), prefix) == 0 ? why.substr(prefix.size()) : why;
            found.push_back(source + ":" + std::to_string(number) + ": " + why);
        }
    }
    if (input.bad()) {
        found.push_back(source + ": read error");
    }
    return found;
}

std::string AccessRules::text() const
{
    // The first line is a comment, so that no requester name is taken for
    // a byte-order mark. Every name and action came from one line, so a
    // requester and any one of its actions fit on a line.
    std::string out = "# requester  actions...\n";
    for (auto const& [requester, actions] : _rules) {
        std::string line = requester;
        for (std::string const& action : actions) {
            if (line.size() > requester.size() &&
                line.size() + 1 + action.size() > kMaxLineLength) {
                out += line + "\n";
                line = requester;
            }
            line += ' ';
            line += action;
        }
        out += line + "\n";
    }
    return out;
}

bool AccessRules::permits(std::string const& requester, std::string const& action) const
{
    auto found = _rules.find(requester);
    return found != _rules.end() && found->second.count(action) > 0;
}

bool AccessRules::knows(std::string const& requester) const
{
    return _rules.find(requester) != _rules.end();
}

} // namespace RefHost
