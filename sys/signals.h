// The signals that end a process, and ending a process by one of them as if it had never been
// caught. Everything here is async-signal-safe, for handlers that clean up and then end.
#pragma once

#include <signal.h>
#include <unistd.h>

// Every signal whose default action ends the process and that a process may catch, in
// signal-number order. SIGKILL and SIGSTOP cannot be caught; SIGCHLD, SIGURG, SIGWINCH and
// SIGCONT are ignored by default, and SIGTSTP, SIGTTIN and SIGTTOU stop the process. SIGIO is
// SIGPOLL by its other name on Linux. The real-time signals, SIGRTMIN to SIGRTMAX, end a
// process too; their range is known only at run time.
inline constexpr int SYS_ENDING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
    SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
    SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
    SIGSYS,
};

// Ends this process by `signal_number`, as its default action would: the action put back to
// the default, the signal unblocked (a handler runs with its own signal blocked) and raised.
// For a signal whose default does not end the process, it exits with 128 + the number, as a
// shell reports an end by that signal.
[[noreturn]] inline void sys_end_by_signal(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}
