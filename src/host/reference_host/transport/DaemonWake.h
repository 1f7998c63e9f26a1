// The descriptor (an eventfd) that wakes the daemon's accepting loop when a
// session thread has finished, so that its thread is joined and its
// descriptor closed without delay.
#ifndef REFHOST_DAEMON_WAKE_H
#define REFHOST_DAEMON_WAKE_H

namespace RefHost {

/// Makes the descriptor, once; throws DaemonError when it cannot.
void makeWakeFd();
/// The descriptor to poll; -1 before makeWakeFd() and after closeWakeFd().
int wakeFd();
/// Wakes the loop (a session thread has finished).
void wakeLoop();
/// Takes the wake-ups that are there, without waiting.
void drainWakeFd();
void closeWakeFd();

} // namespace RefHost

#endif
