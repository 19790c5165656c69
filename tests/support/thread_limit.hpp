#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quillet::testing {

// Lets this process hold at most `threads` threads, for a test's child
// process. The limit counts every process of the real user and does not
// bind root, so a root process first becomes a user of its own that runs
// nothing else. False when the limit could not be set.
inline bool limit_threads(rlim_t threads) {
    if (::geteuid() == 0) {
        const auto uid = static_cast<uid_t>(200000 + ::getpid());
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return false;
    }
    const rlimit limit{threads, threads};
    return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

}  // namespace quillet::testing
