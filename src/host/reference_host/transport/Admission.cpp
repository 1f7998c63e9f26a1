// Which connections the daemon admits and which one makes room.
#include "transport/Admission.h"

#include "middleware/HostLog.h"

#include <algorithm>
#include <map>
#include <utility>

namespace RefHost {

namespace {

// The connection whose closing makes room: among the users who hold the
// most (of the connections mid-hello alone, for a hello slot), more than
// one, and have one without a request in hand, the idlest such connection,
// an established session before one mid-hello. held: what its user holds.
std::size_t chooseVictim(std::vector<Holding> const& live, bool midHelloOnly, std::size_t& held)
{
    std::map<uid_t, std::size_t> holds;
    std::map<uid_t, bool> closable;
    for (Holding const& holding : live) {
        if (midHelloOnly && holding.established) {
            continue;
        }
        ++holds[holding.uid];
        closable[holding.uid] = closable[holding.uid] || !holding.busy;
    }
    std::size_t most = 0;
    for (auto const& [uid, count] : holds) {
        most = closable[uid] ? std::max(most, count) : most;
    }
    if (most < 2) {
        return Admission::kNone;
    }
    auto rank = [](Holding const& holding) {
        return std::make_pair(holding.established ? 0 : 1, holding.lastActive);
    };
    std::size_t victim = Admission::kNone;
    for (std::size_t i = 0; i < live.size(); ++i) {
        Holding const& holding = live[i];
        if ((midHelloOnly && holding.established) || holding.busy ||
            holds[holding.uid] != most) {
            continue;
        }
        if (victim == Admission::kNone || rank(holding) < rank(live[victim])) {
            victim = i;
        }
    }
    held = most;
    return victim;
}

} // namespace

Admission decideAdmission(std::vector<Holding> const& live, uid_t newcomer,
                          AdmissionLimits const& limits)
{
    Admission out;
    for (Holding const& holding : live) {
        ++out.active;
        out.pending += holding.established ? 0 : 1;
        if (holding.uid == newcomer) {
            ++out.ofUser;
            out.pendingOfUser += holding.established ? 0 : 1;
        }
    }
    bool needSession = out.active >= limits.maxSessions;
    bool needHello = out.pending >= limits.maxPendingHellos;
    if (out.ofUser >= limits.maxSessionsPerUser) {
        out.cause = RefusalLog::UserFull;
    } else if (out.pendingOfUser >= limits.maxPendingHellosPerUser) {
        out.cause = RefusalLog::UserHellosFull;
    } else if (needSession && out.ofUser > 0) {
        out.cause = RefusalLog::DaemonFull;
    } else if (needHello && out.pendingOfUser > 0) {
        out.cause = RefusalLog::HellosFull;
    } else if (needSession || needHello) {
        // One connection mid-hello frees a hello slot and a session alike.
        out.helloSlot = needHello;
        out.victim = chooseVictim(live, needHello, out.victimHeld);
        out.admitted = out.victim != Admission::kNone;
        out.cause = out.admitted ? RefusalLog::kCauses
                                 : (needSession ? RefusalLog::DaemonFull : RefusalLog::HellosFull);
        return out;
    }
    out.admitted = out.cause == RefusalLog::kCauses;
    return out;
}

void RefusalLog::refused(Cause cause, std::string const& text)
{
    Entry& entry = _entries[cause];
    auto now = std::chrono::steady_clock::now();
    if (entry.logged && now - entry.last < std::chrono::seconds(1)) {
        ++entry.unlogged;
        return;
    }
    if (entry.unlogged > 0) {
        RH_LOG_ERROR("%s (and %llu more refused for this cause since the last record)",
                     text.c_str(), entry.unlogged);
    } else {
        RH_LOG_ERROR("%s", text.c_str());
    }
    entry.logged = true;
    entry.last = now;
    entry.unlogged = 0;
}

} // namespace RefHost
