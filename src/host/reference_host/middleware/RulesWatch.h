// Rereading the rules file of the daemon: when its file has been written
// and has settled, or on SIGHUP, never while it is half-written.
#ifndef REFHOST_RULES_WATCH_H
#define REFHOST_RULES_WATCH_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace RefHost {

class SecurityService;

/// The clocks a RulesWatch reads: the steady clock for the quiet time and
/// the wall clock that file times are compared with. Tests step both.
struct RulesWatchClocks {
    std::function<std::chrono::steady_clock::time_point()> steady = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::chrono::system_clock::time_point()> wall = [] {
        return std::chrono::system_clock::now();
    };
};

/// Watches the rules file and puts its rules in force once an edit has
/// settled; rereads it on request (SIGHUP). Used by the daemon's accepting
/// thread alone: it adds fd() to its poll set with pollTimeout(), calls
/// readEvents() when fd() is readable and rereadIfDue() after every wake.
///
/// What is watched (inotify): the folder of every name on the way to the
/// file, each for that name. A path whose file or folder is a symbolic
/// link is followed link by link (up to 40), and the folder of each link
/// and of the file it ends at is watched; when a link changes, the new way
/// is watched instead.
///
/// When an edit is taken: a write that is closed (IN_CLOSE_WRITE), a file
/// moved or linked into place, a name removed, or a link changed, starts a
/// quiet time; any further event on the file starts it again, and a write
/// to the file (IN_MODIFY, or a file created by open) puts it off until the
/// write is closed. Once the quiet time has passed with no event, the file
/// is read; the read is taken only when
/// - the file's size and times are the same before and after it, and its
///   last change is a quiet time old (a write that inotify could not see is
///   waited for too);
/// - its rules parse (otherwise the rules in force stay, and the log says
///   why);
/// - if it names no requester while the rules in force name some, which is
///   what a file truncated by a save still in progress reads as, a second
///   read a quiet time later finds the same file with the same content (an
///   emptied rules file is an edit like any other once it has settled).
///
/// A reread finds a file of the same identity (device, inode, size,
/// modification and change times) and content as the last one read
/// (taken, or refused as broken): nothing is recorded again, so an edit
/// followed by SIGHUP gives one record. SIGHUP while an edit is settling
/// waits for it.
///
/// Records: the audit record "access rules reread from PATH: N requesters"
/// for every rules taken, an error record for a file refused (the rules in
/// force stay), information records otherwise.
class RulesWatch {
public:
    using Clock = std::chrono::steady_clock;

    using Clocks = RulesWatchClocks;

    /// How long an edited file must stay untouched before it is read. A
    /// save (truncate, write, close; or write another file and rename it)
    /// takes a few milliseconds; tools that save twice in a row (write,
    /// then append or rewrite) do so well within this time; a person sees
    /// no delay.
    static constexpr std::chrono::milliseconds kQuietTime{200};

    /// Does not take ownership of security, which must outlive the watch.
    RulesWatch(std::string path, SecurityService& security,
               std::chrono::milliseconds quiet = kQuietTime, Clocks clocks = Clocks());
    ~RulesWatch();
    RulesWatch(RulesWatch const&) = delete;
    RulesWatch& operator=(RulesWatch const&) = delete;

    /// Takes the file as it is now as the last one read when its rules are
    /// those in force (otherwise it is reread once settled), and, with
    /// watch, starts watching; a watch that cannot be set up is logged
    /// (SIGHUP still rereads).
    void start(bool watch);

    /// The inotify descriptor to poll for input; -1 when nothing is watched.
    int fd() const { return _fd; }

    /// Milliseconds until a reread is due (poll's timeout); -1 for none.
    int pollTimeout() const;

    /// Reads the pending events of fd().
    void readEvents();

    /// Rereads the file when an edit has settled.
    void rereadIfDue();

    /// SIGHUP: rereads the file now, or once the edit in progress has
    /// settled.
    void reread();

    /// True while an edit waits to settle or to be closed.
    bool pending() const { return _due.has_value() || _writing; }

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modifiedNs = 0;
        long long changedNs = 0;
        bool operator==(Identity const& other) const;
    };
    struct Snapshot {
        Identity identity;
        std::string content;
    };
    enum class Role { Link, File };
    /// One name on the way to the file, in the real folder that holds it.
    struct Step {
        std::string folder;
        std::string name;
        Role role = Role::File;
        bool operator==(Step const& other) const;
    };

    /// Resolves the way to the file and watches the folders on it.
    void watchWay();
    std::vector<Step> resolveWay() const;
    void onEvent(std::uint32_t mask, Role role, std::string const& path, bool& rewatch);
    void settle();
    /// Whether the file's last change is within the quiet time of now: a
    /// write may still be under way that no event told of.
    bool changedAMomentAgo(Identity const& identity) const;
    /// Whether kept is there and holds the same file as snapshot.
    static bool holdsSame(std::optional<Snapshot> const& kept, Snapshot const& snapshot);
    std::optional<Snapshot> readSnapshot(std::string& why) const;
    void putInForce(std::size_t requesters);

    std::string _path;
    SecurityService& _security;
    std::chrono::milliseconds _quiet;
    Clocks _clocks;
    int _fd = -1;
    /// A watched folder and the names of the way in it.
    struct Folder {
        std::string path;
        std::map<std::string, Role> names;
    };
    std::map<int, Folder> _watched; ///< by watch descriptor
    /// The way to the file as last watched.
    std::vector<Step> _way;
    std::size_t _waysWatched = 0;
    std::optional<Clock::time_point> _due;
    bool _writing = false;
    /// A read with no requesters, to be confirmed by a second one.
    std::optional<Snapshot> _unconfirmed;
    std::optional<Snapshot> _last;
};

} // namespace RefHost

#endif
