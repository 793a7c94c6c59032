// Every thread the program starts gets an alternate signal stack of its own,
// so that a stack overflow on it still leaves a crash record: the program's
// pthread_create (which std::thread and the libraries' threads call as well)
// starts each thread through a trampoline that arms one for the thread's
// lifetime. Linked into a program as an object, never into a library.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <new>

#include "platform/crash/crash.h"

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
    void* (*routine)(void*);
    void* arg;
};

CreateFn nextCreate() {
    // The C library's, or a sanitizer's in front of it.
    static const CreateFn next = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

void* trampoline(void* raw) {
    const Start start = *static_cast<Start*>(raw);
    delete static_cast<Start*>(raw);
    // A stack set up before (a sanitizer's own) is left as it is.
    stack_t current{};
    const bool hasOne = ::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
    if (hasOne) return start.routine(start.arg);
    // Unwinding at pthread_exit and cancellation runs its destructor too.
    qor::platform::crash::AltStack stack;
    return start.routine(start.arg);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                              void* arg) {
    const CreateFn next = nextCreate();
    if (!next) return EAGAIN;
    auto* start = new (std::nothrow) Start{routine, arg};
    if (!start) return next(thread, attr, routine, arg);  // no record on overflow, but the thread runs
    const int rc = next(thread, attr, trampoline, start);
    if (rc != 0) delete start;
    return rc;
}
