// The rules file of the reference host's security-management service.
#include "AccessRules.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace RefHost {

namespace {
constexpr std::size_t kMaxLineLength = 4096;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
} // namespace

AccessRules AccessRules::parse(std::istream& input, std::string const& source)
{
    AccessRules rules;
    std::string line;
    std::size_t number = 0;
    while (std::getline(input, line)) {
        ++number;
        auto fail = [&](std::string const& why) {
            return std::runtime_error(source + ":" + std::to_string(number) + ": " + why);
        };
        if (line.size() > kMaxLineLength) {
            throw fail("line longer than " + std::to_string(kMaxLineLength) + " characters");
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            line.erase(0, 3); // a UTF-8 byte-order mark
        }
        std::vector<std::string> words;
        std::string word;
        bool comment = false;
        for (char c : line) {
            if ((static_cast<unsigned char>(c) < 0x20 && !isBlank(c)) || c == 0x7f) {
                throw fail("control character in line");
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

AccessRules AccessRules::load(std::string const& path)
{
    std::ifstream file(path);
    if (!file) {
        throw std::runtime_error("rules file '" + path + "': " + std::strerror(errno));
    }
    return parse(file, path);
}

std::vector<std::string> AccessRules::faults(std::istream& input, std::string const& source)
{
    // Each line goes through parse() alone, so that a fault does not hide
    // those after it; parse() counts it as its line 1.
    std::vector<std::string> found;
    std::string line;
    std::size_t number = 0;
    while (std::getline(input, line)) {
        ++number;
        std::istringstream one(line);
        try {
            parse(one, std::string());
        } catch (std::runtime_error const& e) {
            std::string why = e.what();
            std::string const lineOne = ":1: ";
            why = why.compare(0, lineOne.size(), lineOne) == 0 ? why.substr(lineOne.size()) : why;
            found.push_back(source + ":" + std::to_string(number) + ": " + why);
        }
    }
    if (input.bad()) {
        found.push_back(source + ": read error");
    }
    return found;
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
