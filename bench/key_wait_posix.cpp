// The key wait on a POSIX terminal: /dev/tty in non-canonical mode.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "bench/key_wait.h"

namespace {

// How long the rest of a multi-byte key may lag its first byte. A terminal sends a key's
// bytes together; a lone Escape press has nothing after it.
constexpr int SEQUENCE_GAP_MS = 50;

constexpr int TERMINATING_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// The terminal and its settings before the wait, for the signal handler.
int tty_fd = -1;
termios saved_settings;
struct sigaction saved_actions[std::size(TERMINATING_SIGNALS)];

// Puts the terminal back, then dies of the signal as if it had never been caught.
void restore_and_reraise(int signal_number) {
    tcsetattr(tty_fd, TCSANOW, &saved_settings);
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Reads one byte, waiting at most timeout_ms (-1: for ever). False on timeout, end of
// input or a failing read.
bool read_byte(int fd, unsigned char& byte, int timeout_ms) {
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        int polled = poll(&ready, 1, timeout_ms);
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            return false;
        }
        ssize_t got = read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got == 1;
    }
}

// Reads the bytes that belong to a key after its first one.
void read_rest_of_key(int fd, unsigned char first) {
    unsigned char byte = 0;
    if (first == 0x1B) {
        if (!read_byte(fd, byte, SEQUENCE_GAP_MS)) {
            return;  // Escape alone
        }
        if (byte == 'O') {  // SS3: one final byte (F1 to F4, keypad)
            read_byte(fd, byte, SEQUENCE_GAP_MS);
        } else if (byte == '[') {  // CSI: parameters up to a final byte from '@' to '~'
            bool first_after_csi = true;
            while (read_byte(fd, byte, SEQUENCE_GAP_MS)) {
                // The Linux console's F1 to F5 are "ESC [ [ A" to "ESC [ [ E".
                bool linux_function_key = first_after_csi && byte == '[';
                first_after_csi = false;
                if (!linux_function_key && byte >= 0x40 && byte <= 0x7E) {
                    break;
                }
            }
        }
        // Any other byte after Escape is the key of an Alt combination, read already.
        return;
    }
    // A UTF-8 lead byte announces one to three continuation bytes.
    int continuation = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : 0;
    while (continuation-- > 0 && read_byte(fd, byte, SEQUENCE_GAP_MS)) {
    }
}

}  // namespace

void wait_for_key() {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;  // no controlling terminal
    }
    if (tcgetattr(fd, &saved_settings) != 0) {
        close(fd);
        return;
    }
    tty_fd = fd;

    struct sigaction restore {};
    restore.sa_handler = restore_and_reraise;
    sigemptyset(&restore.sa_mask);
    for (size_t i = 0; i < std::size(TERMINATING_SIGNALS); ++i) {
        // A signal that the program ignores (under nohup, say) stays ignored.
        sigaction(TERMINATING_SIGNALS[i], nullptr, &saved_actions[i]);
        if (saved_actions[i].sa_handler != SIG_IGN) {
            sigaction(TERMINATING_SIGNALS[i], &restore, nullptr);
        }
    }

    termios raw = saved_settings;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) == 0) {
        unsigned char first = 0;
        if (read_byte(fd, first, -1)) {
            read_rest_of_key(fd, first);
        }
        tcsetattr(fd, TCSANOW, &saved_settings);
    }

    for (size_t i = 0; i < std::size(TERMINATING_SIGNALS); ++i) {
        sigaction(TERMINATING_SIGNALS[i], &saved_actions[i], nullptr);
    }
    tty_fd = -1;
    close(fd);
}
