// The key wait on a POSIX terminal: /dev/tty in non-canonical mode, with every signal that
// ends or stops the process putting the terminal back first.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

#include "bench/key_wait.h"
#include "sys/signals.h"
#include "sys/write_all.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto QUIET_GAP = std::chrono::milliseconds(KEY_WAIT_QUIET_GAP_MS);
constexpr auto DISCARD_LIMIT = std::chrono::milliseconds(KEY_WAIT_DISCARD_LIMIT_MS);

// Signals whose default action stops the process: job control.
constexpr int STOP_SIGNALS[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// The state that the signal handlers share with the wait.
int tty_fd = -1;                          // the terminal of the wait
termios saved_settings;                   // its settings before the wait
volatile sig_atomic_t wait_settings_set;  // the terminal may carry the wait's settings
volatile sig_atomic_t terminal_held;      // this process holds the terminal's lock
bool terminal_lockable;                   // the system keeps locks on the terminal
off_t terminal_lock_byte;                 // the terminal's byte of /dev/tty's lock range
int wake_fds[2] = {-1, -1};               // a byte in this pipe: the process was continued
sigset_t caught;                          // the signals the wait has taken over
struct sigaction saved_actions[NSIG];     // their actions before the wait

// One wait at a time on a terminal: a wait holds a write lock on one byte of /dev/tty, the
// byte at the terminal's device number, so that waits on other terminals, which open the same
// /dev/tty, do not stand in each other's way. An open file description's lock (F_OFD_SETLKW)
// goes with the descriptor, and with the process when it dies, however it dies.
#ifdef F_OFD_SETLKW
constexpr int LOCK_WAITING = F_OFD_SETLKW;
constexpr int LOCK_AT_ONCE = F_OFD_SETLK;
#else
constexpr int LOCK_WAITING = F_SETLKW;
constexpr int LOCK_AT_ONCE = F_SETLK;
#endif

struct flock terminal_lock(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = terminal_lock_byte;
    lock.l_len = 1;
    return lock;
}

// The byte that stands for the terminal behind /dev/tty: its device number.
off_t lock_byte_of(int fd) {
    unsigned long long device = 0;
#ifdef TIOCGDEV
    unsigned int number = 0;
    if (ioctl(fd, TIOCGDEV, &number) == 0) {
        device = number;
    }
#endif
    struct stat status {};
    if (device == 0 && fstat(fd, &status) == 0) {
        device = status.st_rdev;
    }
    return static_cast<off_t>(device % (1ull << 62));
}

// Takes the terminal's lock, waiting while another wait holds it. A terminal that keeps no
// locks is taken without one.
void hold_terminal() {
    while (terminal_held == 0) {
        struct flock lock = terminal_lock(F_WRLCK);
        if (!terminal_lockable || fcntl(tty_fd, LOCK_WAITING, &lock) == 0) {
            terminal_held = 1;
        } else if (errno != EINTR) {
            terminal_lockable = false;
        }
    }
}

// Lets go of the terminal's lock; also in a signal handler.
void let_go_of_terminal() {
    if (terminal_held != 0) {
        terminal_held = 0;
        if (terminal_lockable) {
            struct flock unlock = terminal_lock(F_UNLCK);
            fcntl(tty_fd, LOCK_AT_ONCE, &unlock);
        }
    }
}

// Puts the saved settings back if the wait may have changed them and the terminal is this
// process's to change: this wait holds it, and it is in the foreground (while the job is in
// the background, the foreground's owner has it).
void restore_terminal() {
    if (wait_settings_set != 0 && terminal_held != 0 && tcgetpgrp(tty_fd) == getpgrp()) {
        tcsetattr(tty_fd, TCSANOW, &saved_settings);
    }
}

void wake_up() {
    char byte = 0;
    ssize_t written = write(wake_fds[1], &byte, 1);  // a full pipe has a wake-up already
    (void)written;
}

// Takes `signal_number`'s default action for a signal that stops the process: it stops, and
// this returns once it is continued.
void act_by_default(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    raise(signal_number);  // pending: the handler blocks its own signal
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

struct sigaction wait_action(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = caught;  // no handler interrupts another
    return action;
}

void on_ending_signal(int signal_number) {
    restore_terminal();
    sys_end_by_signal(signal_number);
}

// Stops with the terminal as it was and free for another wait; once continued, the wait takes
// it again and applies its settings again.
void on_stop_signal(int signal_number) {
    int saved_errno = errno;
    restore_terminal();
    let_go_of_terminal();
    act_by_default(signal_number);
    struct sigaction again = wait_action(on_stop_signal);
    sigaction(signal_number, &again, nullptr);
    wake_up();
    errno = saved_errno;
}

// Also after a stop that cannot be caught (SIGSTOP).
void on_continue(int) {
    int saved_errno = errno;
    wake_up();
    errno = saved_errno;
}

// Takes over the ending, stopping and continuing signals that still have their default
// action; one that is ignored or handled elsewhere (under nohup, by a memory checker)
// stays so.
void catch_signals() {
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int s : SYS_ENDING_SIGNALS) {  // and the real-time ones, known only at run time
        sigaddset(&wanted, s);
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        sigaddset(&wanted, s);
    }
    for (int s : STOP_SIGNALS) {
        sigaddset(&wanted, s);
    }
    sigaddset(&wanted, SIGCONT);

    sigemptyset(&caught);
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&wanted, s) == 1 && sigaction(s, nullptr, &saved_actions[s]) == 0 &&
            (saved_actions[s].sa_flags & SA_SIGINFO) == 0 &&
            saved_actions[s].sa_handler == SIG_DFL) {
            sigaddset(&caught, s);
        }
    }
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&caught, s) == 1) {
            bool stops = std::ranges::find(STOP_SIGNALS, s) != std::end(STOP_SIGNALS);
            struct sigaction action = wait_action(s == SIGCONT ? on_continue
                                                  : stops      ? on_stop_signal
                                                               : on_ending_signal);
            if (sigaction(s, &action, nullptr) != 0) {
                sigdelset(&caught, s);  // kept by the system or a checker for itself
            }
        }
    }
}

void release_signals() {
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&caught, s) == 1) {
            sigaction(s, &saved_actions[s], nullptr);
        }
    }
}

// A terminal reports its foreground process group only to the processes it is the
// controlling terminal of.
bool stdout_is_the_terminal() {
    return isatty(STDOUT_FILENO) == 1 && tcgetpgrp(STDOUT_FILENO) != -1;
}

// Takes the terminal (after a stop, again) and puts the wait's settings on it, discarding the
// input received before. A job in the background is stopped here by SIGTTOU until it is
// brought to the foreground; one that ignores SIGTTOU would change the terminal under the
// foreground job, so it gives up.
bool apply_wait_settings() {
    termios wait_settings = saved_settings;
    wait_settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    wait_settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    wait_settings.c_cc[VMIN] = 1;
    wait_settings.c_cc[VTIME] = 0;
    for (;;) {
        hold_terminal();  // a stop during the change lets go of it
        if (sigismember(&caught, SIGTTOU) != 1 && tcgetpgrp(tty_fd) != getpgrp()) {
            return false;
        }
        wait_settings_set = 1;
        if (tcsetattr(tty_fd, TCSAFLUSH, &wait_settings) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

enum class Event {
    INPUT,      // bytes were read from the terminal (and discarded)
    CONTINUED,  // the process was continued after a stop
    QUIET,      // nothing came before the deadline
    FAILED,     // the terminal cannot be read
};

// Waits for the next input or continuation until `deadline` (time_point::max(): for ever).
Event next_event(Clock::time_point deadline) {
    for (;;) {
        int timeout_ms = -1;
        if (deadline != Clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return Event::QUIET;
            }
            timeout_ms = static_cast<int>(left.count());
        }
        pollfd ready[2] = {{wake_fds[0], POLLIN, 0}, {tty_fd, POLLIN, 0}};
        int polled = poll(ready, 2, timeout_ms);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled < 0) {
            return Event::FAILED;
        }
        if (polled == 0) {
            return Event::QUIET;
        }
        char buffer[256];
        if (ready[0].revents != 0) {
            while (read(wake_fds[0], buffer, sizeof buffer) > 0) {
            }
            return Event::CONTINUED;
        }
        ssize_t got = read(tty_fd, buffer, sizeof buffer);
        if (got > 0) {
            return Event::INPUT;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        return Event::FAILED;  // end of input (hung up) or a read error
    }
}

// The first input after the prompt is the key. What follows it closely is the rest of the
// key or of a paste, read and discarded until the terminal is quiet.
void await_key() {
    Event event;
    while ((event = next_event(Clock::time_point::max())) == Event::CONTINUED) {
        if (!apply_wait_settings()) {
            return;
        }
    }
    if (event != Event::INPUT) {
        return;
    }
    auto limit = Clock::now() + DISCARD_LIMIT;
    for (;;) {
        auto now = Clock::now();
        if (now >= limit || next_event(std::min(now + QUIET_GAP, limit)) != Event::INPUT) {
            return;
        }
    }
}

}  // namespace

void wait_for_key(const char* prompt) {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;  // no controlling terminal
    }
    termios settings{};
    if (tcgetattr(fd, &settings) != 0 || pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(fd);
        return;
    }
    tty_fd = fd;
    terminal_lock_byte = lock_byte_of(fd);
    terminal_lockable = true;
    catch_signals();

    // The settings are saved, and the prompt shown, only once this wait holds the terminal:
    // another wait's settings are not the ones to put back.
    hold_terminal();
    if (tcgetattr(fd, &saved_settings) == 0 &&
        (stdout_is_the_terminal() || sys_write_all(fd, prompt, std::strlen(prompt)))) {
        if (apply_wait_settings()) {
            await_key();
        }
    }
    // Discards what came after the key's last byte, then puts the settings back.
    if (wait_settings_set != 0 && terminal_held != 0 && tcgetpgrp(fd) == getpgrp()) {
        while (tcsetattr(fd, TCSAFLUSH, &saved_settings) != 0 && errno == EINTR) {
        }
    }
    wait_settings_set = 0;
    let_go_of_terminal();

    release_signals();
    close(wake_fds[0]);
    close(wake_fds[1]);
    wake_fds[0] = wake_fds[1] = -1;
    tty_fd = -1;
    close(fd);
}
