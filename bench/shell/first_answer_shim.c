/* Preloaded into the real program by run_startup_bench.sh: prints the time
 * at which the program first answers one of the page's commands. Answers
 * reach the page as JavaScriptCore values made from JSON text, so the first
 * such value marks the first command's answer. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

typedef void* (*from_json_fn)(void* context, const char* json);

void* jsc_value_new_from_json(void* context, const char* json) {
    static atomic_flag seen = ATOMIC_FLAG_INIT;
    if (!atomic_flag_test_and_set(&seen)) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        printf("FIRST_CALL %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
        fflush(stdout);
    }
    static from_json_fn next = NULL;
    if (!next) next = (from_json_fn)dlsym(RTLD_NEXT, "jsc_value_new_from_json");
    return next(context, json);
}
