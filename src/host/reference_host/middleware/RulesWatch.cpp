// Rereading the rules file of the daemon once an edit has settled.
#include "middleware/RulesWatch.h"

#include "middleware/AccessRules.h"
#include "middleware/HostLog.h"
#include "middleware/SecurityService.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <exception>
#include <sstream>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RefHost {

namespace {

/// Links followed on the way to the file, as the kernel's limit.
constexpr int kMaxLinks = 40;

constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                        IN_CREATE | IN_DELETE | IN_MODIFY | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR;

std::deque<std::string> partsOf(std::string const& path)
{
    std::deque<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        std::string part = path.substr(at, slash == std::string::npos ? std::string::npos
                                                                      : slash - at);
        if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        if (slash == std::string::npos) {
            break;
        }
        at = slash + 1;
    }
    return parts;
}

std::string joined(std::string const& folder, std::string const& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parentOf(std::string const& folder)
{
    std::size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

std::string currentFolder()
{
    std::vector<char> buffer(PATH_MAX);
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        return "/";
    }
    return buffer.data();
}

long long nanoseconds(timespec const& time)
{
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

} // namespace

bool RulesWatch::Identity::operator==(Identity const& other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

bool RulesWatch::Step::operator==(Step const& other) const
{
    return folder == other.folder && name == other.name && role == other.role;
}

RulesWatch::RulesWatch(std::string path, SecurityService& security,
                       std::chrono::milliseconds quiet, Clocks clocks)
    : _path(std::move(path)), _security(security), _quiet(quiet), _clocks(std::move(clocks))
{
}

RulesWatch::~RulesWatch()
{
    if (_fd >= 0) {
        ::close(_fd);
    }
}

void RulesWatch::start(bool watch)
{
    // The watch comes first: a change made while the file is read below is
    // then an event, not lost between the read and the watch.
    if (watch) {
        _fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (_fd < 0) {
            RH_LOG_WARNING("cannot watch the rules file %s for changes (%s); SIGHUP rereads it",
                           _path.c_str(), std::strerror(errno));
        } else {
            watchWay();
        }
    }
    // The rules in force were read before; the file as it is now is the
    // last one read when it holds the same rules, otherwise it changed in
    // between and is reread once settled.
    std::string why;
    if (std::optional<Snapshot> now = readSnapshot(why)) {
        try {
            std::istringstream input(now->content);
            if (AccessRules::parse(input, _path) == *_security.rules()) {
                _last = std::move(now);
            }
        } catch (std::exception const&) {
            // Not the rules in force: reread below.
        }
    }
    if (!_last) {
        _due = _clocks.steady() + _quiet;
    }
}

// The way to the file, resolved name by name, following every link.
std::vector<RulesWatch::Step> RulesWatch::resolveWay() const
{
    std::vector<Step> way;
    std::string folder = !_path.empty() && _path[0] == '/' ? "/" : currentFolder();
    std::deque<std::string> rest = partsOf(_path);
    int links = 0;
    while (!rest.empty()) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == "..") {
            folder = parentOf(folder);
            continue;
        }
        std::string full = joined(folder, name);
        struct stat info {};
        if (::lstat(full.c_str(), &info) != 0) {
            // Missing: its folder is watched for it to appear.
            way.push_back({folder, name, Role::File});
            break;
        }
        if (S_ISLNK(info.st_mode)) {
            way.push_back({folder, name, Role::Link});
            std::vector<char> target(PATH_MAX + 1);
            ssize_t length = ::readlink(full.c_str(), target.data(), PATH_MAX);
            if (length <= 0 || ++links > kMaxLinks) {
                break;
            }
            std::string text(target.data(), static_cast<std::size_t>(length));
            std::deque<std::string> parts = partsOf(text);
            rest.insert(rest.begin(), parts.begin(), parts.end());
            if (text[0] == '/') {
                folder = "/";
            }
            continue;
        }
        if (rest.empty()) {
            way.push_back({folder, name, Role::File});
            break;
        }
        folder = std::move(full);
    }
    return way;
}

// Watches the folder of each name on the way to the file. Watched anew
// only when the way changed.
void RulesWatch::watchWay()
{
    if (_fd < 0) {
        return;
    }
    std::vector<Step> way = resolveWay();
    if (way == _way && _waysWatched > 0) {
        return;
    }
    for (auto const& watched : _watched) {
        ::inotify_rm_watch(_fd, watched.first);
    }
    _watched.clear();
    _way = std::move(way);
    _waysWatched = 0;
    for (Step const& step : _way) {
        int wd = ::inotify_add_watch(_fd, step.folder.c_str(), kFolderEvents);
        if (wd < 0) {
            RH_LOG_WARNING("cannot watch the folder %s of the rules file %s (%s); SIGHUP "
                           "rereads it",
                           step.folder.c_str(), _path.c_str(), std::strerror(errno));
            continue;
        }
        // A folder that holds several names on the way has one watch.
        Folder& watched = _watched[wd];
        watched.path = step.folder;
        watched.names[step.name] = step.role;
        ++_waysWatched;
    }
    if (_way.size() > 1 || (_way.size() == 1 && _way.front().role == Role::Link)) {
        RH_LOG_INFO("watching the rules file %s at %s", _path.c_str(),
                    joined(_way.back().folder, _way.back().name).c_str());
    }
}

int RulesWatch::pollTimeout() const
{
    if (!_due || _writing) {
        return -1;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*_due - _clocks.steady());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

void RulesWatch::readEvents()
{
    bool rewatch = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t got = ::read(_fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            auto const* event = reinterpret_cast<inotify_event const*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                // Events were lost: whatever happened has to settle.
                onEvent(IN_MOVED_TO, Role::Link, std::string(), rewatch);
                continue;
            }
            auto folder = _watched.find(event->wd);
            if (folder == _watched.end()) {
                continue;
            }
            if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                // A folder on the way went away.
                onEvent(IN_MOVED_FROM, Role::Link, std::string(), rewatch);
                continue;
            }
            if (event->len == 0) {
                continue;
            }
            std::string name(event->name);
            auto watched = folder->second.names.find(name);
            if (watched != folder->second.names.end()) {
                onEvent(event->mask, watched->second, joined(folder->second.path, name),
                        rewatch);
            }
        }
    }
    if (rewatch) {
        watchWay();
    }
}

// One event on a name of the way. A write to the file puts the reread off
// until the write is closed; anything else starts the quiet time again.
void RulesWatch::onEvent(std::uint32_t mask, Role role, std::string const& path, bool& rewatch)
{
    if (role == Role::File && (mask & (IN_MODIFY | IN_CREATE)) != 0) {
        bool written = (mask & IN_MODIFY) != 0;
        if (!written) {
            // A regular file made under the name is being written by
            // whoever opened it; a link or folder made there changes the way.
            struct stat info {};
            written = ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                      info.st_nlink == 1;
            rewatch = rewatch || !written;
        }
        if (written) {
            _writing = true;
            _due.reset();
            return;
        }
    }
    _writing = false;
    _due = _clocks.steady() + _quiet;
    rewatch = rewatch || role == Role::Link || (mask & IN_CLOSE_WRITE) == 0;
}

void RulesWatch::rereadIfDue()
{
    if (!_due || _writing || _clocks.steady() < *_due) {
        return;
    }
    _due.reset();
    RH_LOG_INFO("the rules file %s was changed and has settled", _path.c_str());
    settle();
}

void RulesWatch::reread()
{
    if (pending()) {
        RH_LOG_INFO("the rules file %s is being changed; it is reread once it has settled",
                    _path.c_str());
        _writing = false;
        if (!_due) {
            _due = _clocks.steady() + _quiet;
        }
        return;
    }
    settle();
}

std::optional<RulesWatch::Snapshot> RulesWatch::readSnapshot(std::string& why) const
{
    auto identityOf = [this](Identity& identity) {
        struct stat info {};
        if (::stat(_path.c_str(), &info) != 0) {
            return false;
        }
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
        identity.size = info.st_size;
        identity.modifiedNs = nanoseconds(info.st_mtim);
        identity.changedNs = nanoseconds(info.st_ctim);
        return true;
    };
    Snapshot snapshot;
    Identity after;
    try {
        bool known = identityOf(snapshot.identity);
        snapshot.content = AccessRules::readFile(_path);
        if (!known || !identityOf(after) || !(after == snapshot.identity)) {
            why.clear();
            return std::nullopt; // changed while it was read
        }
    } catch (std::exception const& e) {
        why = e.what();
        return std::nullopt;
    }
    return snapshot;
}

bool RulesWatch::changedAMomentAgo(Identity const& identity) const
{
    // A write that no event told of: its file's last change is too recent.
    auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(identity.modifiedNs)));
    auto age = _clocks.wall() - changed;
    return age < _quiet && age > -_quiet;
}

bool RulesWatch::holdsSame(std::optional<Snapshot> const& kept, Snapshot const& snapshot)
{
    return kept && kept->identity == snapshot.identity && kept->content == snapshot.content;
}

void RulesWatch::settle()
{
    watchWay();
    std::string why;
    std::optional<Snapshot> snapshot = readSnapshot(why);
    Clock::time_point now = _clocks.steady();
    if (!snapshot) {
        if (why.empty()) {
            RH_LOG_INFO("the rules file %s changed while it was read; read again later",
                        _path.c_str());
            _due = now + _quiet;
        } else {
            _last.reset();
            RH_LOG_ERROR("rereading the access rules failed, the rules in force stay: %s",
                         why.c_str());
        }
        return;
    }
    if (changedAMomentAgo(snapshot->identity)) {
        RH_LOG_INFO("the rules file %s was changed a moment ago; read again later",
                    _path.c_str());
        _due = now + _quiet;
        return;
    }
    if (holdsSame(_last, *snapshot)) {
        _unconfirmed.reset();
        RH_LOG_INFO("the rules file %s is unchanged since it was last read", _path.c_str());
        return;
    }
    AccessRules rules;
    try {
        std::istringstream input(snapshot->content);
        rules = AccessRules::parse(input, _path);
    } catch (std::exception const& e) {
        _unconfirmed.reset();
        _last = std::move(snapshot);
        RH_LOG_ERROR("rereading the access rules failed, the rules in force stay: %s", e.what());
        return;
    }
    if (rules.requesterCount() == 0 && _security.rules()->requesterCount() > 0) {
        // What a file truncated by a save in progress reads as: taken only
        // when a second read a quiet time later finds the same.
        if (!holdsSame(_unconfirmed, *snapshot)) {
            RH_LOG_INFO("the rules file %s names no requester; taken if it reads the same in "
                        "%lld ms",
                        _path.c_str(), static_cast<long long>(_quiet.count()));
            _unconfirmed = std::move(snapshot);
            _due = now + _quiet;
            return;
        }
    }
    _unconfirmed.reset();
    std::size_t count = rules.requesterCount();
    _security.replaceRules(std::move(rules));
    _last = std::move(snapshot);
    putInForce(count);
}

void RulesWatch::putInForce(std::size_t requesters)
{
    RH_AUDIT("daemon", "access rules reread from %s: %zu requesters", _path.c_str(), requesters);
}

} // namespace RefHost
