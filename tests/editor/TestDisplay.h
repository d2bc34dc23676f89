#pragma once
// Makes the test display (Xvfb, no window manager, shared by test processes running in
// parallel) behave like a desktop for the framework's windows:
//  - The framework's X11 windows name window-manager atoms (WM_PROTOCOLS, WM_DELETE_WINDOW,
//    _NET_WM_STATE, ...) that it only looks up, never creates; a window manager creates them,
//    and without them the first top-level window fails with BadAtom. They are created here,
//    on a connection that stays open for the life of the process, because the display server
//    forgets its atoms when its last client leaves.
//  - Outside a standalone application the framework leaves X errors to its host, and Xlib's
//    default handler exits the process. The framework walks the display's window tree, where
//    windows of other test processes come and go (BadWindow); a tolerant handler stands in
//    for the host's, as hosts install one.

#include <dlfcn.h>

namespace tavrin::test {

inline void prepareTestDisplay()
{
    // Kept reachable for the life of the process (not a leak).
    static void* display = nullptr;
    static bool prepared = false;
    if (prepared) return;
    prepared = true;
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return;
    using OpenDisplay = void* (*) (const char*);
    using InternAtom = unsigned long (*)(void*, const char*, int);
    using ErrorHandler = int (*)(void*, void*);
    using SetErrorHandler = ErrorHandler (*)(ErrorHandler);
    const auto open = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
    const auto intern = reinterpret_cast<InternAtom>(::dlsym(x11, "XInternAtom"));
    const auto setErrorHandler = reinterpret_cast<SetErrorHandler>(::dlsym(x11, "XSetErrorHandler"));
    if (setErrorHandler != nullptr) (void) setErrorHandler([](void*, void*) { return 0; });
    if (open != nullptr && intern != nullptr) {
        display = open(nullptr);
        if (display != nullptr) {
            for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                     "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                     "_NET_WM_STATE_HIDDEN"})
                (void) intern(display, name, 0);
        }
    }
}

}  // namespace tavrin::test
